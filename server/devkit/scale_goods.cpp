/*
 * Shapes goods rows, prices, dates and service commands for label scales, and turns a scale's
 * counters back into history rows. The text helpers build on SplitPieces and CutTo, while the
 * price helpers refuse an amount outside its field before narrowing it. The history walk needs its
 * order kept: Run opens a connection and starts the device's goods walk, and Insert works only
 * until Run drops that connection.
 */
#include "server/devkit/scale_goods.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"

namespace devkit {

// Cutting "a,b,c" at the comma into 2 pieces gives "a" and "b,c" with restInLast, but "a" and "b"
// without it. Even an empty text gives one piece when maxPieces is not 0, so GoodsTexts can read
// pieces[0] unchecked.
std::vector<std::string> SplitPieces(std::string_view text, char separator, size_t maxPieces, bool restInLast) {
    std::vector<std::string> pieces;
    while (pieces.size() < maxPieces) {
        const size_t cr = text.find(separator);
        if (cr == std::string_view::npos || (restInLast && pieces.size() + 1 == maxPieces)) {
            pieces.emplace_back(text);
            break;
        }
        pieces.emplace_back(text.substr(0, cr));
        text.remove_prefix(cr + 1);
    }
    return pieces;
}

ScaleTexts GoodsTexts(const OfflinePluRecord& row, size_t nameWidth, size_t lineCount, size_t lineWidth,
                      bool restInLastLine) {
    ScaleTexts t;
    if (row.info.empty()) {
        const std::string_view name = row.pluName;
        t.name1 = std::string(CutTo(name, nameWidth));
        // The size test comes first because substr throws when its start lies past the end of a
        // short name.
        if (name.size() > nameWidth) t.name2 = std::string(CutTo(name.substr(nameWidth), nameWidth));
        return t;
    }
    std::vector<std::string> pieces = SplitPieces(row.info, '\r', 2 + lineCount, restInLastLine);
    t.name1 = std::string(CutTo(pieces[0], nameWidth));
    if (pieces.size() > 1) t.name2 = std::string(CutTo(pieces[1], nameWidth));
    for (size_t i = 2; i < pieces.size(); ++i) t.lines.emplace_back(CutTo(pieces[i], lineWidth));
    return t;
}

bool ScalePrice(double price, bool penny, uint32_t& amount) {
    // NaN becomes -1 so that the range test below refuses it; amount is left untouched on a
    // refusal.
    const double units = std::isnan(price) ? -1.0 : double(MoneyToUnits(price, penny));
    if (!(units >= 0) || units > double(std::numeric_limits<uint32_t>::max())) return false;
    amount = uint32_t(units);
    return true;
}

bool ScalePrice(ICashReg& device, const OfflinePluRecord& row, uint32_t max, uint32_t& amount) {
    int64_t units = 0;
    // The cast below relies on the range 0 to max passed here: max is itself 32 bits wide, so an
    // accepted amount loses nothing.
    if (!GoodsMoney(device, row.plu, GoodsValue::Price, row.price, {0, max}, units)) return false;
    amount = uint32_t(units);
    return true;
}

uint64_t DateNumber(const std::string& bestBefore) {
    uint64_t v = 0;
    return ParseDigits(bestBefore, v) ? v : 0;
}

bool ShelfDays(const OfflinePluRecord& row, uint64_t& days) {
    days = 0;
    if (row.bDays != 0) {
        // A non-zero bDays settles the matter even when it is out of range: -5 or 1000 gives 0
        // days and bestBefore is not read.
        if (row.bDays > 0 && row.bDays < 1000) days = uint64_t(row.bDays);
        return true;
    }
    const uint64_t date = DateNumber(row.bestBefore);
    if (date == 0) return true;
    std::tm tm{};
    // 20250315 splits into year 125 (counted from 1900), month 2 (counted from 0) and day 15.
    tm.tm_year = int(date / 10000) - 1900;
    tm.tm_mon = int(date / 100 % 100) - 1;
    tm.tm_mday = int(date % 100);
    tm.tm_isdst = -1;
    // Tested before mktime, which would turn month 13 into January of the next year instead of
    // failing.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return false;
    const std::time_t start = std::mktime(&tm);
    if (start == std::time_t(-1)) return false;
    const std::time_t now = std::time(nullptr);
    // The comparison keeps a past date from wrapping in the unsigned cast. Part days are dropped:
    // a start 36 hours ahead is 129600 / 86400 = 1 day.
    if (start > now) days = uint64_t(start - now) / 86400;
    return true;
}

std::string FactoryNumberText(const std::string& factoryNumber) {
    // Cutting to 8 first keeps 8 - s.size() from going below zero; "1234" becomes "00001234".
    std::string s(CutTo(factoryNumber, 8));
    return std::string(8 - s.size(), '0') + s;
}

std::vector<std::string> ServiceFields(std::string_view payload, const std::vector<size_t>& widths) {
    // Without this an empty payload would come back as one empty field rather than as no fields.
    if (payload.empty()) return {};
    std::vector<std::string> fields = SplitPieces(payload, '\t', widths.size(), true);
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = std::string(CutTo(fields[i], widths[i]));
    return fields;
}

std::string BufferText(std::string_view text, size_t size) {
    // A size of 0 is handled apart because size - 1 would wrap to the largest size_t and cut
    // nothing.
    return size ? std::string(CutTo(text, size - 1)) : std::string();
}

bool TakePrefix(const std::string& command, std::string_view prefix, std::string& rest) {
    if (command.compare(0, prefix.size(), prefix) != 0) return false;
    rest = command.substr(prefix.size());
    return true;
}

std::optional<bool> ConfigService(const std::string& command, std::string& answer, size_t answerSize,
                                  const std::function<bool(std::string&)>& get,
                                  const std::function<bool(const std::string&)>& set) {
    if (command == "GET_CONFIG") {
        std::string text;
        if (!get(text)) return false;
        answer = BufferText(text, answerSize);
        return true;
    }
    std::string payload;
    if (TakePrefix(command, "SET_CONFIG:", payload)) return set(payload);
    return std::nullopt;
}

std::string AnswerText(const std::string& text) { return text.empty() ? std::string(" ") : text; }

bool CScaleHistoryWalk::Run(ICashReg& device, int capacity) {
    // Makes Active() true, so it must come before the walk, during which Insert needs the
    // connection.
    m_connection = std::make_unique<CSqlManager>();
    bool ok = device.sql && device.sql->SendOfflinePlu(&device, capacity, false, false);
    if (!device.sql) device.lastError = kErrSql;
    m_connection.reset();
    return ok;
}

bool CScaleHistoryWalk::Insert(ICashReg& device, const std::string& plu, double price, double q, double summa,
                               uint8_t department, const std::string& factoryNumber) {
    // Outside a walk the row is refused and lastError stays as it was.
    if (!m_connection) return false;
    HistoryRecord row;
    row.hDate = LocalNow();
    row.plu = plu;
    row.price = price;
    row.q = q;
    row.summa = summa;
    row.department = department;
    row.ticketNumber.assign(1, '0');  // g++ 12 warns falsely (-Wrestrict) on = "0" here
    row.operatorId = 1;
    row.factoryNumber = factoryNumber;
    if (m_connection->InsertHistory(&device, 0, &row)) return true;
    device.lastError = kErrSql;
    return false;
}

}  // namespace devkit

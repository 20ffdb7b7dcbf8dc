/*
 * Turns the server's commands and goods rows into Bizerba records and the scale's results into
 * messages for the operator. ParseInfo reads the prefixes and formats, from the equipment row at
 * construction and later from SET_CONFIG, and SendPlu uses them for each goods row. LoadPlu and
 * Service close the connection once their sending is over. Two error states work side by side:
 * deviceResult for the exchange with the scale and lastError for refusals by the server, and
 * GetErrorText looks at deviceResult first. Texts stay in code page 1251 until they are handed to
 * the link.
 */
#include "server/peripherals/bizerba/s_bizerba.h"

#include <cstdlib>

#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_number.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/money.h"
#include "server/devkit/scale_goods.h"
#include "server/devkit/direct_answers.h"

namespace {

constexpr size_t kInfoChars = 250;
constexpr size_t kShopLineChars = 60;
constexpr size_t kShopTextChars = 199;
constexpr size_t kSettingFields = 7;
constexpr size_t kTextLines = 14;
constexpr size_t kLineChars = 59;
constexpr size_t kNameChars = 149;
constexpr size_t kPluNameChars = 60;
constexpr size_t kExtraChars = 750;

// The constructor cannot fail, so the row is judged afterwards through InfoFits; a row whose
// numbers do not read is refused and gets no device.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    auto device = std::make_shared<CSBizerba>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.eqInfo);
    if (device->InfoFits()) return device;
    CRowSettings(row).Refuse("Дополнительно", row.eqInfo, "префиксы от 0 до 99, форматы и признак - целые числа");
    return nullptr;
}
CDeviceRegistrar g_registrar(CSBizerba::kEqType, Make);

// Two texts joined by a line feed when both are there.
std::string Joined(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\n" + b;
}

}  // namespace

CSBizerba::CSBizerba(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& eqInfo)
    : ICashReg(eqId, sectionId, penny, eqMode) {
    // No shop outputs are given: the shop lines of the row are passed over here and reach the
    // scale only through SET_CONFIG.
    m_infoFits = ParseInfo(eqInfo, nullptr, nullptr);
    lastError = 0;   // no command has failed
}

// The socket's thread calls into this class: it ends before anything of it goes.
CSBizerba::~CSBizerba() { Destroy(); }

std::string CSBizerba::GetName() { return "Весы \"Bizerba BC II\""; }

void CSBizerba::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Bizerba BC II\"] %s", text);
}

// Works in two passes: all numbers are read into n first and stored only when every one is good,
// so a bad third field does not leave the first two changed. A field that is absent keeps its
// earlier setting.
bool CSBizerba::ParseInfo(const std::string& text, std::string* shop1, std::string* shop2) {
    const std::vector<std::string> fields = devkit::TabFields(CutTo(text, kInfoChars));
    // A field counts only when a TAB follows it, except the last, which the manager's request
    // and the stored row end without one.
    const size_t tabs = fields.size() - 1;
    // "21 TAB 0 TAB 22" has two tabs, so two fields are taken and the unfinished 22 is left out.
    // Seven fields have six tabs, and then the last one is taken too.
    const size_t taken = tabs + 1 >= kSettingFields ? kSettingFields : tabs;
    // Prefixes go into the barcode as two digits; formats and the flag are 1 when not 0.
    constexpr devkit::NumberField kPrefix = devkit::DigitsField(2), kFlag = devkit::kAnyWholeField;
    constexpr devkit::NumberField kNumberFields[] = {kPrefix, kFlag, kPrefix, kFlag, kFlag};
    long long n[std::size(kNumberFields)] = {};
    for (size_t i = 0; i < std::size(kNumberFields) && i < taken; ++i)
        if (!devkit::CommandNumber(*this, fields[i], kNumberFields[i], kErrData, n[i])) return false;
    // The narrowing loses nothing, since a prefix was read as at most two digits.
    if (taken > 0) settings.weighedPrefix = uint8_t(n[0]);
    if (taken > 1) settings.weighedFormat = n[1] != 0 ? 1 : 0;
    if (taken > 2) settings.piecePrefix = uint8_t(n[2]);
    if (taken > 3) settings.pieceFormat = n[3] != 0 ? 1 : 0;
    if (taken > 4) settings.pricePerPiece = n[4] != 0;
    if (taken > 5 && shop1) *shop1 = std::string(CutTo(fields[5], kShopLineChars));
    if (taken > 6 && shop2) *shop2 = std::string(CutTo(fields[6], kShopLineChars));
    return true;
}

void CSBizerba::GetInfo(std::string& info, size_t size, int& flag) {
    info = devkit::BufferText("Bizerba BC II", size);
    // Only a ping, with no record sent; the name is filled in whether or not the scale responds.
    flag = Ping() ? 1 : 0;
}

bool CSBizerba::LoadPlu(bool markedOnly) {
    devkit::CDirectAnswers direct(*this, m_gate);
    // Both error states start clean, so GetErrorText speaks of this load. Without sql,
    // deviceResult stays 0 and the message comes from lastError.
    deviceResult = 0;
    lastError = 0;
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    const bool ok = sql->SendOfflinePlu(this, kCapacity, markedOnly);
    // Runs after a failed load as well, so the next command makes its own connection.
    Disconnect();
    return ok;
}

// Sends one goods row: checks its code and price, prepares the texts, then writes the extra text
// and the goods record. The checks come first, so a refused row leaves nothing of itself in the
// scale.
bool CSBizerba::SendPlu(const OfflinePluRecord& row) {
    const bool piece = row.sq == 1;
    const int format = piece ? settings.pieceFormat : settings.weighedFormat;
    // The barcode holds five code digits, six with format 1: a wider code would make another code.
    if (!devkit::CodeFitsDigits(row.plu, format == 1 ? 6 : 5)) return devkit::RefuseCode(*this, row.plu);
    // The price field is the scale's int: a wider price is refused before its text goes out.
    int64_t price = 0;
    if (!devkit::GoodsMoney(*this, row.plu, devkit::GoodsValue::Price, row.price, devkit::SignedBitsField(32), price))
        return devkit::RefuseValue(*this, row.plu, devkit::GoodsValue::Price);
    std::string name, extra;
    if (!row.info.empty()) {
        // The first two lines make the name and the rest the extra text: "Bread", "Rye", "Flour",
        // "Salt" give the name "Bread\nRye" and the extra "Flour\nSalt". Empty lines are dropped,
        // and pluName serves only when info is empty.
        std::vector<std::string> lines = devkit::SplitPieces(row.info, '\r', kTextLines, false);
        for (std::string& line : lines) line = std::string(CutTo(line, kLineChars));
        name = std::string(CutTo(Joined(lines[0], lines.size() > 1 ? lines[1] : std::string()), kNameChars));
        for (size_t i = 2; i < lines.size(); ++i)
            if (!lines[i].empty()) extra = Joined(extra, lines[i]);
        extra = std::string(CutTo(extra, kExtraChars));
    } else {
        name = std::string(CutTo(row.pluName, kPluNameChars));
    }
    uint64_t days = 0;
    // Zero makes BizerbaPluRecord leave the shelf-life field out altogether.
    if (!devkit::ShelfDays(row, days)) days = 0;

    if (!extra.empty()) deviceResult = WriteText(row.npp, Cp1251ToUtf8(extra));
    // The goods record refers to its extra text by number, so it is not sent when that text failed
    // to load.
    if (deviceResult != 0) return false;

    BizerbaPlu p;
    p.number = row.npp;
    // The code was checked above to fit five or six digits, so it cannot overflow here.
    p.code = std::strtoll(row.plu.c_str(), nullptr, 10);
    p.name = Cp1251ToUtf8(name);
    p.price = price;
    p.shelfDays = int(days);
    // The goods number doubles as the text's number, the same one WriteText used above; 0 means
    // there is no text.
    p.textNumber = extra.empty() ? 0 : row.npp;
    p.prefix = piece ? settings.piecePrefix : settings.weighedPrefix;
    p.piece = piece;
    p.pricePerPiece = settings.pricePerPiece;
    p.format = format;
    deviceResult = WritePlu(p);
    return deviceResult == 0;
}

bool CSBizerba::Service(const std::string& command, std::string& answer, size_t answerSize) {
    answer.clear();
    lastError = 0;
    std::string payload;
    if (!devkit::TakePrefix(command, "SET_CONFIG:", payload)) return ICashReg::Service(command, answer, answerSize);
    std::string shop1, shop2;
    // A refusal before anything is sent is told by lastError: no earlier result of the scale's.
    deviceResult = 0;
    // Numbers that read well are kept in settings from here on, whatever the scale answers to the
    // records below.
    if (!ParseInfo(payload, &shop1, &shop2)) return false;
    // The prefix is also the number under which the format is stored. Each record goes out only if
    // the one before succeeded, so deviceResult keeps the first failure.
    deviceResult = WriteCodeFormat(settings.weighedPrefix, settings.weighedPrefix, false, settings.weighedFormat);
    if (deviceResult == 0)
        deviceResult = WriteCodeFormat(settings.piecePrefix, settings.piecePrefix, true, settings.pieceFormat);
    if (deviceResult == 0) deviceResult = WriteShopText(Cp1251ToUtf8(CutTo(Joined(shop1, shop2), kShopTextChars)));
    Disconnect();
    return deviceResult == 0;
}

std::string CSBizerba::GetErrorText() {
    switch (deviceResult) {
    case 0: return ICashReg::GetErrorText();
    case kBizerbaLinkLost: return "Связь с весами прервана";
    case kBizerbaNoAnswer: return "Оборудование не отвечает";
    case kBizerbaBusy: return "Необходимо дождаться выполнения предыдущей команды";
    case kBizerbaSendFailed: return "Ошибка связи с весами";
    case kBizerbaTimeout: return "Тайм-аут приема";
    case kBizerbaNoMemory: return "Ошибка выделения памяти для буфера приема";
    default: break;
    }
    // What remains is the scale's own code, explained by the answer that brought it. The link
    // clears that answer at its next exchange, so the text must be asked for before another record
    // is sent.
    const CBizerbaAnswer last = LastAnswer();
    if (!last.Complete()) return "Answer not ready";
    std::string text;
    // The scale writes its texts in UTF-8.
    if (!last.ErrorText(text)) return "No error message";
    // Cut after the conversion, when one character is one byte; cutting the UTF-8 text could split
    // a letter.
    return std::string(CutTo(Utf8ToCp1251(text), 1023));
}

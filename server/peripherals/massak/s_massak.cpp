/*
 * Makes the scale a device of the server: loads goods, collects sales totals into the history and
 * exchanges the configuration. SendPlu handles one goods row, and m_historyMode, set by LoadPlu or
 * ReadHistory before the rows run, decides whether the row is written to the scale or its total is
 * read. Errors live in two places: `result` for the scale's outcome and lastError for the
 * server's. LoadPlu, ReadHistory and Service clear both first, so an old failure is not reported
 * again.
 */
#include "server/peripherals/massak/s_massak.h"

#include <cstdlib>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/sql/sql_records.h"

namespace {

CDeviceRegistrar g_registrar(CSMassa::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSMassa>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.factoryNumber);
});

// Three tries of one step, as the scale sometimes misses a request.
template <typename F>
bool Tries(F step) {
    // A try repeats the whole step, including its link check, so a step must be harmless to run
    // twice. After the third failure `result` still holds the last reason.
    for (int i = 0; i < 3; ++i)
        if (step()) return true;
    return false;
}

}  // namespace

CSMassa::CSMassa(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CMassa(m_port),
      m_factoryNumberText(devkit::FactoryNumberText(factoryNumber)) {}

CSMassa::~CSMassa() = default;

std::string CSMassa::GetName() { return "Весы \"Масса-К\" (ВП-15Т)"; }

void CSMassa::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Масса-К\"] %s", text);
}

std::string CSMassa::GetErrorText() {
    // The scale's result comes first: the text for lastError is reached only while `result` is
    // kMassaOk.
    switch (result) {
    case kMassaOk: return ICashReg::GetErrorText();
    case kMassaNoAnswer: return "Оборудование не отвечает";
    case kMassaBadAnswer: return "Ошибка приема данных";
    case kMassaCodeTooBig: return "Код товара не должен превышать 999999";
    case kMassaPriceTooBig: return "Цена товара не должна превышать 999999";
    default: return "Неизвестная ошибка";
    }
}

// How many goods, and text lines per goods item, the scale holds for a label format. Longer labels
// leave room for fewer goods with more lines: A at 60 gives 258 goods with 4 lines, B at 60 gives
// 186 with 6. A length or letter outside the table keeps 999 goods and no lines.
void CSMassa::Capacity(char letter, unsigned length, int& goods, size_t& lines) {
    goods = 999;
    lines = 0;
    static const struct {
        unsigned length;
        int goodsA;
        size_t linesA;
        int goodsBC;
        size_t linesBC;
    } table[] = {{30, 0, 0, 999, 0},     {40, 999, 0, 416, 2},   {50, 416, 2, 258, 4}, {60, 258, 4, 186, 6},
                 {70, 186, 6, 146, 8},   {80, 146, 8, 120, 10},  {90, 120, 10, 102, 12}};
    for (const auto& row : table) {
        if (row.length != length) continue;
        if (letter == 'A') {
            goods = row.goodsA;
            lines = row.linesA;
        } else if (letter == 'B' || letter == 'C') {
            goods = row.goodsBC;
            lines = row.linesBC;
        }
    }
}

void CSMassa::GetInfo(std::string& info, size_t size, int& flag) {
    result = kMassaOk;
    // Reading the label format doubles as the test that the scale is there; on failure `info` is
    // left as it was.
    if (ReadLabelFormat().empty()) {
        flag = 0;
        return;
    }
    info = devkit::BufferText(m_factoryNumberText, size);
    flag = 1;
}

bool CSMassa::LoadPlu(bool markedOnly) {
    m_historyMode = false;
    lastError = 0;
    result = kMassaOk;
    const std::string format = ReadLabelFormat();
    if (format.empty()) return false;
    int capacity = 0;
    // The text is letter, tab, number, so the number starts at index 2: "B\t40" gives 416 goods
    // and 2 lines. m_lines is kept for SendGoods, which must not run before this.
    Capacity(format[0], unsigned(std::atoi(format.c_str() + 2)), capacity, m_lines);
    if (!sql) {
        lastError = kErrSql;
        return false;
    }
    return sql->SendOfflinePlu(this, capacity, markedOnly);
}

bool CSMassa::ReadHistory() {
    lastError = 0;
    result = kMassaOk;
    SysTime start = LocalNow(), end = start;
    // The range covers the whole current day, 00:00:00 to 23:59:59. Its history is deleted before
    // the totals are read, because each run inserts them anew.
    start.hour = start.minute = start.second = start.milliseconds = 0;
    end.hour = 23;
    end.minute = end.second = 59;
    end.milliseconds = 0;
    if (!sql || !sql->DeleteHistory(this, &start, "0", &end)) {
        lastError = kErrSql;
        return false;
    }
    m_historyMode = true;
    return m_history.Run(*this, kHistoryCapacity);
}

bool CSMassa::SendPlu(const OfflinePluRecord& row) { return m_historyMode ? ReadTotal(row) : SendGoods(row); }

bool CSMassa::SendGoods(const OfflinePluRecord& row) {
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kMassaNameWidth, m_lines, kMassaLineWidth, false);
    // npp is a 16-bit field: a larger one would write over another goods item.
    if (row.npp < 0 || row.npp > 0xFFFF) {
        lastError = kErrData;
        return false;
    }
    MassaPlu plu;
    plu.npp = uint16_t(row.npp);
    plu.piece = row.sq == 1;
    plu.department = row.department;
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    // Refused with the scale's own code (WritePlu sends nothing); the log names it.
    if (code > kMassaMaxValue) devkit::LogWideCode(*this, row.plu);
    // Clamped before narrowing, since a plain cast would wrap: 4294967301 would become 5, a valid
    // code of another item. The clamped 1000000 is still over the limit, so WritePlu refuses it.
    plu.code = uint32_t(std::min<uint64_t>(code, kMassaMaxValue + 1));
    // So is a price beyond its six digits.
    if (!devkit::ScalePrice(*this, row, kMassaMaxValue, plu.price)) plu.price = kMassaMaxValue + 1;
    // A count of 1 to 999 has at most three characters, which MassaGoodsRecord recognises by
    // length as days; otherwise the best-before text is passed on.
    plu.shelfText = row.bDays >= 1 && row.bDays <= 999 ? Format("%d", row.bDays) : row.bestBefore;
    plu.name1 = texts.name1;
    plu.name2 = texts.name2;
    // Written out instead of using Tries because a refused code or price must end the loop at
    // once; i == 2 is the third and last attempt.
    for (int i = 0;; ++i) {
        if (WritePlu(plu)) break;
        // Values the fields cannot hold fail at once: retrying them changes nothing.
        if (result == kMassaCodeTooBig || result == kMassaPriceTooBig || i == 2) return false;
    }
    // Every line the format allows is written, with blanks past the end of the text, so lines left
    // from earlier goods under this number are overwritten. Numbering starts at 1.
    for (size_t n = 1; n <= m_lines; ++n) {
        const std::string line = n <= texts.lines.size() ? texts.lines[n - 1] : std::string();
        if (!Tries([&] { return WriteLine(plu.npp, uint8_t(n), line); })) return false;
    }
    return true;
}

bool CSMassa::ReadTotal(const OfflinePluRecord& row) {
    if (row.npp < 0 || row.npp > 0xFFFF) {
        lastError = kErrData;
        return false;
    }
    uint32_t raw = 0;
    // The qualified name is needed: this class's own ReadTotal hides the one in CMassa.
    if (!Tries([&] { return CMassa::ReadTotal(uint16_t(row.npp), raw); })) return false;
    double total = double(raw) / 1000.0;
    if (row.sq == 1) total *= 1000.0;
    // An item without sales is a success and adds no history record.
    if (raw == 0) return true;
    // For a weighed item, a raw total of 1500 is a quantity of 1.5; at a price of 200 the recorded
    // sum is 300.
    return m_history.Insert(*this, row.plu, row.price, total, row.price * total, row.department, m_factoryNumberText);
}

bool CSMassa::SetConfig(const std::string& payload) {
    std::vector<std::string> f = devkit::SplitPieces(payload, '\t', 13, false);
    // Fields 1 to 7 are numbers: the label length, two departments and the barcode format go
    // into a byte each, the three flags are on when not 0. One that is there must read and fit;
    // one left out is 0. All are read before the first write.
    long long n[8] = {};
    for (size_t i = 1; i < 8 && i < f.size(); ++i) {
        const devkit::NumberField field = i < 5 ? devkit::BitsField(8) : devkit::kAnyWholeField;
        if (!devkit::CommandNumber(*this, f[i], field, kErrData, n[i])) return false;
    }
    // Done only after the numbers are read, because the loop above uses the original size to tell
    // a missing field from an empty one. Missing texts become empty strings.
    f.resize(13);
    for (size_t i = 0; i < f.size(); ++i)
        if (i == 0 || i >= 8) f[i] = std::string(CutTo(f[i], i < 9 ? 4 : 24));
    const char letter = f[0].empty() ? 'A' : f[0][0];
    const auto length = uint8_t(n[1]);
    // The settings are sent only once the scale has accepted the label format.
    if (!Tries([&] { return WriteLabelFormat(letter, length); })) return false;
    MassaSettings s;
    s.weighedDepartment = uint8_t(n[2]);
    s.pieceDepartment = uint8_t(n[3]);
    s.barcodeFormat = uint8_t(n[4]);
    s.printDate = n[5] != 0;
    s.printPrice = n[6] != 0;
    s.printMark = n[7] != 0;
    s.markCode = f[8];
    s.advert1 = f[9];
    s.advert2 = f[10];
    s.header1 = f[11];
    s.header2 = f[12];
    return Tries([&] { return WriteSettings(s); });
}

bool CSMassa::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    result = kMassaOk;
    answer.clear();
    std::string payload;
    if (command == "GET_CONFIG") {
        const std::string format = ReadLabelFormat();
        MassaSettings s;
        // ReadSettings does no link check of its own, so one is made here first.
        if (format.empty() || !CheckLink() || !ReadSettings(s)) return false;
        // `format` already contains two fields, letter and length, so the answer has thirteen, in
        // the order SetConfig reads them.
        answer = devkit::BufferText(
            Format("%s\t%u\t%u\t%u\t%u\t%u\t%u\t%s\t%s\t%s\t%s\t%s", format.c_str(), unsigned(s.weighedDepartment),
                   unsigned(s.pieceDepartment), unsigned(s.barcodeFormat), unsigned(s.printDate),
                   unsigned(s.printPrice), unsigned(s.printMark), devkit::AnswerText(s.markCode).c_str(),
                   devkit::AnswerText(s.advert1).c_str(), devkit::AnswerText(s.advert2).c_str(),
                   devkit::AnswerText(s.header1).c_str(), devkit::AnswerText(s.header2).c_str()),
            answerSize);
        return true;
    }
    if (devkit::TakePrefix(command, "SET_CONFIG:", payload)) return SetConfig(payload);
    // `result` is still kMassaOk here, so GetErrorText takes the message from the base class.
    lastError = kErrNotSupported;
    return false;
}

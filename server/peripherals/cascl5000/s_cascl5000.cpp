/*
 * Turns the server's device calls into CAS CL5000 commands and the scale's answers into texts and
 * result codes. A goods load runs from LoadPlu through the SQL manager to SendPlu, which checks
 * one row and hands a filled CasPlu to the link's WritePlu. Settings pass through Service to
 * GetConfig and SetConfig, which share one field order. Results end up in lastError, which
 * GetErrorText puts into words, so it has to be read before the next command overwrites it.
 */
#include "server/peripherals/cascl5000/s_cascl5000.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/direct_answers.h"
#include "server/devkit/scale_goods.h"
#include "server/sql/sql_records.h"

namespace {

constexpr size_t kGetConfigLimit = 600;
constexpr size_t kShopLimit = 200;

// Constructing this object at program start registers the factory for the equipment type.
// Interface 1 selects TCP; any other value selects the serial port.
CDeviceRegistrar g_registrar(CSCasCL5000::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSCasCL5000>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.interface == 1);
});

std::string Number4(uint32_t value) {
    std::string s;
    devkit::PutLittleEndian(s, value, 4);
    return s;
}

// The caller checks the frame's size first: substr throws when `at` lies past the end and silently
// shortens a field that runs over it.
std::string Field(const std::string& frame, size_t at, size_t width) {
    return devkit::FieldText(std::string_view(frame).substr(at, width));
}

// SET_CONFIG: fields in GET_CONFIG order and the widths of the texts. Numbers are not cut: one
// wider than its field is refused.
enum ConfigField { kLabelFormat, kFormat1, kText1, kFormat2, kText2, kShopName, kShopPhone, kShopAddress };
constexpr size_t kWhole = std::string::npos;
// Indexed by ConfigField, so the enum and this list must change together; SetConfig also takes its
// field count from here.
const std::vector<size_t> kConfigWidths = {kWhole, kWhole, kCasBarcodeTextWidth, kWhole, kCasBarcodeTextWidth,
                                           kCasShopNameWidth, kCasShopPhoneWidth, kCasShopAddressWidth};
// The label format number of at most nine digits (in four bytes), the barcode formats a byte.
constexpr devkit::NumberField kLabelFormatField = devkit::DigitsField(9);
constexpr devkit::NumberField kFormatField = devkit::BitsField(8);
// SetConfig reports a number refused before sending with this code, and GetErrorText words it like
// any other 82 in lastError.
constexpr int kWrongParameter = 82;

}  // namespace

// m_port is a member and is constructed after both bases, so the link base may only bind the
// reference here, not use the port.
CSCasCL5000::CSCasCL5000(int eqId, const char* sectionId, int penny, uint8_t eqMode, bool tcp)
    : ICashReg(eqId, sectionId, penny, eqMode), CCasCL5000(tcp ? Kind::Tcp : Kind::Serial, m_port) {}

// The socket's thread calls into this class: it ends before anything of it goes.
CSCasCL5000::~CSCasCL5000() { Shutdown(); }

std::string CSCasCL5000::GetName() { return "Весы \"CAS CL5000\""; }

void CSCasCL5000::OnError(const char* text) {
    if (text) LogPrint("[Весы \"CAS CL5000\"] %s", text);
}

// The scale's codes and the link's own codes share lastError as positive numbers. Zero and below
// belong to ICashReg, and a positive code not listed gets a general text.
std::string CSCasCL5000::GetErrorText() {
    switch (lastError) {
    case 1: return "Ошибка";
    case kWrongParameter: return "Неверный параметр команды";
    case 84: return "Ошибка формата или CRC пакета";
    case 88: return "Список сообщений заполнен";
    case 89: return "Память заполнена";
    case 95: return "Неизвестный тип данных";
    case 97: return "Неверная структура данных";
    case 98: return "Данные не существуют";
    case 99: return "Конец данных";
    case kCasBusy: return "Необходимо дождаться выполнения предыдущей команды";
    case kCasClosed: return "Связь с оборудованием прервана";
    case kCasSendFailed: return "Ошибка передачи данных";
    case kCasNoAnswer: return "Оборудование не отвечает";
    default: return lastError <= 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

// `info` and `flag` are touched only after a complete 29-byte answer. The model is the two bytes
// at offset 11, low byte first: 0x88 0x13 gives 5000.
void CSCasCL5000::GetInfo(std::string& info, size_t size, int& flag) {
    std::string answer;
    int r = Exchange(kCasRead, kCasVersion, {}, &answer, 30);
    if (r == kCasOk && !Is(answer, 29, kCasWrite, kCasVersion)) r = kCasWrongAnswer;
    lastError = r;
    if (r != kCasOk) return;
    const std::string text = Format("Модель: %u", unsigned(devkit::ReadLittleEndian(answer, 11, 2)));
    info = devkit::BufferText(text, size);
    flag = 1;
}

// Without an SQL manager nothing is sent and kErrSql is left as the reason. The result is that of
// the whole load, taken before the disconnect.
bool CSCasCL5000::LoadPlu(bool markedOnly) {
    lastError = 0;
    devkit::CDirectAnswers direct(*this, m_gate);
    bool ok = sql && sql->SendOfflinePlu(this, kCapacity, markedOnly);
    if (!sql) lastError = kErrSql;
    // Over TCP the connection lives for one load.
    if (Network()) Disconnect();
    return ok;
}

bool CSCasCL5000::SendPlu(const OfflinePluRecord& row) {
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kCasNameWidth, 1, kCasExtraWidth, true);
    CasPlu plu;
    plu.number = uint32_t(row.npp);
    plu.kind = row.sq == 1 ? 2 : 1;
    plu.name1 = texts.name1;
    plu.name2 = texts.name2;
    // GoodsTexts is asked for one extra line, and the list may be empty, so it is checked before
    // it is indexed.
    if (!texts.lines.empty()) plu.extra = texts.lines[0];
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    // A code or price beyond the 32-bit fields would load other goods or another price.
    if (code > UINT32_MAX) return devkit::RefuseCode(*this, row.plu);
    // ScalePrice fills plu.price itself and fails for a price it cannot fit under the limit; the
    // row then ends with kErrData and nothing is sent.
    if (!devkit::ScalePrice(*this, row, UINT32_MAX, plu.price)) {
        lastError = kErrData;
        return false;
    }
    plu.code = uint32_t(code);
    // From 1 to 999 days the value goes one higher, so 10 is sent as 11. For 0, -1 and 1000 or
    // more the number made from bestBefore is sent instead.
    if (row.bDays != 0 && row.bDays < 1000 && row.bDays != -1)
        plu.shelfLife = uint32_t(row.bDays + 1);
    else
        plu.shelfLife = uint32_t(devkit::DateNumber(row.bestBefore));
    lastError = WritePlu(plu);
    return lastError == kCasOk;
}

// Keeps the result for GetErrorText and reduces it to success or failure, so a chain of commands
// can stop at the first one that fails.
bool CSCasCL5000::Step(int result) {
    lastError = result;
    return result == kCasOk;
}

// Makes its requests in turn and fills `out` only at the end, so a failure on the way leaves the
// caller's text unchanged.
bool CSCasCL5000::GetConfig(std::string& out) {
    std::string answer;
    int r = Exchange(kCasRead, kCasParameter, Number4(kLabelFormatParameter), &answer, kGetConfigLimit);
    uint64_t labelFormat = 0;
    if (r == kCasOk) {
        // The size is tested first, which makes the two index reads valid and keeps the
        // subtraction below from wrapping.
        if (answer.size() > kCasDoneSize && answer[0] == kCasWrite && answer[1] == kCasParameter) {
            // The value's width is not fixed: whatever the answer has beyond an empty one is the
            // number, from one to four bytes. A wider value is refused rather than cut.
            const size_t width = answer.size() - kCasDoneSize;
            if (width > 4)
                r = kCasBadParameter;
            else
                labelFormat = devkit::ReadLittleEndian(answer, 14, width);
        } else if (Is(answer, kCasRefusedSize, kCasRefused, kCasParameter)) {
            r = RefusedCode(answer);
        } else {
            r = kCasWrongAnswer;
        }
    }
    if (!Step(r)) return false;

    uint8_t format[2] = {0, 0};
    std::string text[2];
    for (uint32_t record = 1; record <= 2; ++record) {
        r = ReadBarcodeFormat(record, format[record - 1], text[record - 1]);
        lastError = r;
        // End of data means the record is not there, which is no reason to fail: the reading goes
        // on with the next one.
        if (r != kCasOk && r != kCasEndOfData) return false;
    }

    std::string shop[3];
    r = Exchange(kCasRead, kCasShop, Number4(1), &answer, kShopLimit);
    if (r == kCasOk) {
        // The exact size check guarantees that the fields at offsets 14, 40 and 60 lie inside the
        // frame. On end of data the three texts simply stay empty.
        if (Is(answer, kCasShopDataSize + kCasFrameOverhead, kCasWrite, kCasShop)) {
            shop[0] = Field(answer, 14, kCasShopNameWidth);
            shop[1] = Field(answer, 40, kCasShopPhoneWidth);
            shop[2] = Field(answer, 60, kCasShopAddressWidth);
        } else if (Is(answer, kCasRefusedSize, kCasRefused, kCasShop)) {
            r = RefusedCode(answer);
        } else {
            r = kCasWrongAnswer;
        }
    }
    lastError = r;
    if (r != kCasOk && r != kCasEndOfData) return false;
    // Eight fields in ConfigField order. A field added here needs its place in the enum and in
    // kConfigWidths too.
    out = Format("%u\t%u\t%s\t%u\t%s\t%s\t%s\t%s", unsigned(labelFormat), unsigned(format[0]),
                 devkit::AnswerText(text[0]).c_str(), unsigned(format[1]), devkit::AnswerText(text[1]).c_str(),
                 devkit::AnswerText(shop[0]).c_str(), devkit::AnswerText(shop[1]).c_str(),
                 devkit::AnswerText(shop[2]).c_str());
    return true;
}

bool CSCasCL5000::SetConfig(const std::string& payload) {
    std::vector<std::string> f = devkit::ServiceFields(payload, kConfigWidths);
    // A short payload is filled up with empty fields, so indexing by ConfigField stays within the
    // vector.
    f.resize(kConfigWidths.size());
    // Every number is read before the first request: a bad one leaves the scale as it was.
    long long label = 0, formats[2] = {0, 0};
    if (!devkit::CommandNumberOrZero(*this, f[kLabelFormat], kLabelFormatField, kWrongParameter, label) ||
        !devkit::CommandNumberOrZero(*this, f[kFormat1], kFormatField, kWrongParameter, formats[0]) ||
        !devkit::CommandNumberOrZero(*this, f[kFormat2], kFormatField, kWrongParameter, formats[1]))
        return false;
    // Parameter number and value, four bytes each, low byte first: 726 goes as 0xD6 0x02 0x00
    // 0x00. The writes follow one another, and a later failure does not undo the earlier ones.
    std::string data = Number4(kLabelFormatParameter) + Number4(uint32_t(label));
    if (!Step(Command(kCasWrite, kCasParameter, data, kGetConfigLimit))) return false;
    for (uint32_t record = 1; record <= 2; ++record) {
        const std::string& text = f[record == 1 ? kText1 : kText2];
        const auto format = uint8_t(formats[record - 1]);
        // An empty text clears the record, and the format number given with it is then ignored.
        if (!Step(text.empty() ? ClearBarcodeFormat(record) : WriteBarcodeFormat(record, format, text))) return false;
    }
    // With all three texts empty the request carries the record number alone. One text is enough
    // to send the full record, where the empty ones go as zero bytes.
    if (f[kShopName].empty() && f[kShopPhone].empty() && f[kShopAddress].empty())
        return Step(Command(kCasWrite, kCasShop, Number4(1), 60));
    data = Number4(1) + devkit::FitText(f[kShopName], kCasShopNameWidth, '\0') +
           devkit::FitText(f[kShopPhone], kCasShopPhoneWidth, '\0') +
           devkit::FitText(f[kShopAddress], kCasShopAddressWidth, '\0');
    return Step(Command(kCasWrite, kCasShop, data, kShopLimit));
}

bool CSCasCL5000::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    // A filled result means the command was a configuration one, and it is returned even when it
    // is false; otherwise the command is tried against the names below.
    if (auto done = devkit::ConfigService(
            command, answer, answerSize, [this](std::string& text) { return GetConfig(text); },
            [this](const std::string& payload) { return SetConfig(payload); }))
        return *done;
    std::string payload;
    // Compared over its nine characters: whatever follows does not count.
    if (devkit::TakePrefix(command, "CLEAR_PLU", payload)) return Step(Command(kCasWrite, kCasGoods, std::string(6, '\0'), 30));
    lastError = kErrNotSupported;
    return false;
}

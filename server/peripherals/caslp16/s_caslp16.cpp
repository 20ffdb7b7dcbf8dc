/*
 * Connects the server's device calls with the LP-1.6 link, for loading goods and for collecting
 * sales counters. Both jobs hand their rows to SendPlu, and m_historyMode, set by LoadPlu or
 * ReadHistory beforehand, decides whether a row is written to the scale or its counter is read.
 * Service reads and writes the settings and the two shop lines. The link's result codes pass
 * through Step into lastError, from which GetErrorText makes the message.
 */
#include "server/peripherals/caslp16/s_caslp16.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"
#include "server/devkit/direct_answers.h"

namespace {

// Registers the factory at program start. The net number is narrowed to one byte and becomes the
// scale's address; interface 1 selects TCP and any other value the serial port.
CDeviceRegistrar g_registrar(CSCaslp16::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSCaslp16>(row.eqId, row.sectionId.c_str(), penny, row.mode, uint8_t(row.netNumber),
                                       row.interface == 1, row.factoryNumber);
});

// The command byte and a four-byte number, low byte first: 0x81 with 300 gives 0x81 0x2C 0x01 0x00
// 0x00. Reading and clearing a counter both use it, so they name the goods in the same way.
std::string NumberBlock(uint8_t code, uint32_t number) {
    std::string b(1, char(code));
    devkit::PutLittleEndian(b, number, 4);
    return b;
}

// SET_CONFIG: fields and their widths, in GET_CONFIG order.
enum ConfigField { kDepartment, kLabelFormat, kBarcode, kShift, kFlags, kWeightChange, kShop1, kShop2 };
// Numbers are not cut to a width: each is checked against its field whole.
constexpr size_t kWhole = std::string::npos;
// Indexed by ConfigField, and its length sets the field count in SetConfig. Only the two shop
// lines are cut, to the 28 bytes the scale keeps for each.
const std::vector<size_t> kConfigWidths = {kWhole, kWhole, kWhole, kWhole, kWhole, kWhole, kLpNameWidth, kLpNameWidth};
// The range of each number field: the scale's own limits, a byte of flags and 16 bits of grams.
constexpr devkit::NumberField kNumberFields[] = {{0, 999}, {0, 99}, {0, 8}, {0, 99}, devkit::BitsField(8),
                                                 devkit::BitsField(16)};

}  // namespace

CSCaslp16::CSCaslp16(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t address, bool tcp,
                     const std::string& factoryNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CCaslp16(address, tcp, m_port),
      factoryNumberText(devkit::FactoryNumberText(factoryNumber)) {}

// The socket's thread calls into this class: it ends before anything of it goes.
CSCaslp16::~CSCaslp16() { Shutdown(); }

std::string CSCaslp16::GetName() { return "Весы \"CAS LP-1.6\""; }

void CSCaslp16::OnError(const char* text) {
    if (text) LogPrint("[Весы \"CAS LP-1.6\"] %s", text);
}

// Zero and negative codes belong to ICashReg; a positive code the link does not define gets a
// general text.
std::string CSCaslp16::GetErrorText() {
    switch (lastError) {
    case kLpRefused: return "Ошибка";
    case kLpBusy: return "Необходимо дождаться выполнения предыдущей команды";
    case kLpOutOfRange: return "Неверный параметр команды";
    case kLpClosed: return "Связь с оборудованием прервана";
    case kLpSendFailed: return "Ошибка передачи данных";
    case kLpNoAnswer: return "Оборудование не отвечает";
    default: return lastError <= 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

// Stores the code for GetErrorText and tells whether to go on, so that `return Step(...)` both
// reports and stops.
bool CSCaslp16::Step(int result) {
    lastError = result;
    return result == kLpOk;
}

void CSCaslp16::GetInfo(std::string& info, size_t size, int& flag) {
    // The 15 reply bytes are waited for but not kept: the exchange only shows that the scale
    // answers. The text returned is the factory number from the equipment record.
    const int r = Execute(std::string(1, char(kLpInfo)), nullptr, 15);
    lastError = r;
    if (r != kLpOk) return;
    info = devkit::BufferText(factoryNumberText, size);
    flag = 1;
}

bool CSCaslp16::LoadPlu(bool markedOnly) {
    devkit::CDirectAnswers direct(*this, m_gate);
    // ReadHistory leaves the mode switched on, so it has to be reset before the first row comes,
    // or the load would read and clear counters.
    m_historyMode = false;
    lastError = 0;
    const bool ok = sql ? sql->SendOfflinePlu(this, kCapacity, markedOnly) : Step(kErrSql);
    // Over TCP the connection lives for one load.
    if (Network()) Disconnect();
    return ok;
}

bool CSCaslp16::ReadHistory() {
    lastError = 0;
    // Set before Run, whose rows must reach ReadCounter through SendPlu; it stays set until the
    // next LoadPlu.
    m_historyMode = true;
    return m_history.Run(*this, kCapacity);
}

bool CSCaslp16::SendPlu(const OfflinePluRecord& row) { return m_historyMode ? ReadCounter(row) : SendGoods(row); }

bool CSCaslp16::SendGoods(const OfflinePluRecord& row) {
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kLpNameWidth, kLpMessageLines, kLpMessageWidth, false);
    LpPlu plu;
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    // Out-of-range values are refused before anything is sent, as the link does for its fields.
    if (code > kLpMaxCode) devkit::LogWideCode(*this, row.plu);
    // The tests run from left to right, so ScalePrice, which fills plu.price, is called only for a
    // row whose number and code have passed.
    if (row.npp < 0 || code > kLpMaxCode || !devkit::ScalePrice(*this, row, UINT32_MAX, plu.price))
        return Step(kLpOutOfRange);
    plu.number = uint32_t(row.npp);
    plu.code = uint32_t(code);
    plu.name1 = texts.name1;
    plu.name2 = texts.name2;
    // From 1 to 999 the days go as they are. Otherwise the date number is capped at one above the
    // limit, so that WritePlu refuses it: 4294967301 cut to 32 bits would pass as 5 days.
    if (row.bDays >= 1 && row.bDays <= 999)
        plu.shelfLife = uint32_t(row.bDays);
    else
        plu.shelfLife = uint32_t(std::min<uint64_t>(devkit::DateNumber(row.bestBefore), kLpMaxShelfLife + 1));
    // The message takes the goods' own number, and messages end at 1000 while goods go to 4000.
    // Goods 1001 and above are therefore written without their text.
    const bool withMessage = !row.info.empty() && plu.number <= kLpMaxMessage;
    plu.message = withMessage ? plu.number : 0;
    // The goods record goes first and already names the message, so a failure in the second
    // command leaves the goods loaded while the row counts as failed.
    if (!Step(WritePlu(plu))) return false;
    if (!withMessage) return true;
    std::array<std::string, kLpMessageLines> lines;
    // Lines without text stay empty and are sent as zeros, so the message is replaced as a whole.
    for (size_t i = 0; i < texts.lines.size() && i < lines.size(); ++i) lines[i] = texts.lines[i];
    return Step(WriteMessage(plu.number, lines));
}

// Reads a counter, stores it and only then clears it. If storing fails, the method returns before
// the clearing, and the sales are still on the scale for another reading.
bool CSCaslp16::ReadCounter(const OfflinePluRecord& row) {
    if (row.npp < 0 || uint32_t(row.npp) > kLpMaxGoodsNumber) return Step(kLpOutOfRange);
    std::string reply;
    if (!Step(Execute(NumberBlock(kLpCounters, uint32_t(row.npp)), &reply, kLpCounterSize))) return false;
    // A successful Execute has delivered exactly 100 bytes, so the fixed offsets here, up to 97 +
    // 3, stay inside the reply.
    const uint32_t code = LpDigitsValue(std::string_view(reply).substr(4, 6));
    const uint64_t priceUnits = devkit::ReadLittleEndian(reply, 66, 4);
    const uint64_t sumUnits = devkit::ReadLittleEndian(reply, 89, 4);
    uint64_t quantity = devkit::ReadLittleEndian(reply, 93, 4);
    const bool marked = reply.substr(97, 3).find_first_not_of('\0') != std::string::npos;
    // Counts whole pieces in thousandths: sum 1500 at price 500 gives 3, then 3000, stored as 3.0.
    // The division comes first, so a remainder is dropped, and the price test keeps it from
    // dividing by zero.
    if (quantity == 0 && marked && priceUnits != 0) quantity = sumUnits / priceUnits * 1000;
    // Without a price the quantity cannot be had, but the sum is kept: the counter is cleared next.
    const bool write = quantity != 0 || (marked && priceUnits == 0 && sumUnits != 0);
    // A counter with nothing to store skips the insertion and is still cleared below. The code is
    // stored without leading zeros.
    if (write && !m_history.Insert(*this, Format("%u", code), devkit::HundredthsToMoney(int64_t(priceUnits), penny != 0),
                                   double(quantity) / 1000.0,
                                   devkit::HundredthsToMoney(int64_t(sumUnits), penny != 0), row.department,
                                   factoryNumberText))
        return false;
    return Step(Execute(NumberBlock(kLpClearCounters, uint32_t(row.npp)), nullptr, 0));
}

bool CSCaslp16::GetConfig(std::string& out) {
    std::string s, shop;
    if (!Step(Execute(std::string(1, char(kLpReadSettings)), &s, kLpSettingsSize))) return false;
    if (!Step(Execute(std::string(1, char(kLpReadShop)), &shop, kLpShopSize))) return false;
    // Three digit values, units first: 5, 2, 1 gives department 125.
    const unsigned department = devkit::Byte(s, 2) * 100u + devkit::Byte(s, 1) * 10u + devkit::Byte(s, 0);
    // The 56 bytes are two lines of 28. Each is taken out of its field before it is converted from
    // the OEM code page.
    const std::string line1 = devkit::FromOem(devkit::FieldText(std::string_view(shop).substr(0, kLpNameWidth)));
    const std::string line2 = devkit::FromOem(devkit::FieldText(std::string_view(shop).substr(kLpNameWidth)));
    out = Format("%u\t%u\t%u\t%u\t%u\t%u\t%s\t%s", department, unsigned(devkit::Byte(s, 3)),
                 unsigned(devkit::Byte(s, 4)), unsigned(devkit::Byte(s, 5)), unsigned(devkit::Byte(s, 6)),
                 unsigned(devkit::ReadLittleEndian(s, 7, 2)), devkit::AnswerText(line1).c_str(),
                 devkit::AnswerText(line2).c_str());
    return true;
}

bool CSCaslp16::SetConfig(const std::string& payload) {
    std::vector<std::string> f = devkit::ServiceFields(payload, kConfigWidths);
    // Fields missing from a short payload become empty, so the indexes below stay valid.
    f.resize(kConfigWidths.size());
    long long n[std::size(kNumberFields)] = {};
    // The same index serves f, kNumberFields and n, so the number fields must stay first in
    // ConfigField. All are checked before the first command, and a bad one leaves the scale
    // unchanged.
    for (size_t i = 0; i < std::size(kNumberFields); ++i)
        if (!devkit::CommandNumberOrZero(*this, f[i], kNumberFields[i], kLpOutOfRange, n[i])) return false;
    const long long department = n[kDepartment];
    // The command byte and nine more, in the layout GetConfig reads. Department 125 goes as 5, 2,
    // 1, and its limit of 999 keeps the hundreds to one digit.
    std::string b(1, char(kLpWriteSettings));
    b.push_back(char(department % 10));
    b.push_back(char(department / 10 % 10));
    b.push_back(char(department / 100));
    b.push_back(char(n[kLabelFormat]));
    b.push_back(char(n[kBarcode]));
    b.push_back(char(n[kShift]));
    b.push_back(char(n[kFlags]));
    devkit::PutLittleEndian(b, uint64_t(n[kWeightChange]), 2);
    // The shop lines go only after the settings were accepted; if they fail, the new settings stay
    // in force.
    if (!Step(Execute(b, nullptr, 0))) return false;
    std::string shop(1, char(kLpWriteShop));
    shop += devkit::FitText(devkit::ToOem(f[kShop1]), kLpNameWidth, '\0');
    shop += devkit::FitText(devkit::ToOem(f[kShop2]), kLpNameWidth, '\0');
    return Step(Execute(shop, nullptr, 0));
}

bool CSCaslp16::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    // A filled result means the command was a configuration one, and its outcome is final even
    // when false. Anything else is reported as not supported.
    if (auto done = devkit::ConfigService(
            command, answer, answerSize, [this](std::string& text) { return GetConfig(text); },
            [this](const std::string& payload) { return SetConfig(payload); }))
        return *done;
    lastError = kErrNotSupported;
    return false;
}

/*
 * Loads goods and their message lines into a label scale, reads its sales counters into the
 * history, and reads, writes and clears its memory and settings through service commands. Loading
 * and history reading both get their goods rows through SendPlu, and m_historyMode decides what a
 * row does. Both read the status first, because the capacities in it bound the work. Commands go
 * through Run, which checks the answer's length, and Step, which keeps the outcome in lastError
 * for GetErrorText.
 */
#include "server/peripherals/shtrihprint/s_shtrihprint.h"

#include <climits>
#include <map>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/codec.h"
#include "server/devkit/command_number.h"
#include "server/devkit/goods_code.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"

using namespace std::chrono_literals;

namespace {

// The two status commands go as a bare code; the others here carry the password through
// WithPassword. Most setting commands stand only as numbers in kSettings.
enum ShtrihCommand : uint8_t {
    kStatus = 0x11,
    kShortStatus = 0x12,
    kClearGoods = 0x18,
    kClearTotals = 0x19,
    kGoods = 0x57,
    kMessageLine = 0x52,
    kCounter = 0x60,
    kSetWeightChange = 0x28,
    kReadPrefixes = 0x76,
    kWritePrefix = 0x77,
};

// Exact lengths of whole answers. Run refuses any other length, which is what lets the code read
// fixed offsets such as bytes 36 and 37 of the status.
constexpr size_t kStatusSize = 74;
constexpr size_t kShortStatusSize = 5;
constexpr size_t kCounterSize = 12;
constexpr size_t kNameWidth = 28;
constexpr size_t kMessageLines = 8;
constexpr size_t kMessageWidth = 50;
// The text settings are the last two rows of kSettings, and SetConfig relies on that place when it
// sets their widths.
constexpr int kTextFields = 2;

// Status flags of the short status (byte 4).
constexpr uint8_t kGoodsClearing = 0x01;
// Each clearing has its own running bit and failure bit, and Clear gets them as a pair.
constexpr uint8_t kTotalsClearing = 0x02;
constexpr uint8_t kGoodsClearFailed = 0x08;
constexpr uint8_t kTotalsClearFailed = 0x10;

// The scale's own text for a wrong value: a setting that its field does not hold.
constexpr int kWrongValue = 124;

// The settings of the service dialog in field order: how each is read and written.
enum class Form { Byte, Flag, InvertedFlag, Word, Prefix, Text };
// One row drives both directions: GetConfig uses read and statusByte, SetConfig uses write. For a
// prefix, statusByte is the index sent before the value; for a text it is the line number, counted
// from 1.
struct Setting {
    Form form;
    uint8_t read;   // 0: from the status answer (statusByte)
    uint8_t write;
    int statusByte; // status answer byte, or the prefix index / text line number
};
// A row's position is its field's position in the dialog text, so inserting or moving a row
// changes the format for both GET_CONFIG and SET_CONFIG. A read code other than 0 must also stand
// in kReadOrder, because GetConfig looks only at the answers collected from there.
constexpr Setting kSettings[] = {
    {Form::Byte, 0, 0x27, 35},          // printing
    {Form::Byte, 0x7A, 0x7B, 0},        // print type
    {Form::Byte, 0x70, 0x71, 0},        // label format
    {Form::Byte, 0x72, 0x73, 0},        // prefix type
    {Form::Flag, 0x2C, 0x2F, 0},        // goods access
    {Form::Byte, 0x74, 0x75, 0},        // barcode format
    {Form::Flag, 0, 0x29, 33},          // packing
    {Form::Prefix, kReadPrefixes, kWritePrefix, 0},
    {Form::Prefix, kReadPrefixes, kWritePrefix, 1},
    {Form::Prefix, kReadPrefixes, kWritePrefix, 2},
    {Form::Byte, 0x7E, 0x7F, 0},        // print flags
    {Form::Word, 0, kSetWeightChange, 36},
    {Form::Byte, 0x46, 0x47, 0},        // print shift
    {Form::Byte, 0x48, 0x49, 0},        // contrast
    {Form::Flag, 0x86, 0x87, 0},        // accounting by goods
    {Form::Flag, 0x82, 0x83, 0},        // price recording
    {Form::Flag, 0x80, 0x81, 0},        // price change
    {Form::InvertedFlag, 0x88, 0x89, 0},  // free price
    {Form::Text, 0, 0, 1},
    {Form::Text, 0, 0, 2},
};
constexpr size_t kSettingCount = std::size(kSettings);
// The order in which GET_CONFIG reads the byte and flag settings (after the status).
constexpr uint8_t kReadOrder[] = {0x2C, 0x70, 0x7A, 0x72, 0x74, kReadPrefixes, 0x7E, 0x80, 0x82, 0x86, 0x88, 0x46, 0x48};

// The password goes as four digits; one of five digits or more takes the configured password
// instead (PasswordText), as the scale is made to.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // A row whose settings do not fit gives no device at all; the check comes before the password
    // is narrowed to long.
    CRowSettings settings(row);
    const long long password = settings.Compsw(0, LONG_MAX);
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSShtrihPrint>(row.eqId, row.sectionId.c_str(), penny, row.mode, long(password),
                                           row.interface == 1, row.factoryNumber);
}
// Constructing this static object hands Make to the device factory under the scale's equipment
// type.
CDeviceRegistrar g_registrar(CSShtrihPrint::kEqType, Make);

// Reads two decimal digits as one number, so '4' and '7' give 47. A text that ends before them
// gives 0.
uint8_t DateByte(const std::string& text, size_t at) {
    if (text.size() < at + 2) return 0;
    return uint8_t(10 * (text[at] - '0') + (text[at + 1] - '0'));
}

}  // namespace

CSShtrihPrint::CSShtrihPrint(int eqId, const char* sectionId, int penny, uint8_t eqMode, long passwordNumber,
                             bool network, const std::string& factoryNumber)
    : ICashReg(eqId, sectionId, penny, eqMode), CShtrihPrint(network, m_port),
      factoryNumberText(devkit::FactoryNumberText(factoryNumber)) {
    // The password is turned into text here, registry lookup included, so the commands that follow
    // need no lookup of their own.
    password = PasswordText(passwordNumber);
}

// The socket's thread calls into this class: it ends before anything of it goes.
CSShtrihPrint::~CSShtrihPrint() { Shutdown(); }

// Short numbers are padded to the four characters of the field: 42 becomes "0042". From 10000 on
// the number itself is not used, and the text comes from the registry or the built-in default.
std::string CSShtrihPrint::PasswordText(long number) {
    if (number < 10000) return Format("%04ld", number).substr(0, 4);
    std::string fallback = "5719";
    std::string configured;
    // A configured value of another length is passed over, since it would shift the data behind
    // the password in each command.
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "ShtrihPrintPassword", configured) == RegStatus::Ok &&
        configured.size() == 4)
        fallback = configured;
    return fallback;
}

std::string CSShtrihPrint::GetName() { return "Весы \"Штрих-Принт\""; }

void CSShtrihPrint::OnError(const char* text) {
    if (text) LogPrint("[Весы \"Штрих-Принт\"] %s", text);
}

std::string CSShtrihPrint::GetErrorText() {
    // Positive codes have their texts in CShtrihPrint; 0 and negative ones are left to the base
    // class.
    return lastError > 0 ? CShtrihPrint::ErrorText(lastError) : ICashReg::GetErrorText();
}

// Layout is code, four password characters, data; a counter request with its two-byte number is 7
// bytes long.
std::string CSShtrihPrint::WithPassword(uint8_t code, std::string_view data) const {
    std::string m(1, char(code));
    m += password;
    m += data;
    return m;
}

// An answerSize of 0 accepts any length. On failure the caller's string is emptied, so old data
// cannot pass for an answer. lastError is not touched here; callers pass the result to Step.
int CSShtrihPrint::Run(std::string_view message, size_t answerSize, std::string* answer) {
    std::string a;
    int r = Execute(message, &a);
    if (r == kShtrihOk && answerSize && a.size() != answerSize) r = kShtrihBadAnswer;
    if (answer) *answer = r == kShtrihOk ? std::move(a) : std::string();
    return r;
}

// Success overwrites lastError too, so a caller has to stop at the first failure or the next good
// step would hide it.
bool CSShtrihPrint::Step(int result) {
    lastError = result;
    return result == kShtrihOk;
}

bool CSShtrihPrint::ReadStatus() {
    if (!Step(Run(std::string(1, char(kStatus)), kStatusSize, &m_status))) return false;
    // Little-endian, so bytes E8 03 (hex) mean room for 1000 goods.
    m_goodsCapacity = uint16_t(devkit::ReadLittleEndian(m_status, 9, 2));
    return true;
}

// The short status only proves that the scale answers; the number reported comes from the
// equipment row. Without an answer, info and flag stay as the caller set them.
void CSShtrihPrint::GetInfo(std::string& info, size_t size, int& flag) {
    const int r = Run(std::string(1, char(kShortStatus)), kShortStatusSize);
    lastError = r;
    if (r != kShtrihOk) return;
    info = devkit::BufferText(factoryNumberText, size);
    flag = 1;
}

bool CSShtrihPrint::LoadPlu(bool markedOnly) {
    // Must be set before the rows come, or SendPlu would read counters instead of loading goods.
    m_historyMode = false;
    lastError = 0;
    if (!ReadStatus()) return false;
    // SendGoods needs both values: the first decides whether a row gets a message, the second how
    // many lines are written for it.
    m_messageCapacity = uint16_t(devkit::ReadLittleEndian(m_status, 11, 2));
    m_linesPerMessage = devkit::Byte(m_status, 13);
    if (!sql) return Step(kErrSql);
    return sql->SendOfflinePlu(this, m_goodsCapacity, markedOnly);
}

bool CSShtrihPrint::ReadHistory() {
    lastError = 0;
    m_historyMode = true;
    // Old history goes first, and a failed delete ends the run before any new row is added.
    if (!sql || !sql->DeleteHistory(this, nullptr, "0", nullptr)) return Step(kErrSql);
    if (!ReadStatus()) return false;
    return m_history.Run(*this, m_goodsCapacity);
}

bool CSShtrihPrint::SendPlu(const OfflinePluRecord& row) {
    return m_historyMode ? ReadCounter(row) : SendGoods(row);
}

bool CSShtrihPrint::SendGoods(const OfflinePluRecord& row) {
    const devkit::ScaleTexts texts = devkit::GoodsTexts(row, kNameWidth, kMessageLines, kMessageWidth, false);
    uint64_t code = 0;
    devkit::ParseDigits(row.plu, code);
    uint32_t price = 0;
    // The code field has four bytes: 4294967295 still fits, 4294967296 is refused.
    if (code > UINT32_MAX) return devkit::RefuseCode(*this, row.plu);
    // Values beyond their fields would load other goods or another price.
    if (row.npp < 0 || row.npp > 0xFFFF || !devkit::ScalePrice(*this, row, UINT32_MAX, price))
        return Step(kErrData);
    // A message has the same number as its goods. With room for 1000 messages, row 1001 is loaded
    // without one and its message field is 0.
    const bool withMessage = !row.info.empty() && uint32_t(row.npp) <= m_messageCapacity;
    // The fields have fixed places and add up to 82 bytes, so the zero runs must keep their length
    // or everything behind them shifts.
    std::string d;
    devkit::PutLittleEndian(d, uint32_t(row.npp), 2);
    devkit::PutLittleEndian(d, code, 4);
    d += devkit::FitText(texts.name1, kNameWidth, '\0');
    d += devkit::FitText(texts.name2, kNameWidth, '\0');
    devkit::PutLittleEndian(d, price, 4);
    devkit::PutLittleEndian(d, uint32_t(row.bDays) & 0xFFFF, 2);
    d += std::string(4, '\0');
    devkit::PutLittleEndian(d, withMessage ? uint32_t(row.npp) : 0, 2);
    // ReadCounter depends on the same sq: 1 means quantities in whole units, anything else
    // thousandths.
    d.push_back(char(row.sq == 1 ? 0x80 : 0));
    d += std::string(4, '\0');
    // Day, month and year are picked from a YYYYMMDD text, without the century; a text too short
    // for a part gives 0 there.
    d.push_back(char(DateByte(row.bestBefore, 6)));
    d.push_back(char(DateByte(row.bestBefore, 4)));
    d.push_back(char(DateByte(row.bestBefore, 2)));
    if (!Step(Run(WithPassword(kGoods, d), 0))) return false;
    if (!withMessage) return true;
    // Lines the scale has beyond the eight a goods row carries are sent empty.
    for (unsigned line = 1; line <= m_linesPerMessage; ++line) {
        std::string m;
        devkit::PutLittleEndian(m, uint32_t(row.npp), 2);
        m.push_back(char(line));
        const std::string text = line <= texts.lines.size() ? texts.lines[line - 1] : std::string();
        m += devkit::FitText(text, kMessageWidth, '\0');
        if (!Step(Run(WithPassword(kMessageLine, m), 0))) return false;
    }
    return true;
}

// Asks for one goods number's totals: the sum is in bytes 2 to 5, the quantity in bytes 6 to 9.
bool CSShtrihPrint::ReadCounter(const OfflinePluRecord& row) {
    if (row.npp < 0 || row.npp > 0xFFFF) return Step(kErrData);
    std::string d;
    devkit::PutLittleEndian(d, uint32_t(row.npp), 2);
    std::string answer;
    if (!Step(Run(WithPassword(kCounter, d), kCounterSize, &answer))) return false;
    const uint64_t sumUnits = devkit::ReadLittleEndian(answer, 2, 4);
    const uint64_t quantityUnits = devkit::ReadLittleEndian(answer, 6, 4);
    // Goods without sales are a success but leave no history row.
    if (quantityUnits == 0) return true;
    // A counter of 1250 is 1250 units when sq is 1, and 1.25 otherwise.
    const double q = row.sq == 1 ? double(quantityUnits) : double(quantityUnits) / 1000.0;
    const double summa = devkit::HundredthsToMoney(int64_t(sumUnits), penny != 0);
    // Step has just set lastError to kShtrihOk, so the second test catches an error recorded
    // during the insert.
    return m_history.Insert(*this, row.plu, row.price, q, summa, row.department, factoryNumberText) &&
           lastError == kShtrihOk;
}

// Everything is read before the text is put together, and out is assigned last, so a failed read
// leaves the caller's text alone.
bool CSShtrihPrint::GetConfig(std::string& out) {
    if (!ReadStatus()) return false;
    std::map<uint8_t, std::string> answers;
    for (uint8_t code : kReadOrder) {
        // A setting answer is two leading bytes and the value; the prefix answer has three values,
        // at bytes 2, 3 and 4.
        if (!Step(Run(WithPassword(code), code == kReadPrefixes ? 5 : 3, &answers[code]))) return false;
    }
    std::string lines[kTextFields];
    for (int i = 0; i < kTextFields; ++i)
        if (!Step(ReadTextLine(uint8_t(i + 1), lines[i]))) return false;
    std::string text;
    for (size_t i = 0; i < kSettingCount; ++i) {
        const Setting& s = kSettings[i];
        unsigned value = 0;
        switch (s.form) {
        case Form::Byte:
        case Form::Flag:
        case Form::InvertedFlag: {
            const uint8_t b = s.read ? devkit::Byte(answers[s.read], 2) : devkit::Byte(m_status, size_t(s.statusByte));
            // Flags come out as 0 or 1 whatever the byte holds, and the inverted one swaps them: a
            // 0 from the scale shows as 1.
            value = s.form == Form::Byte ? b : s.form == Form::Flag ? (b != 0) : (b == 0);
            break;
        }
        case Form::Word: value = unsigned(devkit::ReadLittleEndian(m_status, size_t(s.statusByte), 2)); break;
        case Form::Prefix: value = devkit::Byte(answers[kReadPrefixes], size_t(2 + s.statusByte)); break;
        case Form::Text: break;
        }
        if (i) text += '\t';
        text += s.form == Form::Text ? devkit::AnswerText(lines[s.statusByte - 1]) : Format("%u", value);
    }
    out = text;
    return true;
}

bool CSShtrihPrint::SetConfig(const std::string& payload) {
    // Numbers are not cut to a width: each is checked against its field whole.
    std::vector<size_t> widths(kSettingCount, std::string::npos);
    // Only the two texts get a width, that of the scale's text line.
    widths[kSettingCount - 2] = widths[kSettingCount - 1] = kShtrihTextLineWidth;
    const std::vector<std::string> fields = devkit::ServiceFields(payload, widths);
    // Every number is read before the first write: a bad one leaves the scale as it was. A flag
    // is a byte too, 1 when that byte is not 0.
    long long numbers[kSettingCount] = {};
    for (size_t i = 0; i < fields.size(); ++i) {
        const Form form = kSettings[i].form;
        if (form == Form::Text) continue;
        // The weight-change setting is the one Word and has 16 bits; the other numbers have 8.
        const devkit::NumberField field = devkit::BitsField(form == Form::Word ? 16 : 8);
        if (!devkit::CommandNumberOrZero(*this, fields[i], field, kWrongValue, numbers[i])) return false;
    }
    // Writes go out one by one in field order. A refusal stops the loop, and the settings written
    // before it stay changed.
    for (size_t i = 0; i < fields.size(); ++i) {
        const Setting& s = kSettings[i];
        const uint64_t number = uint64_t(numbers[i]);
        const auto byte = uint8_t(number);
        std::string data;
        switch (s.form) {
        case Form::Byte: data.push_back(char(byte)); break;
        case Form::Flag: data.push_back(char(byte != 0 ? 1 : 0)); break;
        // Mirrors GetConfig: 1 in the dialog is written to the scale as 0, and 0 as 1.
        case Form::InvertedFlag: data.push_back(char(byte == 0 ? 1 : 0)); break;
        case Form::Word: devkit::PutLittleEndian(data, number, 2); break;
        case Form::Prefix:
            // The three prefixes share one write command, so the index goes first to say which is
            // meant.
            data.push_back(char(s.statusByte));
            data.push_back(char(byte));
            break;
        case Form::Text:
            if (!Step(WriteTextLine(uint8_t(s.statusByte), fields[i]))) return false;
            // WriteTextLine has already sent the text, and a text row has no write code for the
            // common call below.
            continue;
        }
        if (!Step(Run(WithPassword(s.write, data), 0))) return false;
    }
    return true;
}

// Clearing runs on the scale: its short status is polled until the running bit goes, at a
// pace and for a time of our own (the scale gives neither).
bool CSShtrihPrint::Clear(uint8_t code, uint8_t runningBit, uint8_t failedBit) {
    if (!Step(Run(WithPassword(code), 0))) return false;
    // With the defaults, 600 polls 100 ms apart give the scale about a minute, plus the time of
    // the exchanges themselves.
    const long polls = Limit("shtrihprint.clear_polls", 600);
    for (long i = 0; i < polls; ++i) {
        std::string status;
        if (!Step(Run(std::string(1, char(kShortStatus)), kShortStatusSize, &status))) return false;
        const uint8_t flags = devkit::Byte(status, 4);
        // Failure is tested before the running bit, because a clearing that failed and stopped
        // would otherwise look finished.
        if (flags & failedBit) return Step(kShtrihClearFailed);
        if (!(flags & runningBit)) return true;
        std::this_thread::sleep_for(Timeout("shtrihprint.clear_pause", 100ms));
    }
    // The polls ran out with the running bit still set; the scale may go on clearing after this
    // error.
    return Step(kShtrihBusy);
}

bool CSShtrihPrint::Service(const std::string& command, std::string& answer, size_t answerSize) {
    lastError = 0;
    answer.clear();
    // done only tells whether the command was a configuration one; the value inside it is the
    // outcome, so a failed GET_CONFIG or SET_CONFIG returns here and does not fall through.
    if (auto done = devkit::ConfigService(
            command, answer, answerSize, [this](std::string& text) { return GetConfig(text); },
            [this](const std::string& payload) { return SetConfig(payload); }))
        return *done;
    if (command == "CLEAR_PLU") return Clear(kClearGoods, kGoodsClearing, kGoodsClearFailed);
    if (command == "CLEAR_HISTORY") return Clear(kClearTotals, kTotalsClearing, kTotalsClearFailed);
    // Commands unknown to the scale are left to the base class.
    return ICashReg::Service(command, answer, answerSize);
}

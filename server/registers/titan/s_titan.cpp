#include "server/registers/titan/s_titan.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/goods_code.h"
#include "common/money.h"
#include "common/strict_number.h"

using namespace std::chrono_literals;

namespace {

constexpr int kGoodsCapacity = 8000;
constexpr size_t kNameChars = 99;
constexpr size_t kErrorTextBytes = 511;
constexpr size_t kDepartmentCodeWidth = 13;
constexpr uint16_t kFlagBlocked = 128;   // goods with a negative group
constexpr int kDrawerForm = 1;           // the payment form whose sum the drawer holds
constexpr int kRegisterClockShift = 7200;

CDeviceRegistrar g_registrar(CSTitan::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSTitan>(row.eqId, row.sectionId.c_str(), penny, row.mode, EqAddressText(row),
                                     TitanSettings::Load());
});

std::u16string FromCp1251(std::string_view text, size_t limit) {
    std::u16string wide = Utf8ToUtf16(Cp1251ToUtf8(text));
    if (wide.size() > limit) wide.resize(limit);
    return wide;
}

void ReadSetting(const char* name, std::u16string& value) {
    std::string text;
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, name, text) == RegStatus::Ok && !text.empty())
        value = Utf8ToUtf16(Cp1251ToUtf8(text));
}

// Sums and quantities go as JSON numbers: exact to the 15 digits the server carries them.
constexpr int64_t kMaxUnits = MaxOfDigits(devkit::kExactUnitDigits);
// The clock goes as "%04d-%02d-%02dT%02d:%02d:%02d".
constexpr long long kMaxTwoDigits = 99, kMaxYear = 9999;

devkit::Fit Magnitude(double value, int decimals) {
    int64_t units = 0;
    return devkit::SumFits(value, decimals, -kMaxUnits, kMaxUnits, units);
}

// A goods code is the whole 64-bit number its text is; one that is none is refused, not read in part.
bool CodeNumber(const std::string& plu, int64_t& code) {
    long long n = 0;
    if (!ReadWholeIn(plu, 0, LLONG_MAX, n)) return false;
    code = n;
    return true;
}

}  // namespace

TitanSettings TitanSettings::Load() {
    TitanSettings s;
    ReadSetting("TitanUser", s.account.user);
    ReadSetting("TitanPassword", s.account.password);
    ReadSetting("TitanServiceUser", s.serviceAccount.user);
    ReadSetting("TitanServicePassword", s.serviceAccount.password);
    std::string port;
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "TitanPort", port) == RegStatus::Ok) {
        // Read as every number from outside: "8080x" or "1e3" is no port, never port 8080 or 1.
        if (long long n = 0; ReadWholeIn(port, 1, 65535, n))
            s.port = int(n);
        else
            LogPrint("[Титан-А] Значение TitanPort \"%s\" не номер порта от 1 до 65535: порт %d", port.c_str(), s.port);
    }
    return s;
}

CSTitan::CSTitan(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& hostText,
                 const TitanSettings& settings)
    : ICashReg(eqId, sectionId, penny, eqMode) {
    host = Utf8ToUtf16(hostText);
    port = settings.port;
    account = settings.account;
    serviceAccount = settings.serviceAccount;
}

std::string CSTitan::GetName() { return "КСА \"Титан-А\""; }

void CSTitan::Log(const char* text) const { LogPrint("[Титан-А (%d)] %s", factoryNumber, text); }

void CSTitan::OnTransportError(const std::u16string& text) { Log(Utf8ToCp1251(Utf16ToUtf8(text)).c_str()); }

SysTime CSTitan::RegisterTime(int64_t seconds) {
    // The register's number may lie anywhere in 64 bits: one past the end is no time at all.
    int64_t shifted = 0;
    if (__builtin_add_overflow(seconds, kRegisterClockShift, &shifted)) return SysTime{};
    return UtcTime(std::time_t(shifted));
}

int CSTitan::FactoryNumberOf(const std::u16string& serial) {
    std::string digits;
    for (char16_t c : serial) digits += c >= u'0' && c <= u'9' ? char(c) : '0';
    return int(std::strtoll(digits.c_str(), nullptr, 10));
}

int CSTitan::ReadState() {
    TitanState state;
    // A register error inside a state answer leaves the read good: the state's fields still count.
    const int rc = m_answers.Keep(GetState(state), {kTitanNoAnswer});
    titanResult = rc;
    if (rc != kTitanOk) {
        factoryNumber = 0;
        deviceClock = SysTime{};
        return 0;
    }
    factoryNumber = FactoryNumberOf(state.serial);
    deviceClock = RegisterTime(state.time);
    lastReceiptId = state.chkId;
    return factoryNumber;
}

bool CSTitan::Start() {
    lastError = 0;
    titanResult = kTitanOk;
    lastErrorText.clear();
    return ReadState() != 0;
}

void CSTitan::GetInfo(std::string& info, size_t size, int& flag) {
    info.clear();
    flag = 0;
    if (!Start()) return;
    info = std::to_string(factoryNumber);
    if (size) info = info.substr(0, size - 1);
    flag = 1;
}

std::string CSTitan::GetErrorText() {
    if (titanResult == kTitanOk) return ICashReg::GetErrorText();
    m_errorText = Utf8ToCp1251(Utf16ToUtf8(CTitan::GetErrorText(titanResult)));
    if (m_errorText.size() > kErrorTextBytes) m_errorText.resize(kErrorTextBytes);
    return m_errorText;
}

// ---- goods ----------------------------------------------------------------------------------

bool CSTitan::LoadPlu(bool markedOnly) {
    if (!Start()) return false;
    markedOnlyLoad = markedOnly;
    pendingGoods.clear();
    // Every goods row goes: the marked-only load differs in how the table is written. The
    // goods reach the register with the table, so their marks go only once it is taken.
    std::vector<int> delivered;
    if (!sql || !sql->SendOfflinePlu(this, kGoodsCapacity, false, false, &delivered)) {
        pendingGoods.clear();
        if (lastError == 0 && titanResult == kTitanOk) lastError = kErrSql;
        return false;
    }
    const bool none = pendingGoods.empty();
    // The table takes the collected goods over and leaves the list empty.
    int rc = SendPluTable(pendingGoods, !markedOnly);
    if (none && rc == kTitanEmptyList) rc = kTitanOk;
    titanResult = rc;
    return rc == kTitanOk && sql->ClearOfflinePluMarks(this, delivered);
}

bool CSTitan::SendPlu(const OfflinePluRecord& plu) {
    int64_t code = 0;
    if (!CodeNumber(plu.plu, code)) return devkit::RefuseCode(*this, plu.plu);
    if (markedOnlyLoad) {
        titanResult = DeletePlu(code);
        if (titanResult == kTitanNotFound) titanResult = kTitanOk;  // not in the table yet
        if (titanResult != kTitanOk) return false;
    }
    TitanPluItem item;
    item.code = code;
    item.name = FromCp1251(plu.pluName, kNameChars);
    item.price = plu.price;
    item.dep = plu.department;
    item.grp = 1;
    item.tax = plu.taxGroup;
    item.qty = 0;
    item.flg = plu.pluGroup < 0 ? kFlagBlocked : 0;
    pendingGoods.push_back(std::move(item));
    return true;
}

// ---- receipts -------------------------------------------------------------------------------

bool CSTitan::Refuse(devkit::Fit fit) {
    titanResult = kTitanOk;
    lastError = fit == devkit::Fit::Malformed ? kErrFormat : kErrData;
    return false;
}

// A line as it goes to the register: a free sale of a department as the department's code.
TicketLineRecord CSTitan::SaleRow(const TicketLineRecord& line) {
    TicketLineRecord row = line;
    if (row.plu.empty()) {
        row.plu = std::to_string(row.department);
        row.plu.resize(kDepartmentCodeWidth, '0');
    }
    return row;
}

// What a line sends: a goods code that is a 64-bit number, a price and a quantity (their sign is
// the register's), a discount; each exact to the digits the server carries.
bool CSTitan::LineFits(const TicketLineRecord& line) {
    switch (line.operationType) {
    case 1: {
        const TicketLineRecord row = SaleRow(line);
        int64_t code = 0;
        if (!CodeNumber(row.plu, code)) {
            titanResult = kTitanOk;
            return devkit::RefuseCode(*this, row.plu);
        }
        for (const devkit::Fit fit : {Magnitude(row.price, 2), Magnitude(row.q, 3)})
            if (fit != devkit::Fit::Fits) return Refuse(fit);
        return true;
    }
    case 2: return Magnitude(line.summa, 2) == devkit::Fit::Fits || Refuse(devkit::Fit::Outside);
    default: return true;
    }
}

bool CSTitan::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection || !LineFits(line)) return false;
    const int sign = line.ticketType != 0 ? -1 : 1;
    switch (line.operationType) {
    case 0:
        if (!AddComment(FromCp1251(line.pluName, kNameChars))) return Step(kTitanFailed);
        return true;
    case 1: {
        m_receipt.Add(line.summa);
        // A free sale of a department goes out (and into the history) as the department's code.
        const TicketLineRecord row = SaleRow(line);
        const int ctype = line.plu.empty() ? 0 : 1;
        int64_t code = 0;
        CodeNumber(row.plu, code);
        if (!AddSale(ctype, code, FromCp1251(row.pluName, kNameChars), row.price, row.q, row.department,
                     row.taxGroup, 1, u"", u""))
            return Step(kTitanFailed);
        m_receipt.StoreLine(row, sign);
        return true;
    }
    case 2:
        m_receipt.Add(line.summa);
        if (!AddDiscount(line.summa, wholeReceiptDiscount)) return Step(kTitanFailed);
        m_receipt.StoreLine(line, sign);
        return true;
    case 3:
        // Rounding: nothing is printed, but discounts after it apply to the whole receipt.
        wholeReceiptDiscount = true;
        return true;
    default:
        return true;
    }
}

bool CSTitan::PrintTicket(const std::string& password, uint8_t documentType, double cash, double sum2, double sum3,
                          double sum4, int& number, std::string& date, std::string& time) {
    lastError = 0;
    titanResult = kTitanOk;
    // The payments (no sign) and every row are held against their fields before the register is asked.
    int64_t units = 0;
    for (double sum : {cash, sum2, sum3, sum4})
        if (const devkit::Fit fit = devkit::SumFits(sum, 2, 0, kMaxUnits, units); fit != devkit::Fit::Fits)
            return Refuse(fit);
    if (!m_receipt.ReadRows(password, documentType)) return false;
    for (const TicketLineRecord& line : m_receipt.Rows())
        if (!LineFits(line)) return false;
    if (!Start()) {
        m_receipt.Rollback();
        return false;
    }
    if (documentType > 1) {
        lastError = kErrNotSupported;
        return false;
    }
    if (!(documentType == 0 ? BeginReceipt() : BeginReturn())) return Step(kTitanFailed);
    m_receipt.Begin();
    wholeReceiptDiscount = false;
    // Nothing has reached the register while the lines are built, so a failed line ends here.
    if (!m_receipt.PrintRows()) {
        if (lastError == 0 && titanResult == kTitanOk) lastError = kErrSql;
        m_receipt.Rollback();
        return false;
    }
    const std::pair<double, int> payments[] = {{sum4, 4}, {sum3, 3}, {sum2, 2}, {cash, 0}};
    for (const auto& [sum, form] : payments) {
        if (Round(sum, 2) == 0) continue;
        if (!AddPayment(sum, form)) {
            m_receipt.Rollback();
            return Step(kTitanFailed);
        }
    }
    titanResult = PostDocument();
    if (!ReadLastReceipt(number, date, time)) return false;
    CloseReceipt(documentType, sum2, sum3, sum4, number);
    return true;
}

bool CSTitan::ReadLastReceipt(int& number, std::string& date, std::string& time) {
    const int posted = titanResult;
    // The reads below start afresh; the post's own text must outlive them.
    const std::u16string postedText = lastErrorText;
    const auto pause = Timeout(kReceiptPause, 300ms);
    // The register may take a while to print; a register that never shows the receipt in its
    // journal must not hold the command for ever.
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kReceiptWait, 60000ms);
    auto giveUp = [&] {
        titanResult = posted;
        lastErrorText = postedText;
        if (posted == kTitanOk) {
            titanResult = kTitanFailed;
            lastErrorText = u"Ошибка печати чека";
        }
        m_receipt.Rollback();
        return false;
    };
    TitanState state;
    for (;;) {
        state = TitanState{};
        titanResult = GetState(state);
        if (titanResult == kTitanOk) break;
        if (std::chrono::steady_clock::now() + pause > deadline) return giveUp();
        std::this_thread::sleep_for(pause);
    }
    if (posted != kTitanOk && state.chkId == lastReceiptId) {
        titanResult = posted;
        lastErrorText = postedText;
        m_receipt.Rollback();
        return false;
    }
    TitanDocument doc;
    uint32_t id = uint32_t(lastReceiptId);
    for (;;) {
        const int rc = GetDocument(id, doc);
        id = uint32_t(doc.id);
        if (rc == kTitanOk && id != 0 && int32_t(id) == state.chkId && doc.pending == 0) {
            titanResult = kTitanOk;
            number = doc.no;
            m_receiptDate = RegisterTime(doc.datetime);
            const SysTime& t = m_receiptDate;
            date = Format("%02d.%02d.%04d", t.day, t.month, t.year);
            time = Format("%02d:%02d:%02d", t.hour, t.minute, t.second);
            return true;
        }
        if ((id == 0 && doc.pending == 0) || std::chrono::steady_clock::now() + pause > deadline) return giveUp();
        std::this_thread::sleep_for(pause);
    }
}

void CSTitan::CloseReceipt(uint8_t kind, double sum2, double sum3, double sum4, int number) {
    m_receipt.StorePayments(sum2, sum3, sum4, kind);
    m_receipt.Close(m_receiptDate, std::to_string(number), 0, kind, std::to_string(factoryNumber));
    m_receipt.DropTicket();
}

// ---- service --------------------------------------------------------------------------------

const devkit::ServiceCommand<CSTitan> CSTitan::kServiceCommands[11] = {
    {"X_REPORT:", &CSTitan::XReport},       {"Z_REPORT:", &CSTitan::ZReport},
    {"REPEAT_TICKET:", &CSTitan::RepeatTicket}, {"GET_DATE:", &CSTitan::GetDate},
    {"GET_TIME:", &CSTitan::GetTime},       {"SET_DATE:", &CSTitan::SetDate},
    {"SET_TIME:", &CSTitan::SetTime},       {"CASH_IN:", &CSTitan::CashIn},
    {"CASH_OUT:", &CSTitan::CashOut},       {"OPEN_DRAWER:", &CSTitan::OpenDrawer},
    {"GET_DRAWERSUMMA:", &CSTitan::DrawerSum},
};

// Each sub-command reads its numbers and holds them against their fields before Start asks the
// register its state; any other text is refused after that, as the base does.
bool CSTitan::Service(const std::string& command, std::string& answer, size_t answerSize) {
    answer.clear();
    if (command.empty()) return false;
    m_refused = false;
    bool found = false;
    const bool ok = devkit::RunService(*this, kServiceCommands, command, answer, answerSize, found);
    if (!found) return Start() && ICashReg::Service(command, answer, answerSize);
    if (m_refused) return ICashReg::Service(command, answer, answerSize);
    return ok;
}

bool CSTitan::Report(const std::string& args, int number) {
    devkit::CCommandFields f(args);
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!Start()) return false;
    if (type != 0) {
        m_refused = true;
        return false;
    }
    return Step(PrintReport(number));
}

bool CSTitan::XReport(const std::string& args, std::string&, size_t) { return Report(args, kTitanXReport); }
bool CSTitan::ZReport(const std::string& args, std::string&, size_t) { return Report(args, kTitanZReport); }

bool CSTitan::RepeatTicket(const std::string&, std::string&, size_t) {
    if (!Start()) return false;
    const std::u16string answer = Get(u"/cgi/proc/lastreceipt");
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return Step(rc);
    TitanLastReceipt last;
    if (!ParseLastReceipt(answer, last, lastErrorText)) return Step(kTitanFailed);
    return Step(PrintCopy(last.number));
}

bool CSTitan::GetDate(const std::string&, std::string& answer, size_t size) {
    if (!Start() || size == 0) return false;
    answer = Format("%02d.%02d.%04d", deviceClock.day, deviceClock.month, deviceClock.year);
    return true;
}

bool CSTitan::GetTime(const std::string&, std::string& answer, size_t size) {
    if (!Start() || size == 0) return false;
    answer = Format("%02d:%02d:%02d", deviceClock.hour, deviceClock.minute, deviceClock.second);
    return true;
}

// The clock's fields as the register takes them (two digits each, four of the year); a field
// left out is 0.
bool CSTitan::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [day, month, year] = f.Clock(kMaxTwoDigits, 0, kMaxYear);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!Start()) return false;
    return Step(SetClock(int(year), int(month), int(day), deviceClock.hour, deviceClock.minute, deviceClock.second));
}

bool CSTitan::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const auto [hour, minute, second] = f.Clock(kMaxTwoDigits, 0, kMaxTwoDigits);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!Start()) return false;
    return Step(SetClock(deviceClock.year, deviceClock.month, deviceClock.day, int(hour), int(minute), int(second)));
}

// The amount has no sign of its own: CASH_IN and CASH_OUT say the way.
bool CSTitan::CashInOut(const std::string& args, int sign) {
    devkit::CCommandFields f(args);
    const int64_t units = f.Units(1, 2, 0, kMaxUnits);
    if (!f.Fits()) return Refuse(f.Fault());
    if (!Start()) return false;
    if (!BeginCashInOut() || !AddCashInOut(sign * double(units) / 100)) return Step(kTitanFailed);
    return Step(PostDocument());
}

bool CSTitan::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, 1); }

bool CSTitan::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, -1); }

bool CSTitan::OpenDrawer(const std::string&, std::string&, size_t) {
    return Start() && Step(CheckAnswer(Get(u"/cgi/proc/openbox")));
}

bool CSTitan::DrawerSum(const std::string&, std::string& answer, size_t) {
    if (!Start()) return false;
    std::map<int, double> sums;
    if (!Step(GetPayReport(sums))) return false;
    const auto it = sums.find(kDrawerForm);
    const double sum = it == sums.end() ? 0 : it->second;
    answer = PennyMoneyText(sum, penny);
    return true;
}

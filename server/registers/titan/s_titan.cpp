#include "server/registers/titan/s_titan.h"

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
#include "common/money.h"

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

uint8_t LowByte(long v) { return uint8_t(v & 0xFF); }

}  // namespace

TitanSettings TitanSettings::Load() {
    TitanSettings s;
    ReadSetting("TitanUser", s.account.user);
    ReadSetting("TitanPassword", s.account.password);
    ReadSetting("TitanServiceUser", s.serviceAccount.user);
    ReadSetting("TitanServicePassword", s.serviceAccount.password);
    std::string port;
    if (RegGetString(RegHive::LocalMachine, CRegConfig::kKey, "TitanPort", port) == RegStatus::Ok) {
        const long n = std::strtol(port.c_str(), nullptr, 10);
        if (n > 0 && n < 65536) s.port = int(n);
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
    const int64_t code = std::strtoll(plu.plu.c_str(), nullptr, 10);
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

bool CSTitan::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    const int sign = line.ticketType != 0 ? -1 : 1;
    switch (line.operationType) {
    case 0:
        if (!AddComment(FromCp1251(line.pluName, kNameChars))) return Step(kTitanFailed);
        return true;
    case 1: {
        m_receipt.Add(line.summa);
        TicketLineRecord row = line;
        int ctype = 1;
        // A free sale of a department goes out (and into the history) as the department's code.
        if (row.plu.empty()) {
            row.plu = std::to_string(row.department);
            row.plu.resize(kDepartmentCodeWidth, '0');
            ctype = 0;
        }
        if (!AddSale(ctype, std::strtoll(row.plu.c_str(), nullptr, 10), FromCp1251(row.pluName, kNameChars),
                     row.price, row.q, row.department, row.taxGroup, 1, u"", u""))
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
    if (!(m_receipt.ReadRows(password, documentType) && m_receipt.PrintRows())) {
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

bool CSTitan::Service(const std::string& command, std::string& answer, size_t answerSize) {
    answer.clear();
    if (command.empty() || !Start()) return false;
    m_refused = false;
    bool found = false;
    const bool ok = devkit::RunService(*this, kServiceCommands, command, answer, answerSize, found);
    if (!found || m_refused) return ICashReg::Service(command, answer, answerSize);
    return ok;
}

bool CSTitan::Report(const std::string& args, int number) {
    const auto fields = devkit::TabFields(args);
    if (LowByte(devkit::DecimalNumber(devkit::FieldAt(fields, 1))) != 0) {
        m_refused = true;
        return false;
    }
    return Step(PrintReport(number));
}

bool CSTitan::XReport(const std::string& args, std::string&, size_t) { return Report(args, kTitanXReport); }
bool CSTitan::ZReport(const std::string& args, std::string&, size_t) { return Report(args, kTitanZReport); }

bool CSTitan::RepeatTicket(const std::string&, std::string&, size_t) {
    const std::u16string answer = Get(u"/cgi/proc/lastreceipt");
    const int rc = CheckAnswer(answer);
    if (rc != kTitanOk) return Step(rc);
    TitanLastReceipt last;
    if (!ParseLastReceipt(answer, last, lastErrorText)) return Step(kTitanFailed);
    return Step(PrintCopy(last.number));
}

bool CSTitan::GetDate(const std::string&, std::string& answer, size_t size) {
    if (size == 0) return false;
    answer = Format("%02d.%02d.%04d", deviceClock.day, deviceClock.month, deviceClock.year);
    return true;
}

bool CSTitan::GetTime(const std::string&, std::string& answer, size_t size) {
    if (size == 0) return false;
    answer = Format("%02d:%02d:%02d", deviceClock.hour, deviceClock.minute, deviceClock.second);
    return true;
}

bool CSTitan::SetDate(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    const long day = devkit::DecimalNumber(devkit::FieldAt(f, 0));
    const long month = devkit::DecimalNumber(devkit::FieldAt(f, 1));
    const long year = devkit::DecimalNumber(devkit::FieldAt(f, 2));
    return Step(SetClock(int(year), LowByte(month), LowByte(day), deviceClock.hour, deviceClock.minute,
                         deviceClock.second));
}

bool CSTitan::SetTime(const std::string& args, std::string&, size_t) {
    const auto f = devkit::TabFields(args);
    return Step(SetClock(deviceClock.year, deviceClock.month, deviceClock.day,
                         LowByte(devkit::DecimalNumber(devkit::FieldAt(f, 0))),
                         LowByte(devkit::DecimalNumber(devkit::FieldAt(f, 1))),
                         LowByte(devkit::DecimalNumber(devkit::FieldAt(f, 2)))));
}

bool CSTitan::CashInOut(double amount) {
    if (!BeginCashInOut() || !AddCashInOut(amount)) return Step(kTitanFailed);
    return Step(PostDocument());
}

bool CSTitan::CashIn(const std::string& args, std::string&, size_t) {
    return CashInOut(std::fabs(devkit::DecimalFraction(devkit::FieldAt(devkit::TabFields(args), 1))));
}

bool CSTitan::CashOut(const std::string& args, std::string&, size_t) {
    return CashInOut(-std::fabs(devkit::DecimalFraction(devkit::FieldAt(devkit::TabFields(args), 1))));
}

bool CSTitan::OpenDrawer(const std::string&, std::string&, size_t) {
    return Step(CheckAnswer(Get(u"/cgi/proc/openbox")));
}

bool CSTitan::DrawerSum(const std::string&, std::string& answer, size_t) {
    std::map<int, double> sums;
    if (!Step(GetPayReport(sums))) return false;
    const auto it = sums.find(kDrawerForm);
    const double sum = it == sums.end() ? 0 : it->second;
    answer = PennyMoneyText(sum, penny);
    return true;
}

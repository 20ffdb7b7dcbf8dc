/*
 * Drives a Felix-FB fiscal printer as a cash register: it opens and closes the cashier, prints
 * receipts, runs X and Z reports, and serves text commands for the clock, the drawer and the cash
 * in it. Device work goes through Exchange of the CAtol link, whose result code Ok turns into
 * lastError; answer data is then cut from Answer() by byte position. Input is checked before the
 * printer is asked, so a bad number leaves it untouched. The printer works in modes: a receipt
 * needs the registration mode OpenCashier enters, while a report leaves the current mode and
 * enters it again afterwards. m_operatorPassword is kept for that return.
 */
#include "server/peripherals/felixfb/s_felixfb.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/devkit/command_fields.h"
#include "server/device/device_util.h"
#include "server/device/sql_manager.h"
#include "server/devkit/device_text.h"
#include "server/devkit/money.h"
#include "server/devkit/receipt_journal.h"
#include "server/devkit/serial_link.h"
#include "common/money.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kLineWidth = 20;
constexpr int64_t kMaxAmount = 9999999999LL;     // 5 BCD bytes
constexpr long long kMaxPassword = 99999999;     // 4 BCD bytes
constexpr long long kMaxByte = 99;               // one BCD byte of the clock
constexpr long long kFirstYear = 2000, kLastYear = 2099;  // the clock keeps two digits of the year
constexpr int kBadPassword = 140, kBadDate = 148, kBadTime = 149, kBadReportType = 163;
constexpr int kBadDocumentType = 106;   // "Неверный тип чека"
constexpr uint8_t kModeNone = 0, kModeRegistration = 1, kModeX = 2, kModeZ = 3, kModeZRunning = 7;
constexpr uint8_t kRegisterClock = 0x11, kRegisterFactory = 0x16, kRegisterCash = 0x0A;
constexpr uint8_t kDateToConfirm = 22;
constexpr uint8_t kPayCash = 1, kPayCredit = 2, kPayCheque = 3, kPayCard = 4;

// The access password goes as two BCD bytes: four digits.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    // A password setting that does not fit four digits yields a null pointer instead of a device.
    CRowSettings settings(row);
    const long long password = settings.Compsw(0, MaxOfDigits(4));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSFelixFB>(row.eqId, row.sectionId.c_str(), penny, row.mode, long(password));
}
CDeviceRegistrar g_registrar(CSFelixFB::kEqType, Make);

// Reads past the end give 0, so a short answer is read as mode 0 with no flags set, not out of
// bounds.
uint8_t At(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

std::string One(uint8_t code) { return std::string(1, char(code)); }

// Three clock fields as BCD bytes (day, month and the year's last two digits, or the time), a
// field left out 0; empty with the fields' fault kept when one does not fit.
std::string BcdFields(devkit::CCommandFields& f, bool date) {
    // The year is taken in full and checked against 2000 to 2099, then cut to two digits: 2024 %
    // 100 gives 24, sent as the byte 0x24. For the time the third field is at most 99, so the
    // remainder changes nothing.
    const auto [a, b, c] = date ? f.Clock(kMaxByte, kFirstYear, kLastYear) : f.Clock(kMaxByte, 0, kMaxByte);
    if (!f.Fits()) return {};
    return AtolBcd(uint64_t(a), 1) + AtolBcd(uint64_t(b), 1) + AtolBcd(uint64_t(c % 100), 1);
}

}  // namespace

// Matched by prefix in this order.
const devkit::ServiceCommand<CSFelixFB> CSFelixFB::kServiceCommands[] = {
    {"X_REPORT:", &CSFelixFB::XReport},       {"Z_REPORT:", &CSFelixFB::ZReport},
    {"GET_DATE:", &CSFelixFB::GetDate},       {"GET_TIME:", &CSFelixFB::GetTime},
    {"SET_DATE:", &CSFelixFB::SetDate},       {"SET_TIME:", &CSFelixFB::SetTime},
    {"CASH_IN:", &CSFelixFB::CashIn},         {"CASH_OUT:", &CSFelixFB::CashOut},
    {"OPEN_DRAWER:", &CSFelixFB::OpenDrawer}, {"SEND_TODISPLAY:", &CSFelixFB::ToDisplay},
    {"GET_DRAWERSUMMA:", &CSFelixFB::DrawerSumma},
};

// m_port is a member and is constructed after both bases, so the CAtol base may only bind the
// reference here and must not use the port yet.
CSFelixFB::CSFelixFB(int eqId, const char* sectionId, int penny, uint8_t eqMode, long accessPassword)
    : CFiscalPrinter("ФР \"Феликс-ФБ\"", m_port, eqId, sectionId, penny, eqMode), CAtol(m_port, accessPassword) {}

void CSFelixFB::OnError(const char* text) {
    if (text) LogPrint("Феликс-ФБ (%s)] %s", m_factoryNumber.c_str(), text);
}

// Codes above 0 are looked up in the link's table; zero and negative ones get the base class's
// text.
std::string CSFelixFB::GetErrorText() { return lastError > 0 ? ResultText(lastError) : ICashReg::GetErrorText(); }

// Success does not clear lastError, so an earlier failure would show through; this is why the
// entry points set it to 0 before their first step.
bool CSFelixFB::Ok(int result) {
    if (result != 0) lastError = result;
    return result == 0;
}

// Turns a sum into the 10 digits the printer takes, in hundredths when penny is set and in whole
// units otherwise. With penny, 12.50 becomes 1250 and goes as the bytes 00 00 00 12 50. Negative
// sums are refused, so a caller with a signed value must pass its size and send the sign
// separately. On failure bcd is left as it was.
bool CSFelixFB::Amount(double amount, std::string& bcd) {
    int64_t units = 0;
    // The device would read the leading digits of a longer number as a different sum.
    if (devkit::SumFits(amount, penny ? 2 : 0, 0, kMaxAmount, units) != devkit::Fit::Fits) {
        lastError = kAtolBadAmount;
        return false;
    }
    bcd = AtolBcd(uint64_t(units), 5);
    return true;
}

// Unreadable input and a readable number outside its range get different codes; the caller
// supplies the one for its own field. The result is false in both cases, so callers can return it
// directly.
bool CSFelixFB::Refuse(devkit::Fit fit, int outside) {
    lastError = fit == devkit::Fit::Malformed ? int(kErrFormat) : outside;
    return false;
}

// The 5 BCD bytes of a line: a sale's summa, a discount's size.
bool CSFelixFB::LineAmount(const TicketLineRecord& line, std::string& bcd) {
    // PrintTicket uses this to check the rows in advance and PrintTicketLine to build the command,
    // so both judge a row by the same rule. The discount loses its sign here, and other row types
    // leave bcd empty because they carry no amount.
    switch (line.operationType) {
    case devkit::kOperationSale: return Amount(line.summa, bcd);
    case devkit::kOperationDiscount: return Amount(std::fabs(line.summa), bcd);
    default: return true;
    }
}

// A failed read is shown only by flag staying 0 and info staying empty; lastError is not set from
// it.
void CSFelixFB::GetInfo(std::string& info, size_t size, int& flag) {
    lastError = 0;
    info.clear();
    flag = 0;
    if (!devkit::SerialUsable(m_port) || ReadRegister(kRegisterFactory) != 0) return;
    // The zero padding guarantees that bytes 2 to 5 exist, as substr throws when its start lies
    // past the end. Those four BCD bytes hold the eight digits of the number.
    const std::string a = Answer() + std::string(6, '\0');
    m_factoryNumber = Format("%08llu", (unsigned long long)AtolBcdValue(a.substr(2, 4))).substr(0, 8);
    info = size ? m_factoryNumber.substr(0, size - 1) : std::string();
    flag = 1;
}

int CSFelixFB::ReadRegister(uint8_t reg) {
    // The braces build a string of exactly four bytes; made from a C string it would end at the
    // first zero byte.
    return Exchange(std::string{char(kAtolReadRegister), char(reg), 0, 0});
}

// ---- cashier and modes --------------------------------------------------------------------------

bool CSFelixFB::OpenCashier(const std::string& password) {
    lastError = 0;
    if (password.empty()) return false;
    long long number = 0;
    // An empty password has already returned false with lastError still 0; from here on a refusal
    // carries a code.
    if (const devkit::Fit fit = devkit::PasswordFits(password, kMaxPassword, number); fit != devkit::Fit::Fits)
        return Refuse(fit, kBadPassword);
    // Whatever mode the printer is in must be left before the registration mode is entered. The
    // password is stored only after the printer accepts it, because Report uses it to come back.
    if (!CloseCashier()) return false;
    if (!Ok(EnterMode(kModeRegistration, long(number)))) return false;
    m_operatorPassword = number;
    return true;
}

// Leaves the submode or the mode and judges success by the state read afterwards, not by the
// result of the leave command. The state byte holds the mode in its low half and the submode in
// its high half: 0x23 is mode 3, submode 2.
bool CSFelixFB::Leave(bool submode) {
    Exchange(One(kAtolLeaveMode));
    if (Exchange(One(kAtolState)) == kAtolNoLink) {
        lastError = kAtolNoLink;
        return false;
    }
    const uint8_t state = At(Answer(), 1);
    if ((submode ? state >> 4 : state & 0x0F) != 0) {
        lastError = kAtolWrongMode;
        return false;
    }
    return true;
}

// Takes the printer back to mode 0, the submode first and then the mode, both decided from the one
// status read at the start. It clears m_operatorPassword, so a caller that wants to return to the
// old mode must copy the password beforehand.
bool CSFelixFB::CloseCashier() {
    if (!Ok(GetStatus())) return false;
    m_factoryNumber = factoryText;
    if (statusSubmode != 0 && !Leave(true)) return false;
    if (statusMode != kModeNone && !Leave(false)) return false;
    m_operatorPassword = 0;
    return true;
}

// ---- receipt ------------------------------------------------------------------------------------

bool CSFelixFB::RefuseDocumentType() { return Refuse(devkit::Fit::Outside, kBadDocumentType); }

bool CSFelixFB::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                            double credit, double card, int& number, std::string& date, std::string& time) {
    lastError = 0;
    // Every payment and every row's sum is held against its 5 BCD bytes before the printer is asked.
    const std::pair<uint8_t, double> payments[] = {
        {kPayCard, card}, {kPayCredit, credit}, {kPayCheque, cheque}, {kPayCash, cash}};
    std::string bcd[4];
    for (size_t i = 0; i < 4; ++i)
        if (!Amount(payments[i].second, bcd[i])) return false;
    if (!m_receipt.ReadRows(password, documentType)) return false;
    // The encoded amounts are thrown away; this pass only makes sure that a row too large for its
    // field is found before part of a receipt is on paper.
    for (const TicketLineRecord& line : m_receipt.Rows()) {
        std::string lineBcd;
        if (!LineAmount(line, lineBcd)) return false;
    }
    // Failures between here and the first printed row drop the ticket; from PrintRows up to the
    // closing command they go through CancelTicket, which also cancels on the printer.
    m_receipt.Begin();
    if (!Ok(GetStatus())) {
        m_receipt.DropTicket();
        return false;
    }
    m_factoryNumber = factoryText;
    // The mode is not entered here: OpenCashier must have been called before, otherwise the
    // receipt is refused.
    if (statusMode != kModeRegistration) {
        lastError = kAtolWrongMode;
        m_receipt.DropTicket();
        return false;
    }
    if (receiptState != 0) {
        // A receipt left open by an earlier failure goes first, with its rows.
        if (!Ok(Exchange(One(kAtolCancel)))) {
            m_receipt.DropTicket();
            return false;
        }
        m_receipt.TakeBackRows();
    }
    NotifyLinked(devkit::kNoticeReceiptOpen, nullptr);
    if (!m_receipt.PrintRows()) return CancelTicket();
    for (size_t i = 0; i < 4; ++i) {
        // Payments of zero are not sent.
        if (!(payments[i].second > 0)) continue;
        if (!Ok(CheckThenExecute(kAtolPayment, One(payments[i].first) + bcd[i]))) return CancelTicket();
    }
    // The payments have already been sent one by one, so the closing command carries a zero
    // amount.
    if (!Ok(CheckThenExecute(kAtolCloseReceipt, One(kPayCash) + AtolBcd(0, 5)))) return CancelTicket();
    if (!Ok(GetStatus())) return false;
    m_factoryNumber = factoryText;
    date = dateText;
    time = timeText;
    // The printer counts the next receipt already.
    number = receiptNumber - 1;
    m_receipt.StorePayments(cheque, credit, card, documentType);
    const SysTime hDate = ParseDateTime((date + time).c_str(), "YYYYMMDDhhmm");
    m_receipt.Close(hDate, Format("%d", number), cashier, documentType != 0 ? 1 : 0, m_factoryNumber);
    m_receipt.DropTicket();
    return true;
}

// The results of the cancel command are not put into lastError, so the error of the step that
// failed is what the caller sees. It returns false so that a failing step can end with it.
bool CSFelixFB::CancelTicket() {
    Exchange(One(kAtolCancel));
    NotifyLinked(devkit::kNoticeReceiptCancelled, nullptr);
    m_receipt.Rollback();
    return false;
}

// Prints one row and, for sales and discounts, stores it once the printer has accepted it. Text
// rows return earlier and are not stored.
bool CSFelixFB::PrintTicketLine(const TicketLineRecord& line) {
    if (!line.connection) return false;
    const bool sale = line.ticketType == 0;
    switch (line.operationType) {
    case 0:
        for (const std::string& piece : devkit::TextPieces(line.pluName, kLineWidth))
            if (!Ok(PrintText(piece))) return false;
        return true;
    case devkit::kOperationSale: {
        m_receipt.Add(line.summa);
        // At most 40 bytes of the name are printed with a sale, while a text row is printed in
        // full.
        const std::string name = line.pluName.substr(0, 2 * kLineWidth);
        for (const std::string& piece : devkit::TextPieces(name, kLineWidth))
            if (!Ok(PrintText(piece))) return false;
        // The quantity and price reach the paper only as this text line, right-aligned and cut to
        // 20 characters: a text of 13 gets 7 spaces in front. A quantity of 1 needs no such line.
        if (line.q != 1) {
            const std::string text = Format("%.3f X %s", line.q, PennyMoneyText(line.price, penny).c_str());
            if (!Ok(PrintText(Format("%20.20s", text.c_str())))) return false;
        }
        std::string price;
        if (!LineAmount(line, price)) return false;
        // The amount is the row's total, not its unit price, and the second number is the same
        // whatever line.q is. Putting line.q there as well would count the quantity twice.
        std::string rest = price + AtolBcd(1000, 5);
        // Only the sale command carries the department byte; a return ends after the two numbers.
        if (sale) rest.push_back(char(line.department));
        if (!Ok(CheckThenExecute(sale ? kAtolSale : kAtolReturn, rest))) return false;
        break;
    }
    case devkit::kOperationDiscount: {
        m_receipt.Add(line.summa);
        std::string amount;
        if (!LineAmount(line, amount)) return false;
        // The third byte restores the sign that LineAmount removed: 1 for a summa above zero,
        // otherwise 0. With penny, -5.00 goes as 0 followed by 500 in BCD.
        const std::string rest = std::string{1, 1, char(line.summa > 0 ? 1 : 0)} + amount;
        if (!Ok(CheckThenExecute(kAtolDiscount, rest))) return false;
        break;
    }
    default: return true;
    }
    return m_receipt.StoreLine(line, sale ? 1 : -1);
}

// ---- reports ------------------------------------------------------------------------------------

bool CSFelixFB::Report(bool z, long password, uint8_t type) {
    // CloseCashier sets m_operatorPassword to 0, so the password and, below, the mode are saved
    // before it runs.
    const long keptPassword = m_operatorPassword;
    if (Exchange(One(kAtolState)) == kAtolNoLink) {
        lastError = kAtolNoLink;
        return false;
    }
    const uint8_t keptMode = At(Answer(), 1) & 0x0F;
    if (!CloseCashier()) return false;
    const int entered = EnterMode(z ? kModeZ : kModeX, password);
    if (entered != 0) {
        CloseCashier();
        if (keptMode != kModeNone) EnterMode(keptMode, keptPassword);
        m_operatorPassword = keptPassword;
        // Set last, because the steps that restore the old mode can overwrite lastError with codes
        // of their own.
        lastError = entered;
        return false;
    }
    int report = Exchange(z ? One(kAtolZReport) : std::string{char(kAtolXReport), char(type)});
    if (report == 0) report = PollReport(z);
    // From here lastError collects only the outcome of returning to the old mode. If the report
    // itself failed, its code replaces that one below; a good report still returns false when the
    // old mode could not be entered again.
    lastError = 0;
    CloseCashier();
    if (keptMode != kModeNone) lastError = EnterMode(keptMode, keptPassword);
    m_operatorPassword = keptPassword;
    if (report == 0) return lastError == 0;
    lastError = report;
    return false;
}

// Polls the state until the report has ended, and judges it by the last state's flags.
int CSFelixFB::PollReport(bool z) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kAtolReportWait, 120000ms);
    const long missLimit = Limit("felixfb.poll_misses", 21);
    // Misses add up over the whole poll and are not cleared by a good answer, except once, when a
    // Z report is first seen in mode 7. With the default limit the 21st miss gives up.
    long misses = 0;
    bool running = false;  // Z: the printer reported mode 7
    for (;;) {
        // A report that never ends is broken off, as the printer does with one it cannot finish.
        if (std::chrono::steady_clock::now() >= deadline) return kAtolReportBroken;
        std::this_thread::sleep_for(Timeout(kAtolPollPause, 500ms));
        if (Exchange(One(kAtolState)) == kAtolNoLink) {
            if (++misses >= missLimit) return kAtolNoLink;
            continue;
        }
        const std::string a = Answer();
        const uint8_t mode = At(a, 1) & 0x0F, submode = At(a, 1) >> 4, flags = At(a, 2);
        // An X report is still running at state 0x22 and has ended at 0x02; any other state means
        // it broke off. A Z report runs through 0x23 and 0x17, and any other state counts as its
        // end, to be judged by the flags.
        if (!z) {
            if (mode == kModeX && submode == 2) continue;
            if (mode != kModeX || submode != 0) return kAtolReportBroken;
        } else {
            if (mode == kModeZ && submode == 2) continue;
            if (mode == kModeZRunning && submode == 1) {
                if (!running) misses = 0;
                running = true;
                continue;
            }
        }
        // The lowest set bit decides: flags of 6 have bits 1 and 2 set and give 104, not 105.
        if (flags & 1) return kAtolNoPaperReport;
        if (flags & 2) return 104;
        if (flags & 4) return 105;
        return 0;
    }
}

// ---- service ------------------------------------------------------------------------------------

bool CSFelixFB::StartService() {
    lastError = 0;
    if (!Ok(GetStatus())) return false;
    m_factoryNumber = factoryText;
    return true;
}

// Each sub-command reads its numbers and holds them against their fields before StartService
// asks the printer anything.

// X reports of types 0 to 4, the Z report of type 0 (or left out); other types are not supported.
bool CSFelixFB::ReportCommand(const std::string& args, std::string& answer, size_t size, bool z) {
    devkit::CCommandFields f(args);
    // The range is left fully open so that an unsupported type is not refused here but reaches the
    // base class below; a type left out becomes 0.
    const long long type = f.Whole(1, LLONG_MIN, LLONG_MAX, 0);
    if (!f.Fits()) return Refuse(f.Fault(), kBadReportType);
    const long long password = f.Password(0, kMaxPassword);
    if (!f.Fits()) return Refuse(f.Fault(), kBadPassword);
    if (!StartService()) return false;
    if (z ? type != 0 : type < 0 || type > 4)
        return ICashReg::Service((z ? "Z_REPORT:" : "X_REPORT:") + args, answer, size);
    // The printer counts X report types from 1, so types 0 to 4 go out as 1 to 5.
    return Report(z, long(password), z ? 0 : uint8_t(type + 1));
}

bool CSFelixFB::XReport(const std::string& args, std::string& answer, size_t size) {
    return ReportCommand(args, answer, size, false);
}

bool CSFelixFB::ZReport(const std::string& args, std::string& answer, size_t size) {
    return ReportCommand(args, answer, size, true);
}

bool CSFelixFB::GetDate(const std::string&, std::string& answer, size_t) {
    if (!StartService() || !Ok(ReadRegister(kRegisterClock))) return false;
    const std::string a = Answer();
    // Day, month and year are the BCD bytes 2, 3 and 4 of the answer: 15 03 24 becomes 15.03.2024.
    // Limiting the start to the answer's size keeps substr from throwing on a short one.
    const unsigned day = unsigned(AtolBcdValue(a.substr(std::min<size_t>(2, a.size()), 1)));
    const unsigned month = unsigned(AtolBcdValue(a.substr(std::min<size_t>(3, a.size()), 1)));
    const unsigned year = unsigned(AtolBcdValue(a.substr(std::min<size_t>(4, a.size()), 1)));
    answer = Format("%02u.%02u.20%02u", day, month, year);
    return true;
}

bool CSFelixFB::GetTime(const std::string&, std::string& answer, size_t) {
    if (!StartService() || !Ok(ReadRegister(kRegisterClock))) return false;
    std::string a = Answer();
    a.resize(std::max<size_t>(a.size(), 8), '\0');
    // The six-digit format brings back the leading zero lost in the number: bytes 09 05 07 read as
    // 90507, then 090507, and give 09:05:07.
    const std::string hms = Format("%06llu", (unsigned long long)AtolBcdValue(a.substr(5, 3)));
    answer = hms.substr(0, 2) + ":" + hms.substr(2, 2) + ":" + hms.substr(4, 2);
    return true;
}

bool CSFelixFB::SetDate(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const std::string command = One(kAtolSetDate) + BcdFields(f, true);
    if (!f.Fits()) return Refuse(f.Fault(), kBadDate);
    if (!StartService()) return false;
    int r = Exchange(command);
    // On this code the printer wants the same date sent once more; a second such answer is
    // reported as an error.
    if (r == kDateToConfirm) r = Exchange(command);
    return Ok(r);
}

bool CSFelixFB::SetTime(const std::string& args, std::string&, size_t) {
    devkit::CCommandFields f(args);
    const std::string command = One(kAtolSetTime) + BcdFields(f, false);
    if (!f.Fits()) return Refuse(f.Fault(), kBadTime);
    return StartService() && Ok(Exchange(command));
}

// The amount's sign says the way the cash goes (a negative CASH_IN takes cash out); its size
// goes into the 5 BCD bytes.
bool CSFelixFB::CashInOut(const std::string& args, int sign) {
    devkit::CCommandFields f(args);
    // The limits are symmetric, so changing the sign cannot overflow. CASH_OUT with 100 gives a
    // negative value and takes cash out; with -100 it gives a positive one and puts cash in.
    const int64_t units = f.Units(1, penny ? 2 : 0, -kMaxAmount, kMaxAmount) * sign;
    if (!f.Fits()) return Refuse(f.Fault(), kAtolBadAmount);
    if (!StartService()) return false;
    return Ok(CheckThenExecute(units < 0 ? kAtolCashOut : kAtolCashIn, AtolBcd(uint64_t(std::llabs(units)), 5)));
}

bool CSFelixFB::CashIn(const std::string& args, std::string&, size_t) { return CashInOut(args, 1); }

bool CSFelixFB::CashOut(const std::string& args, std::string&, size_t) { return CashInOut(args, -1); }

bool CSFelixFB::OpenDrawer(const std::string&, std::string&, size_t) {
    return StartService() && Ok(Exchange(One(kAtolCashDrawer)));
}

bool CSFelixFB::ToDisplay(const std::string& args, std::string&, size_t) {
    if (!StartService()) return false;
    const std::string text = args.substr(0, std::min<size_t>(args.size(), 254));
    // An empty text succeeds without a display command, but only after StartService has reached
    // the printer.
    if (text.empty()) return true;
    return Ok(Exchange(One(kAtolDisplay) + devkit::PrintableText(text)));
}

bool CSFelixFB::DrawerSumma(const std::string&, std::string& answer, size_t) {
    if (!StartService() || !Ok(ReadRegister(kRegisterCash))) return false;
    std::string a = Answer();
    // Seven BCD bytes are read from position 2, so the answer is padded to nine. With penny, a
    // value of 12550 is returned as 125.50.
    a.resize(std::max<size_t>(a.size(), 9), '\0');
    const auto value = (long long)AtolBcdValue(a.substr(2, 7));
    answer = penny ? Format("%.2f", double(value) / 100) : Format("%lld", value);
    return true;
}

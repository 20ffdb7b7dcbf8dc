/*
 * Presents a payment terminal as a cash-register device: an operation becomes a three-letter
 * command with a receipt number, goes out over the link, and the answer is judged. Payment takes
 * the number from NextErn, sends through Ask, turns away another request's answer with Fits and
 * reads the verdict with CheckTRPosAnswer. Sales whose end is unknown leave their number in a
 * process-wide map under its own lock, and NextErn counts past it until a close of day erases it.
 * Failures leave a code in lastError, which GetErrorText turns into text.
 */
#include "server/external/trpos/s_trpos.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "server/control/device_factory.h"
#include "server/device/sql_manager.h"
#include "server/devkit/command_number.h"
#include "server/devkit/payment_terminal.h"

namespace {

// The answer time is read from the settings before Fits is asked about them; a row that does not
// pass gives null and no device is made.
std::shared_ptr<ICashReg> Make(const EquipmentRecord& row, int penny) {
    CRowSettings settings(row);
    const auto seconds = int(settings.Compsw(0, devkit::kMaxAnswerSeconds));
    if (!settings.Fits()) return nullptr;
    return std::make_shared<CSTRPos>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.netNumber, seconds);
}
CDeviceRegistrar g_registrar(CSTRPos::kEqType, Make);

constexpr unsigned kFlagCloseDay = 2;
// BuildTRPosRequest leaves out a zero flag, so a service request differs from a close of day by
// having no flag item at all.
constexpr unsigned kFlagService = 0;

// The unsettled ERN of each terminal: address and port (network order) and terminal number.
using TerminalKey = std::tuple<uint32_t, uint16_t, unsigned>;
// Held only for a lookup or a change of the map, never across an exchange, so one terminal's slow
// answer does not hold up the others.
std::mutex g_unsettledLock;
std::map<TerminalKey, uint64_t> g_unsettled;

TerminalKey KeyOf(const CTRPos& link) {
    const sockaddr_in peer = link.TcpPeer();
    return {peer.sin_addr.s_addr, peer.sin_port, link.terminal};
}

}  // namespace

CSTRPos::CSTRPos(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t netNumber, int timeoutSeconds)
    : ICashReg(eqId, sectionId, penny, mode), m_link(netNumber, timeoutSeconds) {}

CSTRPos::~CSTRPos() = default;

std::string CSTRPos::GetName() { return "ПТ \"TR-POS32\""; }

std::string CSTRPos::GetErrorText() {
    switch (lastError) {
    case kTRPosBadLength: return "Неверная длина параметра";
    case kTRPosBadValue: return "Недопустимое значение параметра";
    case kTRPosLinkError: return "Ошибка связи с TR-POS";
    case kTRPosNoMemory: return "Ошибка выделения памяти";
    case kTRPosTimeout: return "Тайм-аут";
    case kTRPosBadTagLength: return "Неверная длина тега";
    case kTRPosWrongTerminal: return "Несовпадение номера терминала";
    case kTRPosNotSupported: return "Операция не поддерживается";
    case kTerminalError: return m_answerText;
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSTRPos::GetInfo(std::string& info, size_t size, int& flag) {
    // size counts a closing zero byte: 5 gives "TR-P", and 0 gives an empty text instead of
    // wrapping round.
    info = std::string("TR-POS32").substr(0, size ? size - 1 : 0);
    flag = m_link.Ping() ? 1 : 0;
}

bool CSTRPos::Service(const std::string& command, std::string& answer, size_t answerSize) {
    return devkit::RunTerminalService(*this, command, answer, answerSize, kTRPosNotSupported);
}

// Takes the larger of two candidates, one past the newest history row and one past the highest
// unsettled number. With a last row of "41" and 43 unsettled the result is 44; with no database or
// row and nothing unsettled it is 1.
uint64_t CSTRPos::NextErn() {
    uint64_t next = 1;
    HistoryRecord last;
    // A number marked after a closed day ('Z' first) starts the count again.
    if (sql && sql->IsConnected() && sql->GetLastHistoryRow(eqId, &last) && !last.ticketNumber.empty() &&
        std::isdigit(uint8_t(last.ticketNumber[0])))
        next = std::strtoull(last.ticketNumber.c_str(), nullptr, 10) + 1;
    // There is no cap here: past kTRPosMaxErn, BuildTRPosRequest refuses the number with
    // kTRPosBadValue.
    return std::max(next, UnsettledErn() + 1);
}

uint64_t CSTRPos::UnsettledErn() const {
    std::lock_guard lock(g_unsettledLock);
    const auto it = g_unsettled.find(KeyOf(m_link));
    return it == g_unsettled.end() ? 0 : it->second;
}

void CSTRPos::MarkUnsettled(uint64_t ern) {
    std::lock_guard lock(g_unsettledLock);
    // A missing entry starts as 0, so the first number is stored as it is. The max keeps the mark
    // from moving back when a lower number follows.
    uint64_t& unsettled = g_unsettled[KeyOf(m_link)];
    unsettled = std::max(unsettled, ern);
}

void CSTRPos::ForgetUnsettled() {
    std::lock_guard lock(g_unsettledLock);
    g_unsettled.erase(KeyOf(m_link));
}

bool CSTRPos::Ask(const std::string& command, uint64_t ern, unsigned flag, uint64_t amount, TRPosAnswer& answer) {
    int error = kTRPosOk;
    const std::string request = BuildTRPosRequest(command, m_link.terminal, ern, flag, amount, error);
    if (error == kTRPosOk) error = m_link.Exchange(request, answer);
    // Written on success too, so kTRPosOk (0) clears an earlier error.
    lastError = error;
    return error == kTRPosOk;
}

bool CSTRPos::Fits(const TRPosAnswer& answer, uint64_t ern, uint64_t amount) {
    if (TRPosAnswerFits(answer, ern, amount)) return true;
    // Another request's answer approves nothing here, whatever it says.
    lastError = kTerminalError;
    m_answerText = kTRPosUnknownAnswer;
    return false;
}

// text works both ways: for a cancel it may bring the ERN to cancel, and after success it holds
// the ERN that was sent. resultCode, copies and slip may be null.
bool CSTRPos::Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                      int* copies, std::string* slip) {
    lastError = 0;
    if (resultCode) *resultCode = 0;
    if (copies) *copies = 0;
    // A cancel with an empty text keeps this new number; one with a code replaces it below.
    uint64_t ern = NextErn();
    std::string command;
    unsigned flag = 0;
    bool money = true;
    switch (operation) {
    case devkit::kPaySale: command = "PUR"; break;
    case devkit::kPayCloseDay: command = "SRV", flag = kFlagCloseDay, money = false; break;
    case devkit::kPayCancel:
    case devkit::kPayCancelByCode:
        command = "VOI";
        // The code to cancel is the ERN to send: a number, whole, or nothing is sent ("7x" would
        // cancel operation 7, "abc" operation 0).
        if (!text.empty()) {
            constexpr devkit::NumberField kErnField{0, (long long)kTRPosMaxErn};
            long long code = 0;
            if (!devkit::CommandNumber(*this, text, kErnField, kTRPosBadValue, code)) return false;
            ern = uint64_t(code);
        }
        break;
    case devkit::kPayService: command = "SRV", flag = kFlagService, money = false; break;
    default: lastError = kTRPosNotSupported; return false;
    }
    // Stays 0 for a close of day and the service operation: no amount item is sent, and Fits then
    // ignores an amount in the answer.
    int64_t units = 0;
    // A negative amount has no twelve-digit form, a wider one no place.
    if (money && !devkit::MinorUnitsIn(amount, penny, int64_t(kTRPosMaxAmount), units)) {
        lastError = kTRPosBadValue;
        return false;
    }
    // A sale's number is this device's own, and the terminal's journal keeps the sale under it.
    const bool sale = operation == devkit::kPaySale;
    TRPosAnswer answer;
    if (!Ask(command, ern, flag, uint64_t(units), answer) || !Fits(answer, ern, uint64_t(units))) {
        // Sent, but no answer to it was read.
        if (sale && m_link.RequestSent()) MarkUnsettled(ern);
        return false;
    }
    bool timedOut = false;
    std::string message;
    bool approved = CheckTRPosAnswer(answer, timedOut, message);
    if (!approved && timedOut) {
        // The terminal lost its host's answer: its journal knows how the operation ended.
        if (!Ask("JRN", ern, 0, 0, answer) || !Fits(answer, ern, uint64_t(units))) {
            if (sale) MarkUnsettled(ern);
            return false;
        }
        approved = CheckTRPosAnswer(answer, timedOut, message);
    }
    if (!approved) {
        // The two characters are packed with the first in the high byte: "51" gives 53 * 256 + 49
        // = 13617.
        if (resultCode && answer.code.size() == 2)
            *resultCode = int(uint8_t(answer.code[0])) * 256 + uint8_t(answer.code[1]);
        lastError = kTerminalError;
        m_answerText = message;
        return false;
    }
    if (operation == devkit::kPaySale || operation == devkit::kPayCancel || operation == devkit::kPayCancelByCode) {
        // The answer has only day and month, hour and minute, so the year stays the local clock's.
        SysTime when = LocalNow();
        if (answer.hasDate) when.day = uint16_t(answer.day), when.month = uint16_t(answer.month);
        if (answer.hasTime) when.hour = uint16_t(answer.hour), when.minute = uint16_t(answer.minute);
        when.second = 0;
        when.milliseconds = 0;
        // A failed write does not turn an approved payment into a failure; for a sale the number
        // is marked, since NextErn cannot learn it from the history.
        if (!devkit::WritePaymentHistory(*this, operation, amount, std::to_string(ern),
                                         std::to_string(m_link.terminal), when) &&
            sale)
            MarkUnsettled(ern);
    } else if (operation == devkit::kPayCloseDay) {
        devkit::MarkClosedDay(*this);
        // The terminal's day and its journal are closed: the numbers start again.
        ForgetUnsettled();
    }
    if (answer.hasSlip) {
        if (copies) *copies = 1;
        if (slip) *slip = answer.slip;
    }
    // textSize counts a closing zero byte, so ERN 12345 with a textSize of 5 comes back as "1234".
    text = textSize ? std::to_string(ern).substr(0, textSize - 1) : std::string();
    return true;
}

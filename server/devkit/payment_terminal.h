#pragma once
// What every payment terminal (equipment mode 6) agrees on, and how the devices around it reach
// it.
//
// ICashReg::Payment(operation, amount, text, textSize, resultCode, copies, slip):
// - operation: a PaymentOperation; amount in currency units (a terminal that counts minor units
//   converts with MinorUnits, its currency is CurrencyText/CurrencyNumber).
// - text: in, the code of the operation to cancel or refund; out on success, the new
//   operation's code where the terminal has one, at most textSize - 1 characters. Registers
//   pass 21 bytes, the "RavlT:" service 41.
// - resultCode (may be null): 0 after success; after a refusal the terminal's own answer code;
//   0 (or as the caller set it) when the terminal could not be reached.
// - copies (may be null, the caller sets 0): non-zero after success when a slip is to be printed.
// - slip (may be null): the terminal may store the slip text to print (after a success; a
//   component terminal also after a refusal when its component gives one); untouched when the
//   terminal gives none.
// - false on failure, with lastError set so that GetErrorText gives the message. An operation
//   the terminal does not carry out fails with its own not-supported error, result code 0.
//
// A successful sale, cancel or refund writes one history row (WritePaymentHistory) after the
// terminal's success and before Payment returns; a failed write does not change the result. A
// closed day marks the terminal's rows with 'Z' where the terminal does so (MarkClosedDay).
// Refused or failed operations leave the history untouched.
//
// Payment runs on the caller's thread: a control command for "RavlT:", or a register's own
// thread through AskLinkedTerminal. Either holds the terminal in the equipment table for the
// whole operation, so one exchange at a time reaches its line and an answer meets the request
// it belongs to; terminals take no lock of their own around it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/sql/sys_time.h"

class ICashReg;

namespace devkit {

enum PaymentOperation : int {
    kPaySale = 0,
    kPayCloseDay = 1,
    kPayCancel = 2,
    kPayCancelByCode = 3,   // the same as kPayCancel
    kPayService = 4,        // the terminal's own menu or balance
    kPayRefund = 5,
    kPayDayReport = 6,
    kPayFullDayReport = 7,
};

// The SERVICE sub-command that runs one terminal operation.
constexpr char kTerminalServicePrefix[] = "RavlT:";
constexpr size_t kTerminalServiceTextSize = 41;
// The text buffer registers hand to Payment.
constexpr size_t kRegisterPaymentTextSize = 21;
// The longest answer time in seconds a terminal row may set (compsw of TR-POS32 and Lanecom): the
// wait for the answer, (T + 10) x 1000 ms, stays within a 32-bit count of milliseconds.
constexpr long long kMaxAnswerSeconds = INT32_MAX / 1000 - 10;

// The amount in the units a terminal counts: × 100 under the penny flag, rounded to the nearest
// integer with halves away from zero.
int64_t MinorUnits(double amount, int penny);
// The same when it fits the terminal's amount field [0, hi]; false for an amount that does not
// (not finite, too wide, or negative): it is refused, never clamped into the field. No terminal
// takes a negative amount: a cancel or refund gives its amount as it stands, its operation says
// which way the money goes.
bool MinorUnitsIn(double amount, int penny, int64_t hi, int64_t& units);
// "BYN" (933) under the penny flag, "BYR" (974) without.
const char* CurrencyText(int penny);
int CurrencyNumber(int penny);

// True for the operations that cancel or give back an earlier payment.
bool IsReversal(int operation);

// The history row of one successful sale, cancel or refund: operation type 4, payment type 3,
// the amount (negated for a cancel or refund), ticket and factory numbers cut to 10 characters.
// date: the operation's time; zero takes the local time now.
bool WritePaymentHistory(ICashReg& terminal, int operation, double amount, const std::string& ticketNumber,
                         const std::string& factoryNumber, const SysTime& date = SysTime{});
// After a closed day: 'Z' in front of the ticket numbers of the terminal's unmarked rows.
bool MarkClosedDay(ICashReg& terminal);

// The terminal's Service for "RavlT:<n>\t<amount>\t<text>": n 0 to 3 runs sale, cancel, close of
// day or service operation through the terminal's own Payment; n above 3 (or below 0) sets
// notSupported and fails without reaching the terminal. Any other command succeeds with an
// empty answer. The answer is the operation's text, at most answerSize - 1 characters.
bool RunTerminalService(ICashReg& terminal, const std::string& command, std::string& answer, size_t answerSize,
                        int notSupported);

// What a register shows when its terminal is held by another exchange (a "RavlT:" command,
// another register's payment).
constexpr char kTerminalBusyText[] = "БТ занят";

// What a register gets back from its linked terminal.
struct CardPayment {
    bool found = false;      // a working device of mode 6 with the register's paymTermId
    bool busy = false;       // found, but another exchange held it: not asked; error says so
    bool ok = false;
    int resultCode = 0;
    int copies = 0;
    std::string text;        // the new operation's code on success
    std::string slip;
    std::string error;       // the terminal's error text after a failure
};

// One operation of a terminal that the caller holds (or owns: a register's payment-service
// object): found when its mode is 6; `ready` and `text` as for AskLinkedTerminal.
CardPayment AskTerminal(ICashReg& terminal, int operation, double amount, const std::string& text,
                        const std::function<bool()>& ready = nullptr);
// A register asks the terminal named by its paymTermId (a working device of mode 6 in the
// equipment table) for one operation, on the register's own thread, holding the terminal in the
// table for the whole of it (a short hold is waited for; a terminal that a command or another
// register holds is not asked: busy). `text` carries the code of the operation to cancel or
// refund. `ready`, when given, runs once the terminal is held, before it is asked; false from it
// ends the payment without asking (ok false, no error).
CardPayment AskLinkedTerminal(const ICashReg& reg, int operation, double amount, const std::string& text = "",
                              const std::function<bool()>& ready = nullptr);

}  // namespace devkit

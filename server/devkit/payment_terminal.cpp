#include "server/devkit/payment_terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/strict_number.h"
#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "server/devkit/money.h"

namespace devkit {

namespace {

constexpr uint8_t kHistoryPayment = 4;
constexpr uint8_t kPaymentCard = 3;
constexpr size_t kNumberWidth = 10;
constexpr size_t kServiceTextChars = kTerminalServiceTextSize - 1;

// The service index of "RavlT:" and the operation it runs.
constexpr int kServiceOperations[] = {kPaySale, kPayCancelByCode, kPayCloseDay, kPayService};

std::vector<std::string> SplitTabs(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = text.find('\t', start);
        fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace

int64_t MinorUnits(double amount, int penny) { return devkit::MoneyToUnits(amount, penny == 1); }

bool MinorUnitsIn(double amount, int penny, int64_t hi, int64_t& units) {
    return UnitsInField(amount, penny == 1 ? 2 : 0, 0, hi, units);
}

const char* CurrencyText(int penny) { return penny == 1 ? "BYN" : "BYR"; }

int CurrencyNumber(int penny) { return penny == 1 ? 933 : 974; }

bool IsReversal(int operation) {
    return operation == kPayCancel || operation == kPayCancelByCode || operation == kPayRefund;
}

bool WritePaymentHistory(ICashReg& terminal, int operation, double amount, const std::string& ticketNumber,
                         const std::string& factoryNumber, const SysTime& date) {
    CSqlManager* sql = terminal.sql.get();
    if (!sql || !sql->IsConnected()) return false;
    HistoryRecord row;
    row.hDate = date.IsZero() ? LocalNow() : date;
    row.operationType = kHistoryPayment;
    row.paymentType = kPaymentCard;
    row.summa = IsReversal(operation) ? -amount : amount;
    row.ticketNumber = ticketNumber.substr(0, kNumberWidth);
    row.factoryNumber = factoryNumber.substr(0, kNumberWidth);
    // No notice: the linked video terminal is not told of the terminal's own rows.
    return sql->InsertHistory(&terminal, 0, &row);
}

bool MarkClosedDay(ICashReg& terminal) {
    CSqlManager* sql = terminal.sql.get();
    return sql && sql->IsConnected() && sql->MarkZReport(terminal.eqId);
}

bool RunTerminalService(ICashReg& terminal, const std::string& command, std::string& answer, size_t answerSize,
                        int notSupported) {
    answer.clear();
    const size_t prefix = std::strlen(kTerminalServicePrefix);
    if (command.compare(0, prefix, kTerminalServicePrefix) != 0) return true;

    const std::string args = command.substr(prefix);
    std::vector<std::string> fields = SplitTabs(args);
    const bool hasIndex = !args.empty();
    long long index = 0;
    double amount = 0;
    // A field that is there must be a number: read leniently, "x" would run a sale and "1e0" a
    // cancel. Only a field left out takes its default (no fields at all: a sale of 0).
    bool overflow = false;
    if ((hasIndex && !ReadWhole(fields[0], index, overflow)) || (fields.size() > 1 && !ReadSum(fields[1], amount))) {
        terminal.lastError = kErrFormat;
        return false;
    }
    std::string text = fields.size() > 2 ? fields[2].substr(0, kServiceTextChars) : std::string();
    // A negative index names no operation either: refuse it like one above the table.
    if (overflow || index < 0 || index > 3) {
        terminal.lastError = notSupported;
        return false;
    }
    int resultCode = 0;
    if (!terminal.Payment(kServiceOperations[index], amount, text, kTerminalServiceTextSize, &resultCode, nullptr,
                          nullptr))
        return false;
    // The answer is a text: a terminal's code may hold raw bytes, a zero ends it.
    text.resize(std::min(text.find('\0'), text.size()));
    answer = answerSize ? text.substr(0, answerSize - 1) : std::string();
    return true;
}

CardPayment AskTerminal(ICashReg& terminal, int operation, double amount, const std::string& text,
                        const std::function<bool()>& ready) {
    CardPayment out;
    if (terminal.mode != kModePaymentTerminal) return out;
    out.found = true;
    if (ready && !ready()) return out;
    out.text = text.substr(0, kRegisterPaymentTextSize - 1);
    out.ok = terminal.Payment(operation, amount, out.text, kRegisterPaymentTextSize, &out.resultCode, &out.copies,
                              &out.slip);
    if (!out.ok) {
        out.error = terminal.GetErrorText();
        out.copies = 0;
        out.slip.clear();
    }
    return out;
}

CardPayment AskLinkedTerminal(const ICashReg& reg, int operation, double amount, const std::string& text,
                              const std::function<bool()>& ready) {
    CardPayment out;
    if (reg.paymTermId == 0) return out;
    const LinkedHold hold = WorkOnLinkedDevice(
        reg.paymTermId, [&](ICashReg& terminal) { out = AskTerminal(terminal, operation, amount, text, ready); });
    // The mode is set when the device is made: it may be read while another holds the device.
    if (!hold.ran && hold.device && hold.device->mode == kModePaymentTerminal) {
        out.found = out.busy = true;
        out.error = kTerminalBusyText;
    }
    return out;
}

}  // namespace devkit

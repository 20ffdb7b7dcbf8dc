/*
 * Takes card payments through a Yarus P2100 terminal and passes on the slips it sends. Payment
 * looks up the operation in kWire, converts the amount and runs Exchange; slips that reach
 * OnMessage meanwhile are added to the caller's string through m_pendingSlip. When no string is
 * pending, PrintOnRegister finds the cash register tied to this terminal and prints the slip
 * there. m_slipLock guards the pending pointer and m_slipCollected, which Payment and OnMessage
 * share.
 */
#include "server/external/yarus_p2100/s_yarus_p2100.h"

#include <limits>

#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "platform/icmp.h"
#include "server/control/device_factory.h"
#include "server/control/eq_enum.h"
#include "server/devkit/payment_terminal.h"
#include "server/transport/serial.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kCopiedData = 12;
constexpr size_t kPrintLineChars = 60;
constexpr int kFeedLines = 10;
// A set of single characters, not a two-character code: OnMessage drops a message that starts with
// '0' or with '6'.
constexpr char kIgnoredKinds[] = "06";

// The row's baudRate is handed over as the listener's port and its netNumber as the printer width.
CDeviceRegistrar g_registrar(CSYarusP2100::kEqType, [](const EquipmentRecord& row, int penny) {
    return std::make_shared<CSYarusP2100>(row.eqId, row.sectionId.c_str(), penny, row.mode, EqAddressText(row),
                                          row.baudRate, row.netNumber);
});

struct OperationWire {
    uint8_t code;
    bool money;       // amount and currency go with it
    bool returnsData; // the answer's data goes to the caller
};

// By payment operation 0 to 5.
constexpr OperationWire kWire[] = {
    {kYarusSale, true, true},     {kYarusCloseDay, false, true}, {kYarusCancel, true, true},
    {kYarusCancel, true, true},   {kYarusService, false, false}, {kYarusRefund, true, true},
};

// Clears the pending slip however the payment ends.
class PendingSlipScope {
public:
    // The string belongs to Payment's caller, so the pointer must not outlive the call. A null
    // slip leaves nothing pending, and slips then go to the register even during a payment.
    PendingSlipScope(std::mutex& lock, std::string*& pending, bool& collected, std::string* slip)
        : m_lock(lock), m_pending(pending) {
        std::lock_guard guard(m_lock);
        m_pending = slip;
        collected = false;
    }
    ~PendingSlipScope() {
        // The same lock as in OnMessage: a slip being added is finished before the pointer is
        // cleared.
        std::lock_guard guard(m_lock);
        m_pending = nullptr;
    }
    PendingSlipScope(const PendingSlipScope&) = delete;
    PendingSlipScope& operator=(const PendingSlipScope&) = delete;

private:
    std::mutex& m_lock;
    std::string*& m_pending;
};

}  // namespace

CSYarusP2100::CSYarusP2100(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& address,
                           int port, uint8_t printerWidth)
    : ICashReg(eqId, sectionId, penny, mode),
      CYarusP2100(address),
      m_printerWidth(printerWidth),
      m_listener(port, port, this) {
    m_socket = &m_listener;
}

// The listener was given a pointer to this object, so it is stopped before the members start to
// go.
CSYarusP2100::~CSYarusP2100() { m_listener.Stop(); }

std::string CSYarusP2100::GetName() { return "ПТ \"YarusP2100\""; }

std::string CSYarusP2100::GetErrorText() {
    switch (lastError) {
    case kYarusUnknownHost: return "Хост неизвестен";
    case kYarusSendFailed: return "Ошибка передачи команды";
    case kYarusNotDone: return "Операция не выполнена";
    case kYarusBusy: return "Оборудование занято";
    case kYarusBadLength: return "Неверная длина ответа";
    case kYarusWrongUn: return "Несовпадение UN запроса и ответа";
    case kYarusDataTooLong: return "Недостаточный размер буфера ответа";
    case kYarusUnknownStatus: return "Неизвестный код ответа";
    case kYarusNoAnswer: return "Оборудование не отвечает";
    default: return lastError < 0 ? ICashReg::GetErrorText() : "Неизвестная ошибка";
    }
}

void CSYarusP2100::GetInfo(std::string& info, size_t size, int& flag) {
    info = std::string("Yarus P2100").substr(0, size ? size - 1 : 0);
    const IcmpResult r = IcmpEcho(Address(), Timeout("yarus.ping", 1000ms));
    // A failed ping is reported and, like an unanswered one, gives flag 0.
    if (r.status == IcmpStatus::Failed) m_listener.ReportError(r.error);
    // Where the process may send no ICMP at all the check is skipped, as for every network device.
    flag = r.status == IcmpStatus::Reply || r.status == IcmpStatus::Unavailable ? 1 : 0;
}

bool CSYarusP2100::Service(const std::string& command, std::string& answer, size_t answerSize) {
    return devkit::RunTerminalService(*this, command, answer, answerSize, kNotSupported);
}

bool CSYarusP2100::Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode,
                           int* copies, std::string* slip) {
    lastError = 0;
    if (resultCode) *resultCode = 0;
    if (copies) *copies = 0;
    if (operation < 0 || operation > devkit::kPayRefund) {
        lastError = kNotSupported;
        return false;
    }
    // The check above keeps the index inside the table; a new operation needs a row there, at the
    // place of its number, as well as a wider check.
    const OperationWire& wire = kWire[operation];
    // Stays 0 for operations without money. The limit of 2147483647 makes the narrowing to int32_t
    // in the Exchange call lossless.
    int64_t units = 0;
    // The terminal counts in signed 32 bits: a wider amount cannot be sent as it stands.
    if (wire.money && !devkit::MinorUnitsIn(amount, penny, std::numeric_limits<int32_t>::max(), units)) {
        lastError = kErrData;
        return false;
    }
    const uint16_t currency = wire.money ? uint16_t(devkit::CurrencyNumber(penny)) : 0;
    std::string data;
    int result;
    bool collected;
    {
        // Opened before Exchange, because slips may arrive while it is still running.
        PendingSlipScope scope(m_slipLock, m_pendingSlip, m_slipCollected, slip);
        result = Exchange(NextUn(), wire.code, int32_t(units), currency, data);
        // Declared after scope and so released before it; otherwise the scope's destructor would
        // lock m_slipLock a second time on the same thread.
        std::lock_guard guard(m_slipLock);
        collected = m_slipCollected;
    }
    // Set before the result is judged, so a failed payment still tells its caller that a slip was
    // collected.
    if (copies && collected) *copies = 1;
    if (result != kYarusOk) {
        lastError = result;
        return false;
    }
    // Data comes back only when textSize is at least 12: then its first 12 bytes, or all of it if
    // shorter. A smaller textSize gives an empty text, not a cut one.
    if (wire.returnsData && textSize >= kCopiedData)
        text = data.substr(0, kCopiedData);
    else
        text.clear();
    return true;
}

// The first character is the message's kind and is cut off before the layout. Several slips during
// one payment are joined in order of arrival. The lock is released before PrintOnRegister, so slow
// printing does not hold up a payment that needs it.
void CSYarusP2100::OnMessage(const std::string& message) {
    if (message.empty() || std::string(kIgnoredKinds).find(message[0]) != std::string::npos) return;
    const std::string slip = LayoutSlip(message.substr(1), m_printerWidth);
    {
        std::lock_guard guard(m_slipLock);
        if (m_pendingSlip) {
            *m_pendingSlip += slip;
            m_slipCollected = true;
            return;
        }
    }
    PrintOnRegister(slip);
}

void CSYarusP2100::PrintOnRegister(const std::string& slip) {
    // The shared pointers keep the table and the register alive until the slip is printed,
    // whatever others do with theirs.
    std::shared_ptr<CEqEnum> table = EqEnum();
    if (!table || table->IsBusy()) return;   // a reload or stop: the slip is dropped unlogged
    std::shared_ptr<ICashReg> reg;
    // The first device whose paymTermId equals this terminal's eqId is taken.
    for (const auto& device : table->Devices())
        if (device->paymTermId == eqId) {
            reg = device;
            break;
        }
    if (!reg) {
        LogPrint("[EqEnum] %s", Format("Оборудование для  терминала %d неизвестно.", eqId).c_str());
        return;
    }
    CSerial* serial = reg->GetSerial();
    // A register without a serial port skips this test and goes on to WorkOn.
    if (serial && !serial->Usable()) {
        LogPrint("[EqEnum] %s", Format("Оборудование %d для терминала %d не работает.", reg->eqId, eqId).c_str());
        return;
    }
    std::vector<std::string> lines;
    std::string line;
    for (char c : slip) {
        if (c == '\r' || c == '\n') {
            // Empty lines are dropped, so "\r\n" does not count twice, and blank lines in the slip
            // vanish with it: "A\r\n\r\nB" prints as A and B.
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    // Each feed line is a single space, added after the split and so not subject to the test for
    // empty lines.
    for (int i = 0; i < kFeedLines; ++i) lines.push_back(" ");
    // The register is held for the slip as for a command: none starts on it meanwhile.
    const bool printed = table->WorkOn(reg, [&](ICashReg& held) {
        // A line the register refuses ends the slip at that point, and the lambda returns nothing
        // about it.
        for (const std::string& l : lines) {
            TicketLineRecord row;
            // Longer lines are cut at 60 bytes, not wrapped onto a new line.
            row.pluName = l.substr(0, kPrintLineChars);
            if (!held.PrintTicketLine(row)) return;
        }
    });
    if (!printed)
        LogPrint("[EqEnum] %s",
                 Format("Оборудование %d для терминала %d занято другим процессом.", reg->eqId, eqId).c_str());
}

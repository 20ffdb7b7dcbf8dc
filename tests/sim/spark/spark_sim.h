#pragma once
// A Spark-617TF fiscal printer on the master side of a pty. It acknowledges a command frame
// (STX, text, ETX, XOR check) with ACK, answers "S1" with its information block, and reports
// trouble by ENQ and a status frame, after which it answers the host's status dialogue: ENQ
// (status A, B), DC1 (status C) and 0x1A (the error status with its code). It keeps the
// printer's state: cashier, the open receipt and the closed ones, reports, cash, clock.
//
// Strict: a frame with a wrong check, an unknown command, a return line without the access
// password before it, a status request or ACK out of turn are recorded as violations. Faults:
// silence, an error code once, a busy printer, a condition to clear, NAK of a command, an
// answer with a wrong check, a late acknowledgement.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct SparkLine {
    char prefix = ' ';
    long long price = 0, quantity = 0;  // hundredths, thousandths
    int department = 0;
    std::string name;  // as sent (the printer's table)
};

struct SparkReceipt {
    std::vector<SparkLine> lines;
    std::vector<std::string> discounts;  // "q..." commands
    std::vector<std::string> payments;   // the closing or payment commands
    bool cancelled = false;
};

class SparkSim {
public:
    SparkSim(PtyPair& pty, int accessPassword, int deviceNumber, int cashierPassword);
    ~SparkSim();
    SparkSim(const SparkSim&) = delete;
    SparkSim& operator=(const SparkSim&) = delete;

    // ---- state
    void SetFactoryField(const std::string& field14);
    void SetReceiptNumber(int number);
    void SetCashier(bool registered);
    void SetOpenDocument(bool open);
    bool CashierRegistered();
    std::vector<SparkReceipt> Receipts();
    std::vector<std::string> Reports();  // "X", "Z"
    std::vector<std::string> Cash();     // "91...", "90..."
    std::string Clock();                 // DDMMYY hhmmss

    // ---- what the host sent
    std::vector<std::string> Commands();  // command texts in order
    std::vector<std::string> RawFrames();

    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    void FailOnce(const std::string& commandPrefix, int code);
    void BusyNext(int polls);
    void ConditionNext();
    // The next command finds the fiscal memory failed (status B bit 5), once.
    void MemoryFaultNext();
    void NakNext();
    void CorruptNextAnswer() { m_faults.Corrupt(); }
    void DelayNextAck(std::chrono::milliseconds delay);

private:
    enum class Expect { Nothing, AckOfEnq, AckOfAnswer };
    void OnByte(uint8_t c);
    void OnCommand(const std::string& text);
    // 0, or the error code the printer reports for the command.
    int Handle(const std::string& text, bool& answered);
    void Trouble(uint8_t a, uint8_t b);
    void SendFrame(const std::string& data, bool expectAck);
    void SendControl(uint8_t c, std::chrono::milliseconds delay = {});
    void Violation(const std::string& what);
    std::string InfoBlock() const;

    PtyPair& m_pty;
    const int m_access, m_deviceNumber, m_cashierPassword;
    std::mutex m_lock;
    std::string m_rx;
    Expect m_expect = Expect::Nothing;
    std::string m_pendingStatus;  // sent once the host acknowledged ENQ
    std::string m_lastFrame;
    // faults
    std::map<std::string, int> m_failOnce;
    int m_busyPolls = 0, m_busyNext = 0;
    bool m_conditionNext = false, m_memoryNext = false, m_nakNext = false;
    NextFaults m_faults{m_lock};
    std::chrono::milliseconds m_ackDelay{0};
    // printer
    uint8_t m_a = 0, m_b = 0x40, m_c = 0;
    int m_errorCode = 0;
    std::string m_factory = "00012345678901";
    int m_receiptNumber = 41;
    bool m_cashier = false, m_accessGiven = false, m_openDocument = false;
    std::string m_date = "150324", m_time = "102030";
    SparkReceipt m_receipt;
    std::vector<SparkReceipt> m_receipts;
    std::vector<std::string> m_reports, m_cash, m_commands, m_raw;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); }};
};

}  // namespace sim

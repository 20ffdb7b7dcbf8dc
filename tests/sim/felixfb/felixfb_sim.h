#pragma once
// A Felix-FB fiscal printer on the master side of a pty. It acknowledges the host's ENQ, takes
// the command frame (DLE stuffing, XOR check), acknowledges it, waits for the host's EOT, then
// announces its answer with ENQ, sends the answer frame once the host acknowledges and ends
// with EOT. It keeps the printer's state: mode and submode (registration, X, Z, Z running), the
// cashier, the open receipt and the closed ones, printed text, reports, clock, cash in the
// drawer and the customer display.
//
// Strict: a frame with a wrong check, a wrong access password, a frame without ENQ before it,
// an unknown command or a bad length are recorded as violations. Faults: silence, an error
// code once, an answer with a wrong check, an answer in pieces, a late answer, a report that
// runs out of paper or never ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct AtolLine {
    char command = 0;          // 'R', 'W', 'C'
    uint64_t price = 0;        // device units
    uint64_t quantity = 0;     // thousandths
    uint8_t department = 0;
    uint8_t sign = 0;          // 'C': 1 markup
};

struct AtolReceipt {
    std::vector<AtolLine> lines;
    std::vector<std::pair<uint8_t, uint64_t>> payments;  // type, amount
    int number = 0;
};

class FelixFbSim {
public:
    static constexpr uint8_t kErrNoPaper = 103;
    static constexpr uint8_t kErrNoCash = 152;
    static constexpr uint8_t kErrWrongPassword = 140;

    FelixFbSim(PtyPair& pty, uint16_t accessPassword, long adminPassword);
    ~FelixFbSim();
    FelixFbSim(const FelixFbSim&) = delete;
    FelixFbSim& operator=(const FelixFbSim&) = delete;

    // ---- state
    void SetFactoryNumber(uint32_t number);
    void SetReceiptNumber(int number);
    void SetMode(uint8_t mode, uint8_t submode = 0);
    void SetClock(int year, int month, int day, int hour, int minute, int second);
    void SetDrawerCash(uint64_t units);
    void SetCashier(uint8_t number);
    // Leaves a receipt open with one sale line (as after a broken connection).
    void LeaveReceiptOpen();
    uint8_t Mode();
    uint8_t Submode();
    long ModePassword();
    bool ReceiptOpen();
    std::vector<AtolReceipt> Receipts();
    std::vector<std::string> Printed();         // text lines, in 1251
    std::vector<std::string> Reports();         // "X1".."X5", "Z"
    std::vector<std::string> Display();
    uint64_t DrawerCash();
    int DrawerOpened();
    int Cancels();
    std::string Clock();

    // ---- what the host sent
    std::vector<std::string> Commands();        // unstuffed, without the password
    std::vector<std::string> RawFrames();       // as on the wire
    // What the server did against the protocol.
    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetSilent(bool silent);
    void FailOnce(uint8_t command, uint8_t error);
    // The next command with this code gets these answer bytes instead of its own.
    void AnswerOnce(uint8_t command, const std::string& answer);
    void CorruptNextAnswer() { m_faults.Corrupt(); }
    void SplitNextAnswer(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // Report polls: how many states show the report running; paper runs out in the next one;
    // the next report never ends.
    void SetReportPolls(int polls);
    void PaperOutInNextReport();
    void ReportNeverEnds();
    // SET_DATE needs a second, confirming command.
    void SetDateNeedsConfirm(bool on);

private:
    enum class Link { Idle, Frame, Eot, Invite, AnswerAck };
    void OnByte(uint8_t c);
    void OnFrame(const std::string& payload);
    std::string Handle(const std::string& command);
    std::string Status();
    std::string State();
    std::string Ok(uint8_t error = 0) { return std::string{'U', char(error)}; }
    std::string TwoPhase(const std::string& c, size_t size, const std::function<std::string()>& run);
    void Violation(const std::string& what);
    void Send(const std::string& bytes);
    std::string AnswerFrame(const std::string& data);

    PtyPair& m_pty;
    const std::string m_access;  // 2 BCD bytes
    const long m_adminPassword;
    std::mutex m_lock;
    Link m_link = Link::Idle;
    std::string m_rx;
    bool m_escaped = false, m_etx = false;
    std::string m_answer;
    int m_answerResends = 0;
    // faults
    NextFaults m_faults{m_lock};
    std::map<uint8_t, uint8_t> m_failOnce;
    std::map<uint8_t, std::string> m_answerOnce;
    int m_reportPolls = 2;
    bool m_paperOut = false, m_neverEnds = false, m_confirmDate = true, m_dateAsked = false;
    // printer
    uint8_t m_mode = 0, m_submode = 0, m_flags = 0;
    int m_pollsLeft = 0, m_runningPolls = 0;
    long m_modePassword = 0;
    uint8_t m_cashier = 1;
    uint32_t m_factory = 0;
    int m_receiptNumber = 1;
    int m_clock[6] = {2024, 3, 15, 10, 20, 30};
    bool m_receiptOpen = false;
    AtolReceipt m_receipt;
    std::vector<AtolReceipt> m_receipts;
    std::vector<std::string> m_printed, m_reports, m_display;
    uint64_t m_drawer = 0;
    int m_drawerOpened = 0, m_cancels = 0;
    std::vector<std::string> m_commands, m_raw;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); }};
};

}  // namespace sim

#pragma once
// A Felix-RF fiscal printer on the master side of a pty, with its modem lines (a pty has none:
// the port takes them from Lines()). DSR follows the host's DTR. The printer answers each
// command frame (STX, password, '>', text, ETX, hex sum) with a frame of its status word,
// result code and answer fields, and each status request (DLE '0') with a status frame. It
// keeps the printer's state: shift, open document and the closed ones, printed lines, reports,
// clock, cash in and out.
//
// Strict: a frame with a wrong sum or password, a frame while DTR is low, an unknown command
// are recorded as violations. Faults: no DSR, silence, a result code once, an answer with a
// wrong sum, an answer in pieces or late, an answer held back while the printer reports itself
// busy (it follows the status that finds the printer idle again, right behind it or late).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct RfDocument {
    int kind = 0;
    int number = 0;
    std::vector<std::vector<std::string>> goods;      // the fields of command 01
    std::vector<std::vector<std::string>> discounts;  // the fields of command 05
    std::vector<std::pair<int, std::string>> payments;  // kind, amount text
};

class FelixRfSim {
public:
    FelixRfSim(PtyPair& pty, const std::string& password);
    ~FelixRfSim();
    FelixRfSim(const FelixRfSim&) = delete;
    FelixRfSim& operator=(const FelixRfSim&) = delete;

    // The printer's modem lines, for the port under test.
    std::shared_ptr<ISerialLines> Lines();

    // ---- state
    void SetFactoryNumber(const std::string& number);
    void SetClock(const std::string& ddmmyy, const std::string& hhmm);
    void SetShiftOpen(bool open);
    void SetReceiptNumber(int number);
    bool ShiftOpen();
    bool DocumentOpen();
    std::vector<RfDocument> Documents();
    std::vector<std::string> Printed();
    std::vector<int> Reports();
    std::vector<std::string> Cash();     // "+12.50", "-1.00"
    std::string Clock();                 // DDMMYY hhmm
    int Cancels();

    // ---- what the host sent
    std::vector<std::string> Commands();  // command texts (1251), in order
    std::vector<std::string> RawFrames();
    int StatusRequests();
    bool Dtr();
    // What the server did against the protocol.
    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }

    // ---- faults
    void SetDsrFollowsDtr(bool on);
    void SetSilent(bool silent);
    void FailOnce(int command, int result);
    void CorruptNextAnswer() { m_faults.Corrupt(); }
    void SplitNextAnswer(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // The next command frame is lost on the line: neither carried out nor answered (it stays in
    // RawFrames, not in Commands), while the status requests find the printer idle.
    void LoseNextCommand();
    // The next command's answer waits while this many status requests find the printer busy
    // (-1: for ever).
    void BusyFor(int statusRequests);
    void SetDateRepeat(bool on);

private:
    class ModemLines;
    void OnByte(uint8_t c);
    void OnCommand(const std::string& frame);
    std::string Handle(int number, const std::vector<std::string>& fields, int& result);
    std::string Frame(bool status, int command, int result, const std::string& data);
    uint16_t StatusWord(bool busy) const;
    void Violation(const std::string& what);
    void Send(const std::string& bytes);

    PtyPair& m_pty;
    const std::string m_password;
    std::shared_ptr<ModemLines> m_lines;
    std::mutex m_lock;
    std::string m_rx;
    // faults
    NextFaults m_faults{m_lock};
    bool m_dateRepeat = true, m_dateAsked = false;
    std::map<int, int> m_failOnce;
    int m_busy = 0;
    bool m_lose = false;
    std::string m_held;
    // printer
    std::string m_factory = "1234567";
    std::string m_date = "150324", m_time = "1020";
    bool m_shiftOpen = false;
    bool m_documentOpen = false;
    int m_receiptNumber = 1;
    RfDocument m_document;
    std::vector<RfDocument> m_documents;
    std::vector<std::string> m_printed, m_cash;
    std::vector<int> m_reports;
    int m_cancels = 0, m_statusRequests = 0;
    std::vector<std::string> m_commands, m_raw;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    DeviceLoop m_loop{m_pty, m_lock, [this](uint8_t c) { OnByte(c); }};
};

}  // namespace sim

#pragma once
// The BST-001F register on the master side of a pty.
//
// It waits for the server's poll (DC1 DC1, its number in two digits, DC3 DC3) and answers it
// with the next line the test queued (LF, text, CR, 16-bit check), or with nothing. The server
// must acknowledge the line (ACK, ENQ for a wrong check) and then answer it with a line or
// DC3 DC3; the register acknowledges answers to goods requests and goods information with ACK
// unless told not to. Answers are kept as the register shows them (its own letters turned back
// into code page 1251 capitals).
//
// Strict: a poll for another number, a poll or answer out of turn, an answer with a wrong check
// and bytes it does not expect are recorded as violations. A poll while its line waits for the
// acknowledgement is none: the server's silence time passed before the line reached it.
// Faults: silence, a wrong check on the next line, a line in pieces or late, an answer not
// acknowledged.
// Hold: the register keeps its ACK of the next answer that takes one until the test lets it go
// (busy, say printing), and sends no line meanwhile.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class Bst001Sim {
public:
    Bst001Sim(PtyPair& pty, unsigned netNumber);
    ~Bst001Sim() = default;
    Bst001Sim(const Bst001Sim&) = delete;
    Bst001Sim& operator=(const Bst001Sim&) = delete;

    static uint16_t Check(const std::string& bytes);
    // The register's letters back in code page 1251.
    static std::string FromRegister(const std::string& bytes);

    void SetSilent(bool silent);
    void CorruptNextLine() { m_faults.Corrupt(); }
    void SplitNextLine(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // The next line goes only `delay` after its poll (a register slower than the silence time).
    void DelayNextLine(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    void WithholdNextAck();
    void HoldNextAck();
    // An answer came and its ACK is kept.
    bool WaitAckHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The kept ACK goes now.
    void ReleaseAck();

    // A line "number;request;text" sent at the next poll.
    void Queue(const std::string& text);
    bool Idle();
    // The server's answers, in order ("" for DC3 DC3), and how many lines it refused with ENQ.
    std::vector<std::string> Answers();
    bool WaitAnswers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    int Enqs();
    int Polls();
    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    enum class State { Idle, WaitAck, WaitAnswer };
    void OnByte(uint8_t b);
    void OnPoll();
    void OnAnswer(const std::string& text);
    void Violation(const std::string& what) { m_violations->Report(what); }

    const std::string m_number;
    std::mutex m_lock;
    State m_state = State::Idle;
    std::string m_rx;
    NextFaults m_faults{m_lock};
    bool m_withholdAck = false;
    enum class AckHold { None, Armed, Held };
    AckHold m_ackHold = AckHold::None;
    char m_kind = 0;              // kind of the line in flight
    std::deque<std::string> m_queue;
    std::vector<std::string> m_answers;
    int m_enqs = 0;
    int m_polls = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;            // last: its thread ends first
};

}  // namespace sim

#pragma once
// An EKR register (BelEKR 3102, EKR 3110, EKR 2102) on the master side of a pty.
//
// The register sends its queued messages one at a time: the 3102/3110 when the server polls
// (C5), the 2102 ("passive") at once. It expects the server's acknowledgement (C6 C5), asks for
// the answer with C5 and acknowledges a data answer with C6; a message without an answer is over
// when the server polls again (or, passive, answers the C5 with C5). A data byte 7F is sent as
// 7F 10.
//
// Strict: frames with another address, a wrong check, a data answer to a message that has none
// (or none where one is due), an answer that does not fit its message, and a C6 out of turn are
// recorded as violations; told "nothing current" (C5) where an answer is due, the register says
// its message again, as the link has it do. It judges by the bytes alone, never by when it read
// them: a poll that finds its frame not acknowledged yet (one said before the server had the
// frame, read late by a slowed register) makes it say the frame again, the server replies to
// every copy with C6 C5 (or D5 C5), and the C5 of such a reply is its "go on", not a poll; a C6
// out of turn is one that replies to no copy. A poll the server wrote before the register's ask
// went out (by the port's record of its writes) crossed the ask and is not taken for its reply.
// Faults: silence, a wrong check on the next frame, a frame in pieces, an answer late, raw bytes.
// Hold: the register takes the server's acknowledgement of its next message and is then busy (it
// answers nothing) until the test lets it ask for the answer, or say the message again as a
// register that missed the acknowledgement does.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/device_loop.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/own_messages.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class EkrSim {
public:
    EkrSim(PtyPair& pty, uint8_t address, bool passive);
    ~EkrSim();
    EkrSim(const EkrSim&) = delete;
    EkrSim& operator=(const EkrSim&) = delete;

    // Messages from the class byte on; byte 2 carries the payload length.
    static std::string Hello(const std::string& factory, const std::string& number, uint8_t status, bool passive);
    static std::string Goods(uint8_t kind, const std::string& code, uint64_t thousandths);
    static std::string Cancel();
    static std::string Annul();
    // The long receipt discount: amount as packed digits (2102) or a 7-byte little-endian number.
    static std::string Discount(uint64_t amount, bool packed);
    // Receipt close; the 2102 sends a two-digit year.
    static std::string Close(int day, int month, int year, int hour, int minute, uint8_t payment, uint64_t paid,
                             uint32_t ticket, uint8_t operatorId, bool passive);
    static std::string Price(const std::string& code, uint64_t price, uint8_t department);
    // The frame the register sends for a message (without stuffing), or with any check.
    std::string Frame(const std::string& message) const;
    // A number as packed digits, least significant byte first.
    static std::string Packed(uint64_t value, size_t width);

    void Queue(const std::string& message);
    // True once the nth queued message is over; its data answer (from the class byte) or "".
    bool WaitDone(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitDone(nth, limit);
    }
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    // Bytes written as they stand (a frame for another address and the like).
    void SendRaw(const std::string& bytes);
    // Control frames the server sent (codes), in order.
    std::vector<uint8_t> Controls();
    size_t CheckErrors();
    // Frames of its messages said, each copy said again counted (SendRaw's bytes are not).
    size_t FramesSaid();

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    // A register slowed down: it reads nothing meanwhile, and what the server said is read at once
    // when it goes on.
    void HoldReading(bool hold) { m_loop.SetPaused(hold); }
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }

    // ---- the test's hold
    // The next message, once acknowledged, waits until AskAnswer or SayAgain.
    void HoldAfterAck();
    // The acknowledged message waits.
    bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // At the server's next poll the register asks for the answer (it speaks only when polled, so
    // nothing crosses the server's polls); the 2102, never polled, at once.
    void AskAnswer();
    // At the server's next poll the register sends the message again; the 2102 at once.
    void SayAgain();
    // The register asks for the answer now, on its own clock, polled or not (its C5 may cross a
    // poll of the server's).
    void AskNow();

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    enum class State { Idle, Sent, AwaitAnswer };
    void OnByte(uint8_t b);
    void OnServerFrame(const std::string& f);
    void OnControl(uint8_t code);
    void SendNext();
    void SendCurrent();
    // The held message goes on as the test let it (under the lock).
    void GoOn();
    void Finish(const std::string& reply);
    bool AnswerDue() const;
    void Violation(const std::string& what) { m_violations->Report("ekr: " + what); }

    const uint8_t m_address;
    const bool m_passive;
    std::mutex m_lock;
    std::string m_rx;
    std::deque<std::string> m_queue;
    std::string m_inFlight;
    State m_state = State::Idle;
    bool m_acked = false;
    // Copies of its frames the server has not yet acknowledged or refused: a poll that crossed a
    // frame makes the register say it again, and the server replies to each copy (C6 or D5, then
    // C5), whenever those replies come.
    size_t m_unreplied = 0;
    // The last control was such a reply: the C5 that follows is its "go on", not a poll.
    bool m_goOn = false;
    bool m_holdNext = false;
    bool m_holding = false;
    enum class Resume { None, Ask, Again } m_resume = Resume::None;
    OwnMessages m_own{m_lock};
    std::vector<uint8_t> m_controls;
    size_t m_checkErrors = 0;
    size_t m_framesSaid = 0;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim

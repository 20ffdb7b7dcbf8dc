#pragma once
// The Elektronika register on the master side of a pty.
//
// It polls with 19 until the server has read its identity (the 05 02 request with its address,
// acknowledged, then ":000000000", answered with a '9' message carrying the factory number).
// Then each server 19 lets it send its next queued message; the server acknowledges it, may
// answer with a text frame (which the register acknowledges) and gives the line back with 19.
//
// Strict: a wrong check or address, a frame out of turn, or an unknown single byte is recorded
// as a violation. Faults: silence, a wrong check on the next frame, refusing the next answers
// (15), refusing the identity question (15 to the request and what follows it; asked, it goes on
// sending its messages as a register told), a frame in pieces.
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

class ElektronikaSim {
public:
    // identified: a register whose identity the server already read (one moved to another file,
    // knowing nothing of the move), from the first byte it reads.
    ElektronikaSim(PtyPair& pty, uint32_t netNumber, const std::string& factory, bool identified = false);
    ~ElektronikaSim();
    ElektronikaSim(const ElektronikaSim&) = delete;
    ElektronikaSim& operator=(const ElektronikaSim&) = delete;

    // Messages from their type character on.
    static std::string Goods(char type, const std::string& code, int64_t thousandths, int operatorDigit);
    static std::string Line(int operatorDigit, int department, uint32_t amount, bool negative, char mark);
    static std::string Discount(int operatorDigit, uint32_t amount, bool negative, char kind);
    static std::string Subtotal(uint32_t amount, bool negative);
    static std::string Payment(uint32_t amount, bool negative, int kind);
    static std::string Close(const std::string& ticket);
    // An amount as the register writes it: 8 characters, one per nibble ('0' + nibble).
    static std::string AmountText(uint32_t amount);
    static std::string Frame(const std::string& text);

    void Poll();
    // The identity it gives from its next answer on (any text: short or blank too).
    void SetFactory(const std::string& factory);
    // How many identity answers it has given (a repeat after a refusal not counted).
    size_t IdentitiesGiven();
    bool WaitIdentified(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Queue(const std::string& message);
    bool WaitDone(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitDone(nth, limit);
    }
    // The server's answer to the nth message (a 04 frame with its two header bytes), or "".
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    // How many times the last answer frame came.
    size_t AnswerFrames();

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void RefuseAnswers(int count);
    void RefuseIdentity(bool refuse);
    // How many identity requests (05 02) it has had, refused ones included.
    size_t IdentityRequests();
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    enum class State { Unknown, IdentityAsked, Identifying, Idle, Sent };
    void OnByte(uint8_t b);
    void OnSingle(uint8_t b);
    void OnFrame(const std::string& header, const std::string& text);
    void SendNext();
    void SendFrame(const std::string& text);
    void Violation(const std::string& what) { m_violations->Report("elektronika: " + what); }

    const std::string m_address;
    std::string m_factory;
    size_t m_identities = 0;
    std::mutex m_lock;
    std::string m_rx;
    State m_state = State::Unknown;
    bool m_acked = false;
    std::deque<std::string> m_queue;
    std::string m_inFlight;
    OwnMessages m_own{m_lock};
    size_t m_answerFrames = 0;
    int m_refuse = 0;
    bool m_refuseIdentity = false;
    size_t m_identityRequests = 0;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim

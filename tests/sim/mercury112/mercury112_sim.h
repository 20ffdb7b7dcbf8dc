#pragma once
// The Mercury VM8101 register on the master side of a pty.
//
// The server polls (command 1); at each poll the register sends its next message, or repeats the
// one the server has not answered yet once its answer is overdue: 300 ms (times the test scale)
// from the message's going to the moment the server wrote the poll, by the port's record of its
// writes, so a poll read late is judged as it was written. The server's answer to each message is kept, and the
// register's repetitions counted.
//
// Strict: a frame of the server with a wrong check, another register number, a non-zero byte 6,
// an unknown command, or an answer that does not fit the message in flight is recorded as a
// violation. Faults: silence, a wrong check, another register number or pieces on the next frame
// it sends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

// [length][command][number BE][0][payload][negated sum].
std::string Mercury112WireFrame(uint32_t number, uint8_t command, const std::string& payload);

// A message of the register: its command letter and payload.
struct Mercury112Message {
    uint8_t command = 0;
    std::string payload;
};

class Mercury112Sim {
public:
    using Message = Mercury112Message;

    Mercury112Sim(PtyPair& pty, uint32_t number);
    ~Mercury112Sim();
    Mercury112Sim(const Mercury112Sim&) = delete;
    Mercury112Sim& operator=(const Mercury112Sim&) = delete;

    static Message Goods(uint8_t letter, uint32_t code);          // 12-byte frame
    static Message GoodsText(uint8_t letter, const std::string& code);   // 21-byte frame
    // kind in the high nibble; goods false sends the reference 0xFF...
    static Message Sale(uint8_t kind, uint8_t department, uint8_t hour, uint8_t minute, bool goods, uint32_t amount,
                        uint32_t thousandths);
    static Message Close(uint8_t paymentKind, uint16_t number);

    void Queue(const Message& m);
    // The server's answer (command and payload) to the nth message; "" when none yet.
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    bool WaitReply(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitReply(nth, limit);
    }
    // Every message sent and answered.
    bool Settled();
    int Polls();
    int Repeats();

    void SetSilent(bool silent) { m_loop.SetSilent(silent); }
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void ForeignNextFrame();
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // The next frame goes `delay` late; after it the register reads nothing for `pause` (a device
    // slow to answer and then slow to read what came meanwhile).
    void SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause);
    // Bytes the server sent while the register was silent.
    size_t Unheard() const { return m_loop.Unheard(); }

    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void OnByte(uint8_t b);
    void OnFrame(const std::string& f);
    void SendInFlight();

    const uint32_t m_number;
    std::mutex m_lock;
    std::string m_rx;
    std::deque<std::pair<Message, size_t>> m_queue;
    bool m_busy = false;                 // a message waits for its answer
    std::pair<Message, size_t> m_inFlight;
    OwnMessages m_own{m_lock};
    size_t m_count = 0;
    int m_polls = 0, m_repeats = 0;
    bool m_foreign = false;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim

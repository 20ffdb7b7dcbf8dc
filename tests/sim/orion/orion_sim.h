#pragma once
// The Orion-200F register on the master side of a pty.
//
// On-Line it answers each poll of the server with its next queued message (or repeats the one the
// server has not answered, once 400 ms, times the test scale, lie between the message's going and
// the moment the server wrote the poll, by the port's record of its writes, however late it is
// read) and keeps the server's answers. Off-Line it answers the server's
// commands: "A" stores a row of its goods table, "a" reads one back with its sales counter.
//
// Strict: frames with another register number, a wrong sum or end byte, answers that do not fit
// the message in flight, and commands it does not know are recorded as violations. Faults:
// silence, a wrong sum, an answer sent late, pieces.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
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

struct OrionGoodsRow {
    std::string code;          // digits
    std::string name;          // zeros stripped
    int32_t price = 0;
    uint8_t department = 0;
    uint8_t flags = 0;
    int32_t sold = 0;          // thousandths
};

class OrionSim {
public:
    OrionSim(PtyPair& pty, uint32_t netNumber, bool online);
    ~OrionSim();
    OrionSim(const OrionSim&) = delete;
    OrionSim& operator=(const OrionSim&) = delete;

    // On-Line messages, from the letter on to the end byte (exclusive); the frame is built here.
    static std::string Sale(uint8_t letter, const std::string& code, int32_t thousandths);
    static std::string Lookup(const std::string& code);
    static std::string FreeSale(uint8_t letter, int32_t thousandths, int32_t price, uint8_t department);
    static std::string Discount(uint8_t letter, bool percentage, int32_t value);
    static std::string Cancel(uint8_t letter);
    static std::string Client(const std::string& code);
    static std::string Clock();
    static std::string Close(int32_t number);
    static std::string Cash(uint8_t letter, int32_t amount);
    static std::string Payment(uint8_t type, int32_t amount, uint16_t number);

    void Queue(const std::string& message);
    // The server's answer (from its letter to the byte before 19) to the nth message.
    std::string ReplyTo(size_t nth) { return m_own.ReplyTo(nth); }
    bool WaitReply(size_t nth, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return m_own.WaitReply(nth, limit);
    }

    std::map<uint16_t, OrionGoodsRow> Goods();
    void SetSold(uint16_t npp, int32_t thousandths);

    // Deaf (and mute) while set. Going deaf or hearing again mid-frame leaves a frame half heard:
    // like a register switched off and on, the device then waits quietly for the next whole frame.
    void SetSilent(bool silent);
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void DelayNextAnswer(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // The next frame goes `delay` late; after it the register reads nothing for `pause` (a device
    // slow to answer and then slow to read what came meanwhile).
    void SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause);
    // Its frames have all gone (none waits for its time or goes in pieces).
    bool Sent();

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void OnByte(uint8_t b);
    void OnServerFrame(const std::string& answer);
    void OnCommand(const std::string& command);
    void Emit(std::string frame);
    void Violation(const std::string& what) { m_violations->Report("orion: " + what); }

    const uint32_t m_number;
    const bool m_online;
    std::mutex m_lock;
    std::string m_rx;
    bool m_resync = false;   // since a change of silence, until a whole frame is heard
    std::deque<std::pair<std::string, size_t>> m_queue;
    std::pair<std::string, size_t> m_inFlight;
    bool m_busy = false;
    size_t m_sentIndex = size_t(-1);
    OwnMessages m_own{m_lock};
    size_t m_count = 0;
    std::map<uint16_t, OrionGoodsRow> m_goods;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    DeviceLoop m_loop;   // last: its thread ends before the state goes
};

}  // namespace sim

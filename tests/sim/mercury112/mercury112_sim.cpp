/*
 * Acts as a register that speaks only when polled. Queue numbers the messages, and a poll takes
 * the next one into m_inFlight, where it stays until OnFrame accepts a fitting answer and files it
 * under that number. Until then later polls bring either nothing or a repeat. OnByte cuts the
 * incoming bytes into frames by their length byte. The handlers on the receiving path take no lock
 * themselves and rely on m_lock, which is handed to the loop.
 */
#include "tests/sim/mercury112/mercury112_sim.h"

#include <thread>

#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

// How long the register waits for the answer to its message before a poll makes it send it again.
constexpr auto kOverdue = 300ms;

void PutBe(std::string& s, uint64_t v, size_t width) {
    for (size_t i = width; i-- > 0;) s.push_back(char((v >> (8 * i)) & 0xFF));
}

uint32_t ReadBe(const std::string& s, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

// Makes all bytes of a frame, check included, add up to 0 modulo 256: a sum of 0x0A gives F6.
uint8_t Negated(const std::string& s) {
    uint8_t sum = 0;
    for (char c : s) sum = uint8_t(sum + uint8_t(c));
    return uint8_t(-sum);
}

}  // namespace

std::string Mercury112WireFrame(uint32_t number, uint8_t command, const std::string& payload) {
    // The length counts the whole frame, itself and the check included, so an empty payload gives
    // 8. One byte holds it for payloads up to 247.
    std::string f(1, char(payload.size() + 8));
    f.push_back(char(command));
    PutBe(f, number, 4);
    f.push_back(0);
    f += payload;
    f.push_back(char(Negated(f)));
    return f;
}

Mercury112Sim::Message Mercury112Sim::Goods(uint8_t letter, uint32_t code) {
    Message m{letter, {}};
    PutBe(m.payload, code, 4);
    return m;
}

Mercury112Sim::Message Mercury112Sim::GoodsText(uint8_t letter, const std::string& code) {
    // A longer code is cut to 13 bytes and a shorter one filled with zeros, so the frame length
    // stays fixed.
    Message m{letter, code.substr(0, 13)};
    m.payload.resize(13, '\0');
    return m;
}

Mercury112Sim::Message Mercury112Sim::Sale(uint8_t kind, uint8_t department, uint8_t hour, uint8_t minute, bool goods,
                                           uint32_t amount, uint32_t thousandths) {
    Message m{'f', {}};
    m.payload = {char(kind), char(department), char(hour), char(minute)};
    // The reference is 1 for any sale with goods. With the four bytes before it and the two
    // numbers after it, the payload is 16 bytes.
    PutBe(m.payload, goods ? 1 : 0xFFFFFFFFu, 4);
    PutBe(m.payload, amount, 4);
    PutBe(m.payload, thousandths, 4);
    return m;
}

Mercury112Sim::Message Mercury112Sim::Close(uint8_t paymentKind, uint16_t number) {
    Message m{'g', std::string(1, char(paymentKind))};
    PutBe(m.payload, number, 2);
    return m;
}

Mercury112Sim::Mercury112Sim(PtyPair& pty, uint32_t number)
    : m_number(number), m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }, DeviceLoop::Timing{true, {}}) {}

Mercury112Sim::~Mercury112Sim() = default;

void Mercury112Sim::Queue(const Message& m) {
    std::lock_guard lock(m_lock);
    // Numbers run from 0 in the order of queueing; they are what ReplyTo and WaitReply take as
    // nth.
    m_queue.emplace_back(m, m_count++);
}

bool Mercury112Sim::Settled() {
    std::lock_guard lock(m_lock);
    // A message leaves the queue when it is first sent, so an empty queue alone does not mean it
    // was answered.
    return m_queue.empty() && !m_busy;
}

int Mercury112Sim::Polls() {
    std::lock_guard lock(m_lock);
    return m_polls;
}

int Mercury112Sim::Repeats() {
    std::lock_guard lock(m_lock);
    return m_repeats;
}

void Mercury112Sim::ForeignNextFrame() {
    std::lock_guard lock(m_lock);
    m_foreign = true;
}

void Mercury112Sim::SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause) {
    // m_faults shares m_lock, which one thread must not lock twice, so this call comes before the
    // lock.
    m_faults.Delay(delay);
    std::lock_guard lock(m_lock);
    m_loop.PauseAfterNextSend(pause);
}

void Mercury112Sim::OnByte(uint8_t b) {
    // A frame starts with its length, so a first byte outside 8 to 190 cannot begin one. It is
    // dropped alone, and the next byte is tried as a start.
    if (m_rx.empty() && (b < 8 || b > 190)) {
        m_violations->Report("mercury112: stray byte " + std::to_string(b));
        return;
    }
    m_rx.push_back(char(b));
    // The cast matters where char is signed: a length of 190 would otherwise read as -66.
    if (m_rx.size() == uint8_t(m_rx[0])) {
        const std::string f = m_rx;
        m_rx.clear();
        OnFrame(f);
    }
}

void Mercury112Sim::OnFrame(const std::string& f) {
    if (Negated(f.substr(0, f.size() - 1)) != uint8_t(f.back())) {
        m_violations->Report("mercury112: frame with a wrong check");
        return;
    }
    // Returning here leaves the message in flight untouched, so it is repeated once overdue.
    if (ReadBe(f, 2, 4) != m_number) {
        m_violations->Report("mercury112: frame for register " + std::to_string(ReadBe(f, 2, 4)));
        return;
    }
    if (f[6] != 0) m_violations->Report("mercury112: byte 6 is not 0");
    const uint8_t cmd = uint8_t(f[1]);
    const std::string payload = f.substr(7, f.size() - 8);
    if (cmd == 1) {
        if (!payload.empty()) m_violations->Report("mercury112: poll with a payload");
        ++m_polls;
        if (m_busy) {
            // Repeated only when its answer is overdue: a poll that crossed it is no reason. The
            // register's own time from its message to this poll, as the server wrote it, however
            // late this end reads it: a poll written while the message was still on its way, or
            // soon after it, is one the server wrote before it had the message.
            if (!m_loop.Sending() && m_loop.HeardAt() - m_loop.LastSentAt() > Scaled(kOverdue)) {
                ++m_repeats;
                SendInFlight();
            }
        } else if (!m_queue.empty()) {
            // Kept whole after leaving the queue, because a repeat sends it again from here.
            m_inFlight = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
            SendInFlight();
        }
        return;
    }
    if (!m_busy) {
        m_violations->Report("mercury112: answer " + std::to_string(cmd) + " without a message");
        return;
    }
    const uint8_t letter = m_inFlight.first.command;
    // Answers 2, 3 and 4 carry data only for their own letter and must be empty for others. A5
    // fits only 'f' and 'g'; size_t(-1) matches no payload, so any other letter is turned down
    // below.
    size_t expected = 0;
    switch (cmd) {
    case 2: expected = letter == 'd' ? 24 : 0; break;
    case 3: expected = letter == 'e' ? 24 : 0; break;
    case 4: expected = letter == 'h' ? 4 : 0; break;
    case 0xA5: expected = letter == 'f' || letter == 'g' ? 0 : size_t(-1); break;
    default:
        m_violations->Report("mercury112: unknown command " + std::to_string(cmd));
        return;
    }
    if (payload.size() != expected) {
        m_violations->Report("mercury112: answer " + std::to_string(cmd) + " does not fit message " +
                             std::string(1, char(letter)));
        return;
    }
    const size_t nth = m_inFlight.second;
    // The command byte goes first, so even an answer without payload is kept as one byte and
    // differs from the "" of no answer yet.
    m_own.Reply(nth, std::string(1, char(cmd)) + payload);
    m_busy = false;
}

void Mercury112Sim::SendInFlight() {
    // The check is worked out over the changed number, so a foreign frame is wrong in its number
    // alone. The flag serves one frame; a repeat carries the right number again.
    std::string f = Mercury112WireFrame(m_foreign ? m_number + 1 : m_number, m_inFlight.first.command,
                                        m_inFlight.first.payload);
    m_foreign = false;
    // Flipping bits in the check byte makes it wrong for certain, while the length still holds.
    if (m_faults.TakeCorrupt()) f.back() = char(f.back() ^ 0x33);
    m_faults.Send(m_loop, std::move(f));
}

}  // namespace sim

/*
 * Plays a cash register that hands its messages to a server over a pty, one at a time, in a polled
 * or a passive form. Static builders make the message bytes, Queue stores them and SendCurrent
 * frames the one in flight; the server's frames, cut out by OnByte, drive the states Idle, Sent
 * and AwaitAnswer. Once a message is acknowledged with C6, a C5 makes the register send its own C5
 * to ask for the answer, and data or another C5 finishes it. The polled form waits for a C5 to
 * start, the passive one starts by itself.
 */
#include "tests/sim/ekr/ekr_sim.h"

#include <thread>
#include <utility>

#include "tests/sim/harness/test_scale.h"

namespace sim {

namespace {

constexpr uint8_t kMark = 0x7F, kStart = 0x02, kData = 0x80, kPoll = 0xC5, kAck = 0xC6, kCheckError = 0xD5;

uint8_t Bcd(int v) { return uint8_t(((v / 10 % 10) << 4) | (v % 10)); }

// A code of up to 18 digits as 9 packed bytes, least significant first.
std::string PackedCode(const std::string& code) {
    // Keeps the last 18 digits and pads shorter codes with zeros in front; only digits are
    // expected. "1234" comes out as 34 12 followed by seven zero bytes.
    std::string digits = code.size() > 18 ? code.substr(code.size() - 18) : code;
    digits.insert(0, 18 - digits.size(), '0');
    std::string out;
    for (size_t i = 0; i < 9; ++i) {
        const size_t hi = 16 - 2 * i;
        out.push_back(char(((digits[hi] - '0') << 4) | (digits[hi + 1] - '0')));
    }
    return out;
}

std::string WithLength(std::string m) {
    // Byte 2 counts what follows it, so it can only be set once the message is complete; an item
    // message of 6 + 9 + 5 + 1 = 21 bytes carries 18.
    m[2] = char(m.size() - 3);
    return m;
}

// An item message: kind, code, a number and a last byte.
std::string ItemMessage(uint8_t code, uint8_t kind, const std::string& goods, uint64_t number, uint8_t last) {
    std::string m{0x0A, char(code), 0, char(kind), 0, 0};
    m += PackedCode(goods);
    m += EkrSim::Packed(number, 5);
    m.push_back(char(last));
    return WithLength(m);
}

}  // namespace

// Two digits a byte, lowest pair first: Packed(12345, 3) is 45 23 01. Digits beyond the width are
// dropped.
std::string EkrSim::Packed(uint64_t value, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        out.push_back(char(Bcd(int(value % 100))));
        value /= 100;
    }
    return out;
}

std::string EkrSim::Hello(const std::string& factory, const std::string& number, uint8_t status, bool passive) {
    std::string m{0x09, 0x02, 0};
    std::string f = factory.substr(0, 12);
    f.resize(12, ' ');
    m += f + number;
    m.push_back(char(status));
    if (passive) m.push_back(0);
    return WithLength(m);
}

std::string EkrSim::Goods(uint8_t kind, const std::string& code, uint64_t thousandths) {
    return ItemMessage(0x01, kind, code, thousandths, 0);
}

std::string EkrSim::Cancel() { return WithLength(std::string{0x0A, 0x03, 0}); }
std::string EkrSim::Annul() { return WithLength(std::string{0x0A, 0x04, 0}); }

std::string EkrSim::Discount(uint64_t amount, bool packed) {
    std::string m{0x0A, 0x05, 0};
    m.append(11, '\0');
    if (packed) {
        m += Packed(amount, 7);
    } else {
        for (int i = 0; i < 7; ++i) m.push_back(char((amount >> (8 * i)) & 0xFF));
    }
    return WithLength(m);
}

std::string EkrSim::Close(int day, int month, int year, int hour, int minute, uint8_t payment, uint64_t paid,
                          uint32_t ticket, uint8_t operatorId, bool passive) {
    std::string m{0x0A, 0x07, 0, 0, char(Bcd(day)), char(Bcd(month))};
    // Both forms take four bytes, so the fields after them stay at the same offsets: 2024 is sent
    // as 24 with a zero after the minute, or as 20 24.
    if (passive) {
        m += {char(Bcd(year % 100)), char(Bcd(hour)), char(Bcd(minute)), 0};
    } else {
        m += {char(Bcd(year / 100)), char(Bcd(year % 100)), char(Bcd(hour)), char(Bcd(minute))};
    }
    m.push_back(char(payment));
    m += Packed(paid, 7);
    m += Packed(ticket, 4);
    m.push_back(0);
    m.push_back(char(operatorId));
    return WithLength(m);
}

std::string EkrSim::Price(const std::string& code, uint64_t price, uint8_t department) {
    return ItemMessage(0x08, 1, code, price, department);
}

std::string EkrSim::Frame(const std::string& message) const {
    std::string f{char(kMark), char(kStart), char(m_address), char(kData), char(message.size())};
    f += message;
    // The sum covers the length and the message but not the four bytes before them, modulo 256.
    // Cancel's 0A 03 00 gives 03 + 0A + 03 + 00 = 10.
    uint8_t check = uint8_t(message.size());
    for (char c : message) check = uint8_t(check + uint8_t(c));
    f.push_back(char(check));
    return f;
}

EkrSim::EkrSim(PtyPair& pty, uint8_t address, bool passive)
    : m_address(address), m_passive(passive),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }, DeviceLoop::Timing{true, {}}) {}

EkrSim::~EkrSim() = default;

void EkrSim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(message);
    m_own.Add();
    // The 2102 speaks unasked.
    if (m_passive && m_state == State::Idle) SendNext();
}

// Takes effect at the first poll that finds the message acknowledged: the register then falls
// silent where it would have asked for the answer, until AskAnswer, SayAgain or AskNow.
void EkrSim::HoldAfterAck() {
    std::lock_guard lock(m_lock);
    m_holdNext = true;
}

bool EkrSim::WaitHeld(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (m_holding) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void EkrSim::AskAnswer() {
    std::lock_guard lock(m_lock);
    m_resume = Resume::Ask;
    if (m_passive) GoOn();   // never polled: it speaks at once
}

void EkrSim::SayAgain() {
    std::lock_guard lock(m_lock);
    m_resume = Resume::Again;
    if (m_passive) GoOn();
}

void EkrSim::AskNow() {
    std::lock_guard lock(m_lock);
    m_resume = Resume::Ask;
    GoOn();
}

void EkrSim::GoOn() {
    // Needs both a hold and a choice; the choice is used up here, so it lets the register go on
    // once. Saying the message again puts it back to Sent, where it needs a new acknowledgement.
    if (!m_holding || m_resume == Resume::None) return;
    m_holding = false;
    if (std::exchange(m_resume, Resume::None) == Resume::Again) {
        SendCurrent();
    } else {
        m_state = State::AwaitAnswer;
        m_loop.Send(std::string{char(kMark), char(kStart), char(m_address), char(kPoll)});
    }
}

void EkrSim::SendRaw(const std::string& bytes) {
    std::lock_guard lock(m_lock);
    m_loop.Send(bytes);
}

std::vector<uint8_t> EkrSim::Controls() {
    std::lock_guard lock(m_lock);
    return m_controls;
}

size_t EkrSim::CheckErrors() {
    std::lock_guard lock(m_lock);
    return m_checkErrors;
}

size_t EkrSim::FramesSaid() {
    std::lock_guard lock(m_lock);
    return m_framesSaid;
}

void EkrSim::SendNext() {
    if (m_queue.empty()) return;
    m_inFlight = m_queue.front();
    m_queue.pop_front();
    SendCurrent();
}

void EkrSim::SendCurrent() {
    std::string f = Frame(m_inFlight);
    if (m_faults.TakeCorrupt()) f.back() = char(f.back() ^ 0x01);
    // 7F inside the frame is stuffed.
    std::string out = f.substr(0, 2);
    // The two opening bytes go as they are; from there on 7F becomes 7F 10, which a receiver can
    // tell from the 7F 02 that opens a frame.
    for (size_t i = 2; i < f.size(); ++i) {
        out.push_back(f[i]);
        if (uint8_t(f[i]) == kMark) out.push_back(0x10);
    }
    m_state = State::Sent;
    m_acked = false;
    ++m_unreplied;
    ++m_framesSaid;
    m_faults.Send(m_loop, std::move(out));
}

// Expects a message in flight: Finish empties m_inFlight, so callers check the state first. A
// discount gets data only in the polled form; cancel, annul, close and price get none and end on a
// poll.
bool EkrSim::AnswerDue() const {
    const uint8_t cls = uint8_t(m_inFlight[0]), code = uint8_t(m_inFlight[1]);
    if (cls == 0x09) return code == 0x02;
    if (code == 0x01) return true;
    return code == 0x05 && !m_passive;
}

void EkrSim::Finish(const std::string& reply) {
    // Messages leave the queue in order, so with 3 added and 1 still waiting the current one has
    // index 3 - 1 - 1 = 1.
    const size_t n = m_own.Count() - m_queue.size() - 1;
    m_own.Reply(n, reply);
    m_own.Done(n);
    m_state = State::Idle;
    m_inFlight.clear();
}

void EkrSim::OnByte(uint8_t b) {
    if (m_rx.empty() && b != kMark) {
        Violation("stray byte " + std::to_string(b));
        return;
    }
    m_rx.push_back(char(b));
    if (m_rx.size() == 2 && b != kStart) {
        Violation("second byte " + std::to_string(b));
        m_rx.clear();
        return;
    }
    if (m_rx.size() < 4) return;
    // Codes from C0 up are whole at four bytes. Anything else has its length in byte 4 and ends
    // after 5 + length + 1 bytes, so an answer of 72 makes 78.
    if (uint8_t(m_rx[3]) >= 0xC0) {
        const std::string f = m_rx;
        m_rx.clear();
        OnServerFrame(f);
        return;
    }
    if (m_rx.size() >= 6 && m_rx.size() == size_t(uint8_t(m_rx[4])) + 6) {
        const std::string f = m_rx;
        m_rx.clear();
        OnServerFrame(f);
    }
}

void EkrSim::OnServerFrame(const std::string& f) {
    if (uint8_t(f[2]) != m_address) {
        Violation("frame for address " + std::to_string(uint8_t(f[2])));
        return;
    }
    if (uint8_t(f[3]) >= 0xC0) {
        OnControl(uint8_t(f[3]));
        return;
    }
    if (uint8_t(f[3]) != kData) Violation("frame kind " + std::to_string(uint8_t(f[3])));
    const size_t length = uint8_t(f[4]);
    const std::string data = f.substr(5, length);
    uint8_t check = uint8_t(length);
    for (char c : data) check = uint8_t(check + uint8_t(c));
    if (check != uint8_t(f.back())) {
        Violation("bad check of an answer");
        // The state stays AwaitAnswer, so a repeated answer can still finish the message.
        m_loop.Send(std::string{char(kMark), char(kStart), char(m_address), char(kCheckError)});
        return;
    }
    if (m_state != State::AwaitAnswer || !AnswerDue()) {
        Violation("data answer out of turn");
        return;
    }
    const uint8_t cls = uint8_t(m_inFlight[0]), code = uint8_t(m_inFlight[1]);
    // An answer repeats the message's class and carries its code plus one; the goods answer must
    // be 72 bytes long when its third byte is zero. A misfit is reported but still acknowledged
    // and finished, so the dialogue goes on.
    const bool fits = data.size() >= 3 && uint8_t(data[0]) == cls && uint8_t(data[1]) == code + 1 &&
                      !(cls == 0x0A && code == 0x01 && data[2] == 0 && data.size() != 72);
    if (!fits) Violation("answer does not fit its message");
    m_loop.Send(std::string{char(kMark), char(kStart), char(m_address), char(kAck)});
    Finish(data);
    if (m_passive) SendNext();
}

void EkrSim::OnControl(uint8_t code) {
    m_controls.push_back(code);
    // A reply to a copy of a frame (the passive register's check error has no "go on"), and the
    // "go on" of the reply before.
    const bool reply = (code == kAck || code == kCheckError) && m_unreplied > 0;
    if (reply) {
        --m_unreplied;
        m_goOn = code == kAck || !m_passive;
    }
    const bool goOn = code == kPoll && std::exchange(m_goOn, false);
    if (m_holding) {
        // Busy: the server's polls go unanswered until the test lets the register go on.
        if (code == kPoll && !goOn) GoOn();
        return;
    }
    switch (m_state) {
    case State::Idle:
        // A "go on" left over from a repeated copy must not start the next message.
        if (code == kPoll && !goOn && !m_passive) SendNext();
        else if (code == kAck && !reply) Violation("acknowledgement out of turn");
        break;
    case State::Sent:
        if (code == kAck) {
            m_acked = true;
        } else if (code == kCheckError) {
            ++m_checkErrors;
            // The passive form repeats at once; the polled one leaves m_acked false and repeats at
            // the next poll.
            if (m_passive) SendCurrent();
        } else if (code == kPoll) {
            if (m_acked && std::exchange(m_holdNext, false)) {
                m_holding = true;
            } else if (m_acked) {
                m_state = State::AwaitAnswer;
                m_loop.Send(std::string{char(kMark), char(kStart), char(m_address), char(kPoll)});
            } else if (!m_passive) {
                SendCurrent();   // the server did not take it, or the poll crossed it
            }
        }
        break;
    case State::AwaitAnswer:
        // The reply to a copy said again, and its "go on": the register has asked already.
        if (code != kPoll || goOn) break;
        // A poll written before the ask went out (the server polled again while a slowed
        // register had not read its last poll) crossed the ask: it is no reply to it.
        if (!m_passive && (m_loop.Sending() || m_loop.HeardAt() < m_loop.LastSentAt())) break;
        // A fresh poll in place of data means the server has nothing to give. Where data is due
        // that is a violation; otherwise it ends the message with an empty reply, and the same
        // poll starts the next one.
        if (AnswerDue()) {
            // Nothing current: the register takes its message for lost and says it again.
            Violation("no answer where one is due");
            SendCurrent();
            break;
        }
        Finish("");
        SendNext();
        break;
    }
}

}  // namespace sim

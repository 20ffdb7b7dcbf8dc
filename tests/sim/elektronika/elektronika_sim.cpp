/*
 * Plays the register's half of the link as a state machine driven by what the server writes.
 * OnByte sorts the input into single control bytes for OnSingle and checked frames for OnFrame,
 * and these two move m_state from the identity exchange on to sending the queued messages one at a
 * time. The static builders only make texts; SendFrame adds the framing. The handlers touch the
 * shared state without locking, so they count on m_lock being held for them, while Queue, Poll and
 * the like take it themselves.
 */
#include "tests/sim/elektronika/elektronika_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <cstdio>
#include <thread>

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kStx = 0x02, kEtx = 0x03, kAck = 0x06, kNak = 0x15, kPoll = 0x19;

// The byte sum modulo 256, written as two characters of 0x30 plus a nibble, high nibble first. For
// ":000000000" the sum is 0x1EA, kept as 0xEA, which gives '>' and ':'. Both characters stay
// within 0x30 to 0x3F, so a check can't be taken for ETX.
std::string Check(const std::string& text) {
    uint8_t sum = 0;
    for (char c : text) sum = uint8_t(sum + uint8_t(c));
    return std::string{char((sum >> 4) + 0x30), char((sum & 0x0F) + 0x30)};
}

std::string Padded(std::string s, size_t width) {
    s.resize(width, '0');
    return s;
}

}  // namespace

// Nibbles above 9 run on into the characters after '9': 0x12AF becomes "000012:?".
std::string ElektronikaSim::AmountText(uint32_t amount) {
    std::string s;
    for (int shift = 28; shift >= 0; shift -= 4) s.push_back(char('0' + ((amount >> shift) & 0x0F)));
    return s;
}

std::string ElektronikaSim::Goods(char type, const std::string& code, int64_t thousandths, int operatorDigit) {
    // A long code keeps its last 12 characters and a short one gets zeros in front, so the insert
    // count can't go below zero.
    std::string field = code.size() > 12 ? code.substr(code.size() - 12) : code;
    field.insert(0, 12 - field.size(), '0');
    char quantity[32];
    // The sign goes into the '8' or '0' before the digits, so -1500 is written as '8' and
    // "001500". Six digits is a minimum: a larger quantity lengthens the message.
    std::snprintf(quantity, sizeof quantity, "%06lld",
                  static_cast<long long>(thousandths < 0 ? -thousandths : thousandths));
    return std::string(1, type) + "0000" + char('0' + operatorDigit) + field + (thousandths < 0 ? '8' : '0') +
           quantity;
}

std::string ElektronikaSim::Line(int operatorDigit, int department, uint32_t amount, bool negative, char mark) {
    std::string s = "<0000";
    s += char('0' + operatorDigit);
    s += negative ? '8' : '0';
    s += char('0' + department);
    // Padding to 14 and then 26 puts the amount at offset 14 and the mark at offset 26.
    s = Padded(s, 14) + AmountText(amount);
    return Padded(s, 26) + mark;
}

std::string ElektronikaSim::Discount(int operatorDigit, uint32_t amount, bool negative, char kind) {
    std::string s = "60000";
    s += char('0' + operatorDigit);
    s += negative ? '8' : '0';
    s = Padded(s, 20) + AmountText(amount);
    return Padded(s, 32) + kind;
}

std::string ElektronikaSim::Subtotal(uint32_t amount, bool negative) {
    std::string s = "700000";
    s += negative ? '8' : '0';
    return Padded(s, 8) + AmountText(amount);
}

std::string ElektronikaSim::Payment(uint32_t amount, bool negative, int kind) {
    std::string s = "800000";
    s += negative ? '8' : '0';
    s = Padded(s, 8) + AmountText(amount);
    return Padded(s, 20) + char('0' + kind);
}

std::string ElektronikaSim::Close(const std::string& ticket) { return "900000" + ticket; }

std::string ElektronikaSim::Frame(const std::string& text) {
    return std::string(1, char(kStx)) + text + Check(text) + char(kEtx);
}

ElektronikaSim::ElektronikaSim(PtyPair& pty, uint32_t netNumber, const std::string& factory, bool identified)
    : m_address([&] {
          char buf[8];
          std::snprintf(buf, sizeof buf, "%04u", netNumber % 10000);
          return std::string(buf);
      }()),
      m_factory(factory), m_state(identified ? State::Idle : State::Unknown),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}

ElektronikaSim::~ElektronikaSim() = default;

void ElektronikaSim::Poll() {
    std::lock_guard lock(m_lock);
    m_loop.Send(std::string(1, char(kPoll)));
}

void ElektronikaSim::SetFactory(const std::string& factory) {
    std::lock_guard lock(m_lock);
    m_factory = factory;
}

size_t ElektronikaSim::IdentitiesGiven() {
    std::lock_guard lock(m_lock);
    return m_identities;
}

// Identifying doesn't count yet, as the server may still refuse the identity; its next 19 is what
// moves the state on. The lock is let go between looks so that the handlers can run.
bool ElektronikaSim::WaitIdentified(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (m_state == State::Idle || m_state == State::Sent) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

void ElektronikaSim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(message);
    // One entry per queued message keeps m_own in step with m_queue: the message in flight has the
    // index Count() - m_queue.size() - 1, so with three queued and two still waiting it is 3 - 2 -
    // 1 = 0.
    m_own.Add();
    // The register polls; the server's 19 lets the message go.
    if (m_state == State::Idle) m_loop.Send(std::string(1, char(kPoll)));
}

size_t ElektronikaSim::AnswerFrames() {
    std::lock_guard lock(m_lock);
    return m_answerFrames;
}

void ElektronikaSim::RefuseAnswers(int count) {
    std::lock_guard lock(m_lock);
    m_refuse = count;
}

void ElektronikaSim::RefuseIdentity(bool refuse) {
    std::lock_guard lock(m_lock);
    m_refuseIdentity = refuse;
}

size_t ElektronikaSim::IdentityRequests() {
    std::lock_guard lock(m_lock);
    return m_identityRequests;
}

void ElektronikaSim::SendFrame(const std::string& text) {
    std::string f = Frame(text);
    // This is the second check character, just before ETX; flipping its low bit keeps it within
    // 0x30 to 0x3F, so the frame still ends at its ETX. Only this copy is spoilt, and a resend
    // after 15 is built anew.
    if (m_faults.TakeCorrupt()) f[f.size() - 2] = char(f[f.size() - 2] ^ 0x01);
    m_faults.Send(m_loop, std::move(f));
}

void ElektronikaSim::SendNext() {
    if (m_queue.empty()) {
        m_state = State::Idle;
        return;
    }
    m_inFlight = m_queue.front();
    m_queue.pop_front();
    m_state = State::Sent;
    m_acked = false;
    m_answerFrames = 0;
    SendFrame(m_inFlight);
}

void ElektronikaSim::OnByte(uint8_t b) {
    if (m_rx.empty()) {
        if (b == kStx || b == 0x04 || b == 0x05) m_rx.push_back(char(b));
        else OnSingle(b);
        return;
    }
    m_rx.push_back(char(b));
    if (b != kEtx) return;
    // A frame opened by STX has a one-byte header, one opened by 04 or 05 a two-byte one. An ETX
    // that comes too early to leave room for the check is taken as content. With 05 02 and a
    // four-character address the frame is 9 bytes and the text 9 - 2 - 3 = 4.
    const size_t header = m_rx[0] == char(kStx) ? 1 : 2;
    if (m_rx.size() < header + 3) return;
    const std::string text = m_rx.substr(header, m_rx.size() - header - 3);
    const std::string check = m_rx.substr(m_rx.size() - 3, 2);
    const std::string head = m_rx.substr(0, header);
    m_rx.clear();
    if (check != Check(text)) {
        Violation("bad check");
        m_loop.Send(std::string(1, char(kNak)));
        return;
    }
    OnFrame(head, text);
}

void ElektronikaSim::OnSingle(uint8_t b) {
    switch (b) {
    case kPoll:
        if (m_state == State::Unknown) m_loop.Send(std::string(1, char(kPoll)));
        else if (m_state == State::IdentityAsked) {
            // The server gave the identity exchange up: start it again.
            m_state = State::Unknown;
            m_loop.Send(std::string(1, char(kPoll)));
        }
        else if (m_state == State::Identifying) SendNext();   // the identity was taken
        else if (m_state == State::Sent && m_acked) {
            if (m_refuse > 0) break;   // the refused answer is still to come again
            // Only a 19 after the acknowledgement gets here; one before it changes nothing, and
            // the message stays in flight.
            m_own.Done(m_own.Count() - m_queue.size() - 1);
            SendNext();
        } else if (m_state == State::Idle) SendNext();
        break;
    case kAck:
        if (m_state == State::Sent) m_acked = true;
        break;
    case kNak:
        if (m_state == State::Sent && !m_acked) SendFrame(m_inFlight);
        else if (m_state == State::Identifying) SendFrame("900000000" + m_factory);
        break;
    default: Violation("single byte " + std::to_string(b));
    }
}

void ElektronikaSim::OnFrame(const std::string& head, const std::string& text) {
    if (head == std::string{0x05, 0x02}) {
        if (text != m_address) Violation("identity request for " + text);
        ++m_identityRequests;
        if (m_refuseIdentity) {
            // Asked, it goes on without telling.
            if (m_state == State::Unknown) m_state = State::Idle;
            m_loop.Send(std::string(1, char(kNak)));
            return;
        }
        m_state = State::IdentityAsked;
        m_loop.Send(std::string(1, char(kAck)));
        return;
    }
    if (m_refuseIdentity && head.size() == 1 && text == ":000000000") {
        m_loop.Send(std::string(1, char(kNak)));
        return;
    }
    if (m_state == State::IdentityAsked && head.size() == 1 && text == ":000000000") {
        m_state = State::Identifying;
        ++m_identities;
        SendFrame("900000000" + m_factory);
        return;
    }
    if (m_state != State::Sent || !m_acked) {
        Violation("answer out of turn");
        return;
    }
    ++m_answerFrames;
    if (m_refuse > 0) {
        --m_refuse;
        m_loop.Send(std::string(1, char(kNak)));
        return;
    }
    // The answer is stored now, but the message is over only at a later 19 from the server, so a
    // test that waits for that finds the reply in place.
    m_own.Reply(m_own.Count() - m_queue.size() - 1, head.size() == 2 ? head + text : text);
    m_loop.Send(std::string(1, char(kAck)));
}

}  // namespace sim

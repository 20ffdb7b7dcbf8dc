/*
 * Acts as the register in an exchange of lines driven by the server's polls. OnByte gathers bytes
 * until a message is complete, OnPoll sends the next queued line, and OnAnswer stores the reply
 * and deals with its ACK. m_state goes from Idle to WaitAck when a line is sent, to WaitAnswer on
 * ACK, and back to Idle on the answer or on ENQ. These handlers take no lock themselves and rely
 * on their caller holding m_lock; the waiting calls release it between looks so the handlers can
 * run.
 */
#include "tests/sim/bst001f/bst001f_sim.h"

#include <cstdio>
#include <thread>

#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kLf = 0x0A, kCr = 0x0D, kAck = 0x06, kEnq = 0x05, kDc1 = 0x11, kDc3 = 0x13;

std::string TwoDigits(unsigned n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02u", n % 100);
    return b;
}

}  // namespace

Bst001Sim::Bst001Sim(PtyPair& pty, unsigned netNumber)
    : m_number(TwoDigits(netNumber)), m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}

// Shifts the message, highest bit first, through a 16-bit register and applies 0x8001 whenever a 1
// falls out. The two added zero bytes push the last message bits through: the single byte 0x01
// stands at 0x8000 after 15 of those 16 shifts and ends as 0x8001.
uint16_t Bst001Sim::Check(const std::string& bytes) {
    uint32_t v = 0;
    const std::string all = bytes + std::string(2, '\0');
    for (char c : all)
        for (int i = 7; i >= 0; --i) {
            const uint32_t out = v >> 15;
            v = ((v << 1) & 0xFFFF) | ((uint8_t(c) >> i) & 1u);
            if (out) v ^= 0x8001;
        }
    return uint16_t(v);
}

// Maps byte for byte, so the length stays the same: 0x61 becomes 0xC1 by the offset, while 0x7B
// becomes 0xDC from the table, as the last five are not in code page order.
std::string Bst001Sim::FromRegister(const std::string& bytes) {
    static const uint8_t tail[] = {0xDC, 0xDE, 0xDF, 0xDB, 0xDD};   // 0x7B..0x7F: Ь Ю Я Ы Э
    std::string out;
    for (char ch : bytes) {
        const uint8_t c = uint8_t(ch);
        if (c >= 0x60 && c <= 0x7A)
            out.push_back(char(0xC0 + (c - 0x60)));
        else if (c >= 0x7B && c <= 0x7F)
            out.push_back(char(tail[c - 0x7B]));
        else
            out.push_back(ch);
    }
    return out;
}

void Bst001Sim::SetSilent(bool silent) { m_loop.SetSilent(silent); }

void Bst001Sim::WithholdNextAck() {
    std::lock_guard lock(m_lock);
    m_withholdAck = true;
}

void Bst001Sim::HoldNextAck() {
    std::lock_guard lock(m_lock);
    m_ackHold = AckHold::Armed;
}

bool Bst001Sim::WaitAckHeld(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (m_ackHold == AckHold::Held) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// A hold that is still armed, with no answer caught yet, is cancelled without sending anything.
void Bst001Sim::ReleaseAck() {
    std::lock_guard lock(m_lock);
    if (m_ackHold == AckHold::Held) m_loop.Send(std::string(1, char(kAck)));
    m_ackHold = AckHold::None;
}

void Bst001Sim::Queue(const std::string& text) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(text);
}

bool Bst001Sim::Idle() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_state == State::Idle;
}

std::vector<std::string> Bst001Sim::Answers() {
    std::lock_guard lock(m_lock);
    return m_answers;
}

bool Bst001Sim::WaitAnswers(size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    for (;;) {
        {
            std::lock_guard lock(m_lock);
            if (m_answers.size() >= n && m_state == State::Idle) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

int Bst001Sim::Enqs() {
    std::lock_guard lock(m_lock);
    return m_enqs;
}

int Bst001Sim::Polls() {
    std::lock_guard lock(m_lock);
    return m_polls;
}

void Bst001Sim::OnPoll() {
    ++m_polls;
    // The line reached the server after its silence time had passed: this poll crossed it, and the
    // line still waits for its acknowledgement. One lost instead is never acknowledged nor answered.
    if (m_state == State::WaitAck) return;
    if (m_state == State::WaitAnswer) {
        Violation("poll while a line waits for its answer");
        m_state = State::Idle;
    }
    // While an ACK is kept, the next line stays in the queue for a later poll.
    if (m_queue.empty() || m_ackHold == AckHold::Held) return;
    const std::string text = m_queue.front();
    m_queue.pop_front();
    std::string body = text + char(kCr);
    const uint16_t check = Check(body);
    std::string line = std::string(1, char(kLf)) + body;
    line.push_back(char(check >> 8));
    // The check covers the text and the CR but not the LF. Flipping its lowest bit always makes it
    // wrong.
    line.push_back(char(m_faults.TakeCorrupt() ? (check & 0xFF) ^ 0x01 : check & 0xFF));
    // The kind is the first character of the third field.
    size_t f = text.find(';');
    // In 5;2;1abc the second semicolon is at index 3, so the kind is 1. A missing or empty third
    // field gives 0, a kind that takes no ACK.
    f = f == std::string::npos ? f : text.find(';', f + 1);
    m_kind = f == std::string::npos || f + 1 >= text.size() ? '0' : text[f + 1];
    m_state = State::WaitAck;
    m_faults.Send(m_loop, std::move(line));
}

void Bst001Sim::OnAnswer(const std::string& text) {
    m_answers.push_back(FromRegister(text));
    m_state = State::Idle;
    const bool acked = m_kind == '1' || m_kind == '7' || m_kind == 'B' || m_kind == 'F' || m_kind == '4';
    // An armed hold wins over withholding and waits for an answer that takes an ACK, while
    // m_withholdAck is used up by the next answer of whatever kind.
    if (acked && m_ackHold == AckHold::Armed) {
        m_ackHold = AckHold::Held;
    } else if (acked && !m_withholdAck) {
        m_loop.Send(std::string(1, char(kAck)), 20ms);
    }
    m_withholdAck = false;
}

void Bst001Sim::OnByte(uint8_t b) {
    m_rx.push_back(char(b));
    const std::string r = m_rx;
    // A frame: LF text CR check check.
    if (uint8_t(r[0]) == kLf) {
        // A CR third from the end completes the frame; four bytes are an empty text. For LF, A, CR
        // and two check bytes, body becomes A and CR, the part the check covers.
        if (r.size() < 4 || uint8_t(r[r.size() - 3]) != kCr) return;
        const std::string body = r.substr(1, r.size() - 3);
        const uint16_t got = uint16_t(uint8_t(r[r.size() - 2]) << 8 | uint8_t(r[r.size() - 1]));
        const std::string text = body.substr(0, body.size() - 1);
        m_rx.clear();
        if (Check(body) != got) {
            Violation("answer with a wrong check");
            return;
        }
        if (m_state != State::WaitAnswer) {
            Violation("answer out of turn");
            return;
        }
        OnAnswer(text);
        return;
    }
    if (uint8_t(r[0]) == kDc1) {
        if (r.size() < 6) return;
        m_rx.clear();
        if (r != std::string(2, char(kDc1)) + m_number + std::string(2, char(kDc3))) {
            std::string hex;
            for (char c : r) hex += std::to_string(uint8_t(c)) + " ";
            Violation("poll for another register: " + hex);
            return;
        }
        OnPoll();
        return;
    }
    if (uint8_t(r[0]) == kDc3) {
        if (r.size() < 2) return;
        m_rx.clear();
        if (uint8_t(r[1]) != kDc3 || m_state != State::WaitAnswer) {
            Violation("empty answer out of turn");
            return;
        }
        OnAnswer("");
        return;
    }
    m_rx.clear();
    if (b == kAck && m_state == State::WaitAck) {
        m_state = State::WaitAnswer;
    } else if (b == kEnq && m_state == State::WaitAck) {
        // The refused line left the queue in OnPoll and is not sent again.
        ++m_enqs;
        m_state = State::Idle;
    } else {
        Violation("unexpected byte " + std::to_string(b));
    }
}

}  // namespace sim

#include "server/peripherals/rf21/rf21.h"

#include <chrono>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/device_text.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;

namespace {
constexpr uint8_t kFrameStart = 0xFF;
constexpr uint8_t kInvites = 0x80, kRefuses = 0x20;
constexpr uint8_t kUnsolicitedType = 15;
}  // namespace

CRF21::CRF21(CSerial& port) : port(port) {}

int CRF21::Result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

std::string CRF21::Answer() const {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

int CRF21::AnswerType() const {
    const std::string a = Answer();
    return a.size() > 3 ? uint8_t(a[3]) : -1;
}

unsigned long long CRF21::BcdToNumber(std::string_view bytes) {
    unsigned long long n = 0;
    for (char c : bytes) n = n * 100 + ((uint8_t(c) >> 4) % 10) * 10 + (uint8_t(c) & 0x0F) % 10;
    return n;
}

unsigned long long CRF21::AnswerNumber(size_t pos, size_t n) const {
    const std::string a = Answer();
    return pos < a.size() ? BcdToNumber(std::string_view(a).substr(pos, n)) : 0;
}

int CRF21::Command(const std::string& text) {
    if (text.size() > kMaxCommand) return kRf21TooLong;
    if (!devkit::SerialUsable(port)) {
        std::lock_guard lock(m_mutex);
        return m_result = kRf21NoAnswer;
    }
    // A printer that keeps sending status bytes without ever taking or answering the command
    // must not hold it for ever.
    const auto limit = Clock::now() + Timeout(kRf21Limit, 30000ms);
    {
        std::lock_guard lock(m_mutex);
        // A frame still coming (the rest of a late answer) is followed to its end: its bytes
        // are no status bytes, and it answers no command.
        m_rxAnswers = false;
        m_answer.clear();
        m_result = 0;
        m_pending = text + '\r';
        m_quiet = Timeout(kRf21Quiet, 1000ms);
        m_heard = Clock::now();
        m_waiting = true;
        m_answered.Reset();
    }
    FaultPoint("rf21.pending");   // a test holds the command while it waits for its invitation
    for (;;) {
        Clock::time_point quietEnd;
        {
            std::lock_guard lock(m_mutex);
            if (!m_waiting) break;
            quietEnd = m_heard + m_quiet;
        }
        const auto until = std::min(quietEnd, limit);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() > 0 && m_answered.Wait(left)) continue;
        std::lock_guard lock(m_mutex);
        if (!m_waiting) break;
        const auto now = Clock::now();
        if (now >= m_heard + m_quiet || now >= limit || !devkit::SerialUsable(port)) ExpireLocked();
    }
    return Result();
}

void CRF21::ExpireLocked() {
    m_waiting = false;
    m_pending.clear();
    m_rxAnswers = false;
    m_result = kRf21NoAnswer;
    m_answered.Set();
}

int CRF21::PrintText(std::string_view text) {
    return Command(Format("@%d%.16s", 1, devkit::ToOem(text.substr(0, 16)).c_str()));
}

void CRF21::OnReceive(const char* data, size_t length) {
    if (!data || length == 0) return;
    std::unique_lock lock(m_mutex);
    const auto now = Clock::now();
    // The command's silence ran out before these bytes came, whether or not its thread has
    // woken yet: they answer nothing.
    if (m_waiting && now >= m_heard + m_quiet) ExpireLocked();
    m_heard = now;
    // Frames are taken apart first, also while a command waits for its invitation: a late
    // answer coming then (whole, or its rest) is the late answer's, and only a byte outside
    // every frame is a status byte. The last one of the chunk decides.
    int status = -1;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(data[i]);
        if (m_rx.empty()) {
            if (c != kFrameStart) {
                status = c;
                continue;
            }
            // Only a frame begun after the command went out can be its answer.
            m_rxAnswers = m_waiting && m_pending.empty();
        }
        m_rx.push_back(char(c));
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            if (m_rxAnswers && m_waiting) {
                m_waiting = false;
                m_result = kRf21TooLong;
                m_answered.Set();
            }
            continue;
        }
        if (m_rx.size() <= 2 || m_rx.size() < size_t(uint8_t(m_rx[1])) + 2) continue;
        std::string frame;
        frame.swap(m_rx);
        if (frame.size() > 4 && frame[2] == 0 && uint8_t(frame[3]) == kUnsolicitedType && frame[4] != 0) continue;
        // An answer that comes when no command waits for one belongs to none.
        if (!m_rxAnswers || !m_waiting) continue;
        m_waiting = false;
        m_result = uint8_t(frame[2]);
        m_answer = frame;
        m_answered.Set();
    }
    if (status < 0 || !m_waiting || m_pending.empty()) return;
    if (status & kRefuses) {
        m_pending.clear();
        m_waiting = false;
        m_result = kRf21Refused;
        m_answered.Set();
    } else if (status & kInvites) {
        const std::string command = std::move(m_pending);
        m_pending.clear();
        m_result = 0;
        lock.unlock();
        const bool written = port.Write(command.data(), command.size());
        lock.lock();
        if (!written && m_waiting) {
            m_waiting = false;
            m_result = kRf21NoAnswer;
            m_answered.Set();
        }
    }
}

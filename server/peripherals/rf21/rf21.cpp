#include "server/peripherals/rf21/rf21.h"

#include <chrono>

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
    {
        std::lock_guard lock(m_mutex);
        m_rx.clear();
        m_answer.clear();
        m_result = 0;
        m_pending = text + '\r';
    }
    m_heard = false;
    m_answered.Reset();
    // A printer that keeps sending status bytes without ever taking or answering the command
    // must not hold it for ever.
    const auto limit = std::chrono::steady_clock::now() + Timeout(kRf21Limit, 30000ms);
    for (;;) {
        if (m_answered.Wait(Timeout(kRf21Quiet, 1000ms))) break;
        if (!m_heard.exchange(false) || std::chrono::steady_clock::now() >= limit || !devkit::SerialUsable(port)) {
            std::lock_guard lock(m_mutex);
            m_pending.clear();
            m_result = kRf21NoAnswer;
            m_answered.Set();
            break;
        }
    }
    return Result();
}

int CRF21::PrintText(std::string_view text) {
    return Command(Format("@%d%.16s", 1, devkit::ToOem(text.substr(0, 16)).c_str()));
}

void CRF21::OnReceive(const char* data, size_t length) {
    if (!data || length == 0) return;
    m_heard = true;
    std::unique_lock lock(m_mutex);
    if (!m_pending.empty()) {
        const uint8_t status = uint8_t(data[length - 1]);
        if (status & kRefuses) {
            m_pending.clear();
            m_result = kRf21Refused;
            lock.unlock();
            m_answered.Set();
        } else if (status & kInvites) {
            const std::string command = std::move(m_pending);
            m_pending.clear();
            m_result = 0;
            lock.unlock();
            if (!port.Write(command.data(), command.size())) {
                lock.lock();
                m_result = kRf21NoAnswer;
                lock.unlock();
                m_answered.Set();
            }
        }
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(data[i]);
        if (m_rx.empty() && c != kFrameStart) continue;
        m_rx.push_back(char(c));
        if (m_rx.size() > kMaxFrame) {
            m_rx.clear();
            m_result = kRf21TooLong;
            lock.unlock();
            m_answered.Set();
            lock.lock();
            continue;
        }
        if (m_rx.size() <= 2 || m_rx.size() < size_t(uint8_t(m_rx[1])) + 2) continue;
        std::string frame;
        frame.swap(m_rx);
        if (frame.size() > 4 && frame[2] == 0 && uint8_t(frame[3]) == kUnsolicitedType && frame[4] != 0) continue;
        // An answer that comes when no command waits belongs to none.
        if (m_answered.IsSet()) continue;
        m_result = uint8_t(frame[2]);
        m_answer = frame;
        lock.unlock();
        m_answered.Set();
        lock.lock();
    }
}

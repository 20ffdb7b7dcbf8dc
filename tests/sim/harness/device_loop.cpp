#include "tests/sim/harness/device_loop.h"

namespace sim {

using namespace std::chrono_literals;

DeviceLoop::DeviceLoop(PtyPair& pty, std::mutex& lock, Handler onByte, std::function<void()> outOfTurn)
    : m_pty(pty), m_lock(lock), m_onByte(std::move(onByte)), m_outOfTurn(std::move(outOfTurn)) {
    m_thread = std::thread(&DeviceLoop::Run, this);
}

DeviceLoop::~DeviceLoop() {
    m_stop = true;
    m_thread.join();
}

void DeviceLoop::Send(std::string bytes, std::chrono::milliseconds delay, size_t chunk,
                      std::chrono::milliseconds gap) {
    m_out.push_back({std::move(bytes), delay, chunk, gap});
}

void DeviceLoop::Run() {
    while (!m_stop) {
        if (m_paused) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const std::string bytes = m_pty.Master().ReadSome(20ms);
        std::vector<Out> out;
        {
            std::lock_guard lock(m_lock);
            bool reported = false;
            if (m_silent) m_unheard += bytes.size();
            for (size_t i = 0; i < bytes.size() && !m_silent; ++i) {
                if (m_outOfTurn && !m_out.empty() && !reported) {
                    m_outOfTurn();
                    reported = true;
                }
                m_onByte(static_cast<uint8_t>(bytes[i]));
            }
            out.swap(m_out);
            if (!out.empty()) m_sending = true;
        }
        for (const Out& o : out) {
            if (o.delay.count() > 0) std::this_thread::sleep_for(o.delay);
            if (o.chunk > 0) m_pty.Master().WriteSplit(o.bytes, o.chunk, o.gap);
            else m_pty.Master().Write(o.bytes);
        }
        m_sending = false;
    }
}

}  // namespace sim

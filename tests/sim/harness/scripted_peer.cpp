/*
 * Plays the device's side of a conversation from a list of steps. The builder calls append steps,
 * and Run walks them in order, stopping at the first failure with a text that names it.
 * ScriptedPeer runs this on its own thread and keeps the text until Finish joins it; the link is
 * held by reference, so it must outlive the peer.
 */
#include "tests/sim/harness/scripted_peer.h"

#include <cstdio>

namespace sim {

Script& Script::Expect(std::string bytes, milliseconds limit) {
    m_steps.push_back({Kind::Expect, std::move(bytes), 0, limit});
    return *this;
}

Script& Script::Send(std::string bytes) {
    m_steps.push_back({Kind::Send, std::move(bytes), 0, milliseconds(0)});
    return *this;
}

Script& Script::SendSplit(std::string bytes, size_t chunk, milliseconds gap) {
    m_steps.push_back({Kind::SendSplit, std::move(bytes), chunk, gap});
    return *this;
}

Script& Script::Silence(milliseconds span) {
    m_steps.push_back({Kind::Silence, {}, 0, span});
    return *this;
}

Script& Script::Disconnect() {
    m_steps.push_back({Kind::Disconnect, {}, 0, milliseconds(0)});
    return *this;
}

std::string Script::Run(ByteLink& link) const {
    for (size_t i = 0; i < m_steps.size(); ++i) {
        const Step& s = m_steps[i];
        std::string step = "step " + std::to_string(i + 1) + ": ";
        switch (s.kind) {
        case Kind::Expect: {
            std::string got = link.ReadExactly(s.bytes.size(), s.span);
            if (got != s.bytes) return step + "expected [" + Hex(s.bytes) + "], got [" + Hex(got) + "]";
            break;
        }
        case Kind::Send:
            if (!link.Write(s.bytes)) return step + "send failed";
            break;
        case Kind::SendSplit:
            if (!link.WriteSplit(s.bytes, s.chunk, s.span)) return step + "split send failed";
            break;
        case Kind::Silence:
            std::this_thread::sleep_for(s.span);
            break;
        case Kind::Disconnect:
            link.Close();
            break;
        }
    }
    return {};
}

// m_result is declared before m_thread, so it exists before the thread can write to it.
ScriptedPeer::ScriptedPeer(ByteLink& link, Script script)
    : m_thread([this, &link, script = std::move(script)] { m_result = script.Run(link); }) {}

ScriptedPeer::~ScriptedPeer() {
    if (m_thread.joinable()) m_thread.join();
}

// The join comes before the read because the script's thread writes m_result; a second call finds
// nothing to join and returns the same text.
std::string ScriptedPeer::Finish() {
    if (m_thread.joinable()) m_thread.join();
    return m_result;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char buffer[4];
    for (unsigned char c : bytes) {
        // Only the first byte goes without a leading space; four chars hold the space, two digits
        // and the ending zero.
        std::snprintf(buffer, sizeof buffer, out.empty() ? "%02X" : " %02X", c);
        out += buffer;
    }
    return out;
}

}  // namespace sim

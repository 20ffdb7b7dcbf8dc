/*
 * Connects to a local TCP port as a client, frames requests, sends them whole or in pieces and
 * checks each answer's header, reporting malformed ones as violations. Connect comes first, as the
 * other exchanges use its link.
 */
#include "tests/sim/chd3320/chd3320_sim.h"

#include "tests/sim/harness/net_peers.h"

namespace sim {

bool ChdSim::Connect(int port, const char* source) {
    m_link = TcpConnect(port, "127.0.0.1", 0, source);
    return m_link.Valid();
}

bool ChdSim::Closed(std::chrono::milliseconds limit) { return m_link.WaitClosed(limit); }

std::string ChdSim::Frame(uint8_t command, const std::string& payload) {
    // The length counts the command byte too and goes low byte first: a 300-byte payload gives
    // 301, sent as 2D 01.
    const size_t n = payload.size() + 1;
    std::string f{char(0x05), char(n & 0xFF), char(n >> 8), char(command)};
    return f + payload;
}

std::string ChdSim::Ask(uint8_t command, const std::string& payload, std::chrono::milliseconds limit, size_t chunk) {
    const std::string f = Frame(command, payload);
    if (chunk ? !m_link.WriteSplit(f, chunk, std::chrono::milliseconds(20)) : !m_link.Write(f)) return {};
    return ReadAnswer(command, limit);
}

bool ChdSim::SendUnanswered(const std::string& bytes, std::chrono::milliseconds quiet) {
    if (!m_link.Write(bytes)) return false;
    return m_link.ReadSome(quiet).empty();
}

std::string ChdSim::ReadAnswer(uint8_t command, std::chrono::milliseconds limit) {
    const std::string head = m_link.ReadExactly(4, limit);
    // A timeout here returns empty without a violation, just as a failed write does in Ask.
    if (head.size() < 4) return {};
    // Must precede the text path, where these same four bytes would announce one byte of text.
    if (command == 200) {
        if (head == std::string("\x05\x01\x00\x00", 4)) return kTaken;
        m_violations->Report("a record answered with something else than its acknowledgement");
        return {};
    }
    if (head == std::string("\x05\x01\x00\x06", 4)) return kNotFound;
    if (head[0] != 0x05 || head[3] != 0x00) {
        m_violations->Report("answer frame without its start or zero byte");
        return {};
    }
    const size_t n = size_t(uint8_t(head[1]) | uint8_t(head[2]) << 8);
    // The limit applies afresh, so an answer may take twice as long.
    const std::string text = m_link.ReadExactly(n, limit);
    if (text.size() != n) m_violations->Report("answer text shorter than its length");
    return text;
}

}  // namespace sim

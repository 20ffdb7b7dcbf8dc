/*
 * Plays a price checker over one of two links: the factory functions fill either m_tcp or m_udp,
 * and the other methods choose their path by which one is set. Scan builds a request and sends it
 * through SendRaw, which tests can also call directly with malformed bytes. Show then reads the
 * answer through Receive and splits it into the two screen lines, while Silent expects that no
 * answer comes. Calls are paired by the test, one Show or Silent after a request.
 */
#include "tests/sim/pricechecker/pricechecker_sim.h"

namespace sim {

namespace {
constexpr size_t kLine = 30;
// Three header bytes and two lines, 3 + 2 * 30 = 63 bytes.
constexpr size_t kAnswer = 3 + 2 * kLine;
}  // namespace

std::unique_ptr<PriceCheckerSim> PriceCheckerSim::OverTcp(int serverPort, const char* source) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<PriceCheckerSim> sim(new PriceCheckerSim);
    sim->m_serverPort = serverPort;
    sim->m_tcp = std::make_unique<ByteLink>(TcpConnect(serverPort, "127.0.0.1", 0, source));
    return sim;
}

std::unique_ptr<PriceCheckerSim> PriceCheckerSim::OverUdp(int serverPort, const char* address) {
    std::unique_ptr<PriceCheckerSim> sim(new PriceCheckerSim);
    sim->m_serverPort = serverPort;
    sim->m_udp = std::make_unique<UdpPeer>(address);
    return sim;
}

bool PriceCheckerSim::Connected() const { return m_tcp ? m_tcp->Valid() : m_udp && m_udp->Valid(); }

bool PriceCheckerSim::Scan(const std::string& code, char second) {
    // The braces make a string of exactly two bytes, even when `second` is zero; a C string
    // literal would end at that zero.
    return SendRaw(std::string{'\xAB', second} + code);
}

bool PriceCheckerSim::SendRaw(const std::string& bytes) {
    if (m_tcp) return m_tcp->Write(bytes);
    return m_udp && m_udp->SendTo(bytes, m_serverPort);
}

std::string PriceCheckerSim::Receive(milliseconds limit) {
    if (m_udp) return m_udp->Receive(limit, &m_fromPort);
    // A TCP answer may come in pieces; whatever follows at once belongs to it too.
    std::string bytes = m_tcp->ReadExactly(kAnswer, limit);
    // Extra bytes are joined on purpose: an answer of 65 bytes then fails the size check in Show,
    // and its last two bytes do not turn up at the head of the next answer.
    if (bytes.size() == kAnswer) bytes += m_tcp->ReadUntilQuiet(milliseconds(30), milliseconds(200));
    return bytes;
}

bool PriceCheckerSim::Show(milliseconds limit) {
    m_answer = Receive(limit);
    // No answer returns false without a violation; the screen lines stay, but LastAnswer is now
    // empty.
    if (m_answer.empty()) return false;
    if (m_answer.size() != kAnswer || m_answer.compare(0, 3, std::string{'\xAB', '\x00', '\x3C'}) != 0) {
        m_violations->Report("answer of " + std::to_string(m_answer.size()) + " bytes is not a screen");
        return false;
    }
    m_line1 = m_answer.substr(3, kLine);
    m_line2 = m_answer.substr(3 + kLine, kLine);
    return true;
}

bool PriceCheckerSim::Silent(milliseconds quiet) {
    const std::string bytes = m_tcp ? m_tcp->ReadUntilQuiet(quiet, quiet * 2) : m_udp->Receive(quiet);
    if (!bytes.empty()) m_violations->Report("answer to an ignored request");
    return bytes.empty();
}

}  // namespace sim

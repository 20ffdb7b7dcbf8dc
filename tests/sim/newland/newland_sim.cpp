/*
 * Talks to the server under test over TCP or UDP and checks the screens that come back. Send
 * passes request bytes out; Show waits for one answer, keeps it raw in m_answer and has Parse turn
 * it into m_screen; Silent checks that nothing comes. Over UDP requests leave through m_udp, but
 * screens are caught by UdpSniffer, a raw socket that watches for datagrams to the server's port
 * number. Parse reports deviations from the expected layout as violations.
 */
#include "tests/sim/newland/newland_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

namespace sim {

namespace {

constexpr char kEsc = '\x1B';
constexpr char kEtx = '\x03';

// Takes `what` at `pos`; false when the bytes there differ.
bool Take(const std::string& s, size_t& pos, const std::string& what) {
    if (s.compare(pos, what.size(), what) != 0) return false;
    pos += what.size();
    return true;
}

// The text up to the next ETX (moved past it); false when none comes or a command starts inside.
bool TakeText(const std::string& s, size_t& pos, std::string& text) {
    const size_t etx = s.find(kEtx, pos);
    if (etx == std::string::npos) return false;
    text = s.substr(pos, etx - pos);
    pos = etx + 1;
    return text.find(kEsc) == std::string::npos;
}

std::vector<std::string> SplitAtCr(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    // There is one line more than there are CRs: empty text gives one empty line, and a CR at the
    // end adds an empty one.
    for (size_t cr; (cr = text.find('\r', pos)) != std::string::npos; pos = cr + 1) lines.push_back(text.substr(pos, cr - pos));
    lines.push_back(text.substr(pos));
    return lines;
}

}  // namespace

// A raw socket gets copies of arriving UDP packets with their IP headers and without binding the
// port. Opening it needs root or CAP_NET_RAW.
UdpSniffer::UdpSniffer(int port) : m_fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP)), m_port(port) {}

std::string UdpSniffer::Receive(milliseconds limit, int* fromPort) {
    // The deadline is fixed once, so packets that are passed over do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{m_fd.Fd(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return {};
        char packet[65536];
        const ssize_t n = ::recv(m_fd.Fd(), packet, sizeof packet, 0);
        if (n < ssize_t(sizeof(iphdr))) continue;
        const auto* ip = reinterpret_cast<const iphdr*>(packet);
        // The length is counted in 32-bit words, 5 for the usual 20 bytes; options make it longer
        // and push the UDP header back.
        const size_t ipLength = size_t(ip->ihl) * 4;
        if (size_t(n) < ipLength + sizeof(udphdr)) continue;
        const auto* udp = reinterpret_cast<const udphdr*>(packet + ipLength);
        if (ntohs(udp->dest) != m_port) continue;
        const std::string payload(packet + ipLength + sizeof(udphdr), size_t(n) - ipLength - sizeof(udphdr));
        // The checker's own requests go to the same port; the server's screens begin with ESC.
        if (payload.empty() || payload[0] != kEsc) continue;
        if (fromPort) *fromPort = ntohs(udp->source);
        return payload;
    }
}

std::unique_ptr<NewlandSim> NewlandSim::OverTcp(int serverPort, const char* source) {
    std::unique_ptr<NewlandSim> sim(new NewlandSim);
    sim->m_serverPort = serverPort;
    sim->m_tcp = std::make_unique<ByteLink>(TcpConnect(serverPort, "127.0.0.1", 0, source));
    return sim;
}

std::unique_ptr<NewlandSim> NewlandSim::OverUdp(int serverPort, const char* address) {
    std::unique_ptr<NewlandSim> sim(new NewlandSim);
    sim->m_serverPort = serverPort;
    sim->m_udp = std::make_unique<UdpPeer>(address);
    sim->m_sniffer = std::make_unique<UdpSniffer>(serverPort);
    return sim;
}

bool NewlandSim::Connected() const {
    if (m_tcp) return m_tcp->Valid();
    return m_udp && m_udp->Valid() && m_sniffer->Valid();
}

int NewlandSim::SourcePort() const { return m_udp ? m_udp->Port() : 0; }

bool NewlandSim::Send(const std::string& bytes) {
    if (m_tcp) return m_tcp->Write(bytes);
    return m_udp && m_udp->SendTo(bytes, m_serverPort);
}

std::string NewlandSim::Receive(milliseconds limit) {
    if (m_sniffer) return m_sniffer->Receive(limit, &m_fromPort);
    std::string bytes = m_tcp->ReadSome(limit);
    // TCP may deliver a screen in pieces, so reading goes on until the line has been quiet.
    if (!bytes.empty()) bytes += m_tcp->ReadUntilQuiet(milliseconds(50), milliseconds(500));
    return bytes;
}

bool NewlandSim::Show(milliseconds limit) {
    m_answer = Receive(limit);
    if (m_answer.empty()) return false;
    NewlandScreen screen;
    if (!Parse(m_answer, screen)) return false;
    // Replaced only after a full parse, so the last good screen stays while m_answer shows the
    // bytes that failed.
    m_screen = screen;
    return true;
}

bool NewlandSim::Silent(milliseconds quiet) {
    std::string bytes;
    if (m_tcp) {
        bytes = m_tcp->ReadUntilQuiet(quiet, quiet * 2);
    } else {
        bytes = m_sniffer->Receive(quiet);
        // An answer may also go to the port the request came from. The quiet time is already over,
        // so a short look for a waiting datagram is enough.
        if (bytes.empty()) bytes = m_udp->Receive(milliseconds(1));
    }
    if (!bytes.empty()) m_violations->Report("answer to an ignored request");
    return bytes.empty();
}

bool NewlandSim::Parse(const std::string& s, NewlandScreen& out) {
    const std::string nameFont{kEsc, 'B', '6'}, smallFont{kEsc, 'B', '7'}, priceFont{kEsc, 'B', ':'};
    const std::string head = std::string{kEsc, '$'} + std::string{kEsc, '.', '1'};
    size_t pos = 0;
    std::string text;
    auto bad = [&](const char* what) {
        m_violations->Report(std::string("screen: ") + what);
        return false;
    };
    // The first font decides the kind of screen: B6 opens one with name and price, B7 a message.
    if (Take(s, pos, nameFont)) {
        out.found = true;
    } else if (!Take(s, pos, smallFont)) {
        return bad("no font at the start");
    }
    if (!Take(s, pos, head)) return bad("no clear and first line");
    if (!TakeText(s, pos, text)) return bad("first block not ended");
    if (!out.found) {
        // The message: CR, line, CR, line.
        if (text.empty() || text[0] != '\r') return bad("message does not start on a new line");
        // The leading CR is cut first, or the split would begin with an empty line: CR A CR B
        // gives A and B.
        out.lines = SplitAtCr(text.substr(1));
        return pos == s.size() ? true : bad("bytes after the message");
    }
    if (text.empty() || text.back() != '\r') return bad("name not ended by CR");
    out.lines = SplitAtCr(text.substr(0, text.size() - 1));
    // The quantity block is optional; without it out.quantity keeps its initial value and the
    // price must follow at once.
    if (Take(s, pos, smallFont)) {
        if (!Take(s, pos, std::string{kEsc, '.', ':'}) || !TakeText(s, pos, out.quantity))
            return bad("broken quantity line");
    }
    if (!Take(s, pos, priceFont) || !Take(s, pos, std::string{kEsc, '.', '8'}) || !TakeText(s, pos, out.price))
        return bad("broken price line");
    return pos == s.size() ? true : bad("bytes after the price");
}

}  // namespace sim

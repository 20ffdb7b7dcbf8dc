#pragma once
// The Newland NQuire checker's side: it sends each scanned code to the server and shows the
// screen it gets back. A screen is parsed strictly: the first block (font, clear, first line,
// text, ETX), the optional quantity block, the price block; anything else is a violation and
// leaves the screen as it was.
//
// Over UDP the checker sends from a port of its own and listens at the configured port, where the
// server's own socket sits when both are on this host: the answer is then caught by a raw
// socket (root or CAP_NET_RAW), which sees every datagram on loopback.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct NewlandScreen {
    bool found = false;                // the name font (else the message font)
    std::vector<std::string> lines;    // the first block's lines
    std::string quantity;              // the quantity line; empty when none
    std::string price;
};

// Datagrams on loopback to one port, seen through a raw socket.
class UdpSniffer {
public:
    explicit UdpSniffer(int port);
    bool Valid() const { return m_fd.Valid(); }
    // The payload of the next datagram to the port within `limit` ("" when none); fromPort gets
    // its source port.
    std::string Receive(milliseconds limit, int* fromPort = nullptr);

private:
    ByteLink m_fd;
    int m_port;
};

class NewlandSim {
public:
    static std::unique_ptr<NewlandSim> OverTcp(int serverPort, const char* source = "127.0.0.1");
    static std::unique_ptr<NewlandSim> OverUdp(int serverPort, const char* address = "127.0.0.1");

    bool Connected() const;
    bool Send(const std::string& bytes);
    // Waits for one answer and shows it: true when a well-formed screen came within `limit`.
    bool Show(milliseconds limit = milliseconds(3000));
    // True when nothing arrives within `quiet`.
    bool Silent(milliseconds quiet);

    const NewlandScreen& Screen() const { return m_screen; }
    std::string LastAnswer() const { return m_answer; }
    int SourcePort() const;   // the port the checker sends from
    int AnswerSourcePort() const { return m_fromPort; }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

    // Parses a screen; false (and a violation) when it breaks the checker's commands.
    bool Parse(const std::string& bytes, NewlandScreen& out);

private:
    NewlandSim() = default;
    std::string Receive(milliseconds limit);

    std::unique_ptr<ByteLink> m_tcp;
    std::unique_ptr<UdpPeer> m_udp;
    std::unique_ptr<UdpSniffer> m_sniffer;
    int m_serverPort = 0;
    NewlandScreen m_screen;
    std::string m_answer;
    int m_fromPort = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
};

}  // namespace sim

#pragma once
// The network price checker's side: it sends each scanned code to the server as AB, one byte,
// the code, and shows the answer, AB 00 3C and two lines of 30 characters, on its screen. It
// talks TCP from a chosen loopback address or UDP from its own port. An answer of another shape
// is recorded as a violation and leaves the screen as it was.
#include <chrono>
#include <memory>
#include <string>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class PriceCheckerSim {
public:
    // A checker that connects to the server's TCP port from `source`.
    static std::unique_ptr<PriceCheckerSim> OverTcp(int serverPort, const char* source = "127.0.0.1");
    // A checker that sends datagrams from `address`.
    static std::unique_ptr<PriceCheckerSim> OverUdp(int serverPort, const char* address = "127.0.0.1");

    bool Connected() const;
    // Sends AB, `second`, the code, in one write.
    bool Scan(const std::string& code, char second = '\x00');
    bool SendRaw(const std::string& bytes);
    // Waits for one answer and shows it: true when a well-formed screen came within `limit`.
    bool Show(milliseconds limit = milliseconds(3000));
    // True when nothing at all arrives within `quiet` (an ignored request).
    bool Silent(milliseconds quiet);

    std::string Line1() const { return m_line1; }
    std::string Line2() const { return m_line2; }
    std::string LastAnswer() const { return m_answer; }
    int AnswerSourcePort() const { return m_fromPort; }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    PriceCheckerSim() = default;
    std::string Receive(milliseconds limit);

    std::unique_ptr<ByteLink> m_tcp;
    std::unique_ptr<UdpPeer> m_udp;
    int m_serverPort = 0;
    std::string m_line1, m_line2, m_answer;
    int m_fromPort = 0;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
};

}  // namespace sim

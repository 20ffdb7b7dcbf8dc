#pragma once
// The CHD 3320 register as a TCP client of the server: it connects (from a chosen loopback
// address), asks for goods (3) and clients (34) and uploads sales records (200), one frame each:
// 0x05, a 16-bit length (low byte first) counting the command and the payload, the command, the
// payload. It reads the server's answer frame and checks it: 0x05, a length, 0x00 and that many
// text bytes, or the short frames 0x05 0x01 0x00 0x06 (not found) and 0x05 0x01 0x00 0x00
// (record taken). Anything else is recorded as a violation.
#include <chrono>
#include <memory>
#include <string>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class ChdSim {
public:
    static constexpr char kNotFound[] = "<not found>";
    static constexpr char kTaken[] = "<taken>";

    // False when the server did not take the connection.
    bool Connect(int port, const char* source = "127.0.0.1");
    bool Closed(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
    static std::string Frame(uint8_t command, const std::string& payload);

    // The answer's text, kNotFound, kTaken, or "" when none came within `limit`. `chunk` sends
    // the frame in pieces of that many bytes.
    std::string Ask(uint8_t command, const std::string& payload,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(2000), size_t chunk = 0);
    std::string Goods(const std::string& code) { return Ask(3, code); }
    std::string Client(const std::string& code) { return Ask(34, code); }
    bool Record(const std::string& text) { return Ask(200, text) == kTaken; }
    // Raw bytes; true when nothing came back within `quiet`.
    bool SendUnanswered(const std::string& bytes, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    std::string ReadAnswer(uint8_t command, std::chrono::milliseconds limit);

    ByteLink m_link;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
};

}  // namespace sim

#pragma once
// The Yarus P2100 terminal: its UDP port 5757 on a loopback address of its own, answering the
// server's datagrams from a script (or approving), and its TCP side that connects to the server
// and sends slips. It checks the datagrams: sequence numbers one up each time, 19 bytes, or the
// 12-byte repeat only after an "ask again" answer and with the same UN, known operations,
// amount and currency only where they belong. It works on one operation at a time: a datagram
// of another operation while one is on it (its answer held, or "ask again" answered) is
// recorded; the test may hold the answers (Gate()).
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/exchange_gate.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct YarusDatagram {
    std::string bytes;
    uint32_t sequence = 0;
    uint64_t un = 0;
    int operation = -1;     // -1 in a repeat
    int32_t amount = 0;
    uint16_t currency = 0;
};

struct YarusOperation {
    int operation = 0;
    int32_t amount = 0;
    uint16_t currency = 0;
};

class YarusSim {
public:
    // One answer to one datagram.
    struct Answer {
        enum Kind { Status, Silence, Raw } kind = Status;
        uint8_t status = 2;
        std::string data;            // after the UN
        bool otherUn = false;        // echo a UN that is not the request's
        std::string raw;             // Raw: these bytes after the sequence number
        int delayMs = 0;             // sent this late
        std::string slip;            // sent over TCP (kind first) before the answer
    };

    YarusSim(std::string address, bool penny);
    // A terminal on a loopback address of its own, 127.b.c.d: its port is fixed (5757), so an
    // address of its own keeps parallel runs apart. One that is not Valid() when twenty
    // addresses were all taken.
    static std::unique_ptr<YarusSim> OnOwnAddress(bool penny);
    ~YarusSim();
    YarusSim(const YarusSim&) = delete;
    YarusSim& operator=(const YarusSim&) = delete;

    bool Valid() const { return m_udp.Valid(); }
    const std::string& Address() const { return m_address; }
    // The bytes b, c and d of the address, as the terminal's equipment row holds them.
    std::array<int, 3> AddressBytes() const;
    void SetServerPort(int port) { m_serverPort = port; }
    // Answers for the next datagrams, in order; once used up, every operation is approved.
    void Script(std::vector<Answer> answers);

    // A slip message (kind first) over a new TCP connection from `source` (the terminal's own
    // address when empty); true when the server acknowledged it with 0x04.
    bool SendSlip(const std::string& message, const std::string& source = "");

    std::vector<YarusDatagram> Datagrams() const;
    std::vector<YarusOperation> Done() const;
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }
    ExchangeGate& Gate() { return m_gate; }

    static const std::string kApprovalData;   // what an approval carries

private:
    void Serve();
    void Handle(const std::string& bytes, int fromPort);
    // The next answer of the script to the datagram of this sequence number.
    void AnswerCurrent(uint32_t sequence, int fromPort);
    bool Check(const std::string& bytes, YarusDatagram& d);

    const std::string m_address;
    const bool m_penny;
    UdpPeer m_udp;
    std::atomic<int> m_serverPort{0};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    ExchangeGate m_gate{m_violations};
    mutable std::mutex m_lock;
    std::deque<Answer> m_script;
    std::vector<YarusDatagram> m_datagrams;
    std::vector<YarusOperation> m_done;
    bool m_haveSequence = false;
    uint32_t m_lastSequence = 0;
    bool m_repeatAllowed = false;
    YarusDatagram m_current;   // the operation being answered
    bool m_open = false;       // the terminal works on it
    // The serving thread's own: the datagram whose answer the test holds.
    bool m_held = false;
    uint32_t m_heldSequence = 0;
    int m_heldPort = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

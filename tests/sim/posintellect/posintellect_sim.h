#pragma once
// The POS-Интеллект video system's receiver on loopback: takes "<TransactionBlock>" blocks over
// TCP (across any reads, from any number of connections) or one per UDP datagram, and records
// them. Anything that is not a sequence of whole blocks is a violation.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class PosIntellectSim {
public:
    explicit PosIntellectSim(bool udp);
    ~PosIntellectSim();
    PosIntellectSim(const PosIntellectSim&) = delete;
    PosIntellectSim& operator=(const PosIntellectSim&) = delete;

    int Port() const { return m_udp ? m_datagrams.Port() : m_listener.Port(); }
    // The blocks received so far, each without its first and last line.
    std::vector<std::string> Blocks() const;
    // Drops the connection it has and takes no new one until Resume (a system that went away).
    void GoAway();
    void Resume();
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void Serve();
    void Take(std::string& pending);

    const bool m_udp;
    TcpListenerPeer m_listener;
    UdpPeer m_datagrams;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    mutable std::mutex m_lock;
    std::vector<std::string> m_blocks;
    std::atomic<bool> m_away{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

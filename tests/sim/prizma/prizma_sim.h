#pragma once
// The Призма video system's receiver on a loopback UDP port: records each 277-byte record it
// gets; a datagram of another size or without "KKM" at its head is a violation.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class PrizmaSim {
public:
    PrizmaSim();
    ~PrizmaSim();
    PrizmaSim(const PrizmaSim&) = delete;
    PrizmaSim& operator=(const PrizmaSim&) = delete;

    int Port() const { return m_peer.Port(); }
    std::vector<std::string> Records() const;
    // A field of a record: `length` bytes from `at`, trailing blanks and zero bytes removed.
    static std::string Field(const std::string& record, size_t at, size_t length);
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void Serve();

    UdpPeer m_peer;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    mutable std::mutex m_lock;
    std::vector<std::string> m_records;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

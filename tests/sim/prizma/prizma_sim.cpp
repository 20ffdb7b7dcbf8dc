/*
 * Collects datagrams on a background thread that runs from constructor to destructor and shares
 * m_records with the test under m_lock. Malformed records are reported but still stored.
 */
#include "tests/sim/prizma/prizma_sim.h"

namespace sim {

PrizmaSim::PrizmaSim() { m_thread = std::thread([this] { Serve(); }); }

PrizmaSim::~PrizmaSim() {
    // The thread sees the flag after its current wait of about 50 ms at most.
    m_stop = true;
    m_thread.join();
}

std::vector<std::string> PrizmaSim::Records() const {
    std::lock_guard lock(m_lock);
    return m_records;
}

std::string PrizmaSim::Field(const std::string& record, size_t at, size_t length) {
    if (at >= record.size()) return {};
    std::string f = record.substr(at, length);
    // The explicit length 2 keeps the zero byte in the set of trimmed characters.
    const size_t end = f.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : f.substr(0, end + 1);
}

void PrizmaSim::Serve() {
    while (!m_stop) {
        std::string d = m_peer.Receive(milliseconds(50));
        if (d.empty()) continue;
        if (d.size() != 277 || d.compare(0, 3, "KKM") != 0) m_violations->Report("bad record of " + std::to_string(d.size()) + " bytes");
        std::lock_guard lock(m_lock);
        m_records.push_back(d);
    }
}

}  // namespace sim

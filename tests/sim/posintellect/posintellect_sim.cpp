/*
 * Receives text blocks on a thread of its own and keeps their contents for the test. Serve
 * collects bytes from one TCP connection at a time, or one datagram, and Take cuts whole blocks
 * off the front, leaving an unfinished rest in place. Blocks copies the list under m_lock, while
 * the away and stop flags are atomics that Serve polls between short waits.
 */
#include "tests/sim/posintellect/posintellect_sim.h"

namespace sim {

namespace {
constexpr const char* kHead = "<TransactionBlock>\r\n";
constexpr const char* kTail = "</TransactionBlock>\r\n";
}  // namespace

PosIntellectSim::PosIntellectSim(bool udp) : m_udp(udp) { m_thread = std::thread([this] { Serve(); }); }

PosIntellectSim::~PosIntellectSim() {
    // Serve sees the flag after its current wait, so the join is short.
    m_stop = true;
    m_thread.join();
}

std::vector<std::string> PosIntellectSim::Blocks() const {
    std::lock_guard lock(m_lock);
    return m_blocks;
}

void PosIntellectSim::GoAway() { m_away = true; }
void PosIntellectSim::Resume() { m_away = false; }

void PosIntellectSim::Take(std::string& pending) {
    const std::string head = kHead, tail = kTail;
    for (;;) {
        if (pending.empty()) return;
        if (pending.size() < head.size()) {
            // Too short to hold the opening line: a matching start waits for more bytes, anything
            // else is reported at once.
            if (head.compare(0, pending.size(), pending) != 0) break;
            return;
        }
        if (pending.compare(0, head.size(), head) != 0) break;
        const size_t end = pending.find(tail);
        if (end == std::string::npos) return;
        std::lock_guard lock(m_lock);
        m_blocks.push_back(pending.substr(head.size(), end - head.size()));
        pending.erase(0, end + tail.size());
    }
    m_violations->Report("not a block: " + pending.substr(0, 40));
    // The rest is dropped whole, so a datagram already reported here is not reported again by
    // Serve.
    pending.clear();
}

void PosIntellectSim::Serve() {
    while (!m_stop) {
        if (m_udp) {
            std::string d = m_datagrams.Receive(milliseconds(50));
            if (d.empty() || m_away) continue;
            Take(d);
            if (!d.empty()) m_violations->Report("datagram with more than whole blocks");
            continue;
        }
        if (m_away) {
            // Connections are taken and dropped at once.
            ByteLink gone = m_listener.Accept(milliseconds(50));
            continue;
        }
        ByteLink link = m_listener.Accept(milliseconds(50));
        if (!link.Valid()) continue;
        // Belongs to one connection: half a block left when it closes is not joined to the next
        // one's bytes.
        std::string pending;
        while (!m_stop && !m_away) {
            const std::string chunk = link.ReadSome(milliseconds(50));
            // An empty read may only mean a quiet sender, so the link is dropped only once it is
            // closed.
            if (chunk.empty()) {
                if (link.WaitClosed(milliseconds(1))) break;
                continue;
            }
            pending += chunk;
            Take(pending);
        }
    }
}

}  // namespace sim

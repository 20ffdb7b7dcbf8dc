#pragma once
// The TR-POS32 terminal on a loopback TCP port: one request per connection, answered from a
// script or approved. It keeps a journal of the operations it carried out by receipt number
// (ERN), which journal requests ("JRN") read back, and the terminal's close of day empties it.
// Requests are checked item by item (order, lengths, digits, the terminal number). Connections
// are served side by side, so that a request that comes while another is on the terminal (on
// another connection, or a second one on the same) is seen and recorded; the test may hold the
// answers (Gate()).
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/exchange_gate.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct TRPosRequest {
    std::string bytes;   // the whole message
    std::string command;
    unsigned terminal = 0;
    std::string ern;     // ten digits as sent
    int flag = 0;        // 0 when absent
    std::string amount;  // twelve digits, empty when absent
};

class TRPosSim {
public:
    struct Reply {
        char approval = 'Y';     // 0: no approval item
        std::string code = "00";
        std::string message;
        std::string slip;
        bool lostAtHost = false; // carried out, but answered "TT" (the journal knows)
        int terminal = -1;       // another terminal number in the answer
        std::string ern;         // another ERN item as sent (any length)
        std::string amount;      // another amount item than the request's (any length)
        bool silence = false;
        bool hangUp = false;
        size_t split = 0;        // answer in chunks of this size
    };

    TRPosSim(unsigned terminal);
    ~TRPosSim();
    TRPosSim(const TRPosSim&) = delete;
    TRPosSim& operator=(const TRPosSim&) = delete;

    int Port() const { return m_listener.Port(); }
    void Script(std::vector<Reply> replies);
    std::vector<TRPosRequest> Requests() const;
    // The journal: ERN → command and amount of each operation carried out since the last close.
    std::map<uint64_t, std::string> Journal() const;
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }
    ExchangeGate& Gate() { return m_gate; }

    static const char* const kDayMonth;    // "0503"
    static const char* const kHourMinute;  // "1415"

private:
    void Serve();
    void Handle(ByteLink link);
    bool Parse(const std::string& body, TRPosRequest& r);
    std::string Answer(const TRPosRequest& r, const Reply& reply);

    const unsigned m_terminal;
    TcpListenerPeer m_listener;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    ExchangeGate m_gate{m_violations};
    mutable std::mutex m_lock;
    std::deque<Reply> m_script;
    std::vector<TRPosRequest> m_requests;
    std::map<uint64_t, std::string> m_journal;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_handlers;   // one per connection, joined at the end
    std::thread m_thread;
};

}  // namespace sim

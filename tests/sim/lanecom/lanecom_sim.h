#pragma once
// The Lanecom payment terminal on a loopback TCP port: takes one request per connection, plays
// the card host's decision and answers, keeping the batch and receipt counters and the approved
// sales. Requests that break the protocol are recorded and get no answer. Connections are served
// side by side, so that a request that comes while another is on the terminal is seen and
// recorded; the test may hold the answers (Gate()).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/exchange_gate.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

struct LanecomRequest {
    std::string id;
    unsigned terminal = 0;
    int timeout = 0;
    std::string operation;
    std::string amount;   // as sent
};

class LanecomSim {
public:
    enum class Reply {
        Approve,      // answer code 0, A the batch, B the next receipt number
        Decline,      // the set answer code and message (1251 here, 866 on the wire)
        Status,       // the set status byte and nothing else
        WrongId,      // an answer for another request
        IdWithTail,   // the request's id with a letter after it, approved
        CodeWithTail, // answer code "0x", with the approval's texts
        ShortFields,  // ends after field 3
        Silence,      // nothing, until the server hangs up
        HangUp,       // closes the connection without a word
    };

    LanecomSim(unsigned terminal, bool penny);
    ~LanecomSim();
    LanecomSim(const LanecomSim&) = delete;
    LanecomSim& operator=(const LanecomSim&) = delete;

    int Port() const { return m_listener.Port(); }
    void SetReply(Reply reply, int code = 0, std::string message = "", int status = 0);
    // Answers in chunks of this many bytes (0: whole).
    void SetSplit(size_t chunk) { m_split = chunk; }

    std::vector<LanecomRequest> Requests() const;
    std::vector<std::string> ApprovedAmounts() const;
    int Batch() const { return kBatch; }
    int Connections() const { return m_connections; }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }
    ExchangeGate& Gate() { return m_gate; }

    static constexpr int kBatch = 17;

private:
    void Serve();
    void Handle(ByteLink link);
    void Answer(ByteLink& link, const std::string& text, char status);
    bool Parse(const std::string& text, LanecomRequest& request);

    const unsigned m_terminal;
    const bool m_penny;
    TcpListenerPeer m_listener;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    ExchangeGate m_gate{m_violations};
    mutable std::mutex m_lock;
    Reply m_reply = Reply::Approve;
    int m_code = 0;
    std::string m_message;
    int m_status = 0;
    std::atomic<size_t> m_split{0};
    int m_receipt = 0;
    std::vector<LanecomRequest> m_requests;
    std::vector<std::string> m_approved;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_handlers;   // one per connection, joined at the end
    std::thread m_thread;
};

}  // namespace sim

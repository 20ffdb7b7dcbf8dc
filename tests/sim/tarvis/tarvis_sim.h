#pragma once
// The cashier program on a till, on a loopback TCP port: takes one command line (ended by CR)
// at a time and answers with lines ended by CR, keeping the goods and clients it was given and
// handing out its sales history one record per GET_HISTORY. Lines that break the protocol are
// recorded and answered with "ERROR:".
#include <atomic>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/violations.h"

namespace sim {

class TarvisSim {
public:
    enum class Fault {
        None,
        Silence,   // reads commands and answers nothing
        HangUp,    // closes the connection on the next command, then behaves again
        Noise,     // each answer is preceded by lines the server must ignore
        Late,      // the next answer comes after the set delay, then behaves again
    };

    TarvisSim();
    ~TarvisSim();
    TarvisSim(const TarvisSim&) = delete;
    TarvisSim& operator=(const TarvisSim&) = delete;

    int Port() const { return m_listener.Port(); }

    // Tab-joined fields.
    static std::string Fields(std::initializer_list<std::string> fields);
    // A sale waiting in the till's history ("HISTORY:" and the fields).
    void AddHistory(const std::string& fields);
    // A raw line (CR added) the till sends as its next history answer.
    void AddRawHistoryLine(const std::string& line);
    size_t HistoryLeft() const;
    void SetFactoryNumber(const std::string& number);
    void SetFault(Fault fault);
    // While held, a GET_HISTORY with no sale waiting gets no answer (a till in the middle of a
    // receipt): no history end reaches the server to close the receipt it has open.
    void HoldHistoryEnd(bool hold);
    void SetLateDelay(milliseconds delay) { m_lateDelay = delay; }
    // Answers in chunks of this many bytes (0: whole).
    void SetSplit(size_t chunk) { m_split = chunk; }
    // SET_PLU of this code is refused with "ERROR:" and the text.
    void RefusePlu(const std::string& code, const std::string& text);

    // Goods and clients by code: the fields as received.
    std::map<std::string, std::vector<std::string>> Goods() const;
    std::map<std::string, std::vector<std::string>> Clients() const;
    std::vector<std::string> Commands() const;
    int Connections() const { return m_connections; }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void Serve();
    void Handle(ByteLink& link);
    // The answer lines to one command; false: hang up.
    bool Answer(const std::string& line, std::string& out);
    void Send(ByteLink& link, const std::string& out);

    TcpListenerPeer m_listener;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    mutable std::mutex m_lock;
    Fault m_fault = Fault::None;
    bool m_holdEnd = false;
    std::atomic<size_t> m_split{0};
    milliseconds m_lateDelay{500};
    std::deque<std::string> m_history;
    std::string m_factoryNumber = "00012345";
    std::map<std::string, std::string> m_refused;
    std::map<std::string, std::vector<std::string>> m_goods, m_clients;
    std::vector<std::string> m_commands;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

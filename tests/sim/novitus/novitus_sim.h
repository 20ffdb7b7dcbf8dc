#pragma once
// The Novitus LAN E register on a loopback TCP port (it accepts the server's connection, and the
// next one once the server hangs up) or on the master side of a pty.
//
// It answers the server's commands: version and identity, status, its online questions (a goods
// code with a quantity or a client card, raised with ENQ and the status bit 0x10), and its
// journal (last record number, a record by number, the next record). The server's replies to its
// questions are kept.
//
// Strict: a frame with a wrong check and a command it does not know are recorded as violations.
// Faults: silence, CAN (drops the link), a wrong check on its next answer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

std::string NovitusWire(const std::string& text, bool badCheck = false);

class NovitusSim {
public:
    // Over TCP on a free loopback port.
    NovitusSim(const std::string& version);
    // Over a pty.
    NovitusSim(PtyPair& pty, const std::string& version);
    ~NovitusSim();
    NovitusSim(const NovitusSim&) = delete;
    NovitusSim& operator=(const NovitusSim&) = delete;

    int Port() const { return m_listener ? m_listener->Port() : 0; }
    void SetFactory(const std::string& digits);
    // Another register takes this one's place on its link: its own factory number and a journal
    // of its own, empty until documents are added.
    void Replace(const std::string& factory);

    // Raises an online question ("2<code>/<quantity>" or "2D<card>") with ENQ.
    void Ask(const std::string& question);
    // The server's replies to the questions, in order.
    std::vector<std::string> Replies();
    bool WaitReplies(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Journal: documents by number, each a list of record texts (fields with "/").
    void AddDocument(long number, const std::vector<std::string>& records);
    static std::string SaleRecord(uint64_t code, int decimals, long quantityDigits, long price, long sum);
    static std::string ReceiptRecord(int kind, long number, const std::string& date, int operatorNo, long sum,
                                     const std::vector<std::pair<int, long>>& payments, long change);
    static std::string ClientRecord(uint64_t code);
    static std::string CashRecord(char letter, long number, int operatorNo, const std::string& date, long amount);

    // Every command the server sent (texts), in order.
    std::vector<std::string> Commands();
    size_t CountCommands(const std::string& prefix);

    void SetSilent(bool silent);
    void DropLink();   // sends CAN
    void CorruptNextAnswer() { m_faults.Corrupt(); }

    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void Run();
    void OnByte(uint8_t b);
    void OnCommand(const std::string& text);
    void Answer(const std::string& text, bool badCheck = false);
    void Violation(const std::string& what) { m_violations->Report("novitus: " + what); }

    const std::string m_version;
    std::unique_ptr<TcpListenerPeer> m_listener;
    PtyPair* m_pty = nullptr;
    ByteLink m_conn;
    std::mutex m_lock;
    std::string m_out;
    std::string m_rx;
    std::string m_factory = "12345678";
    std::string m_question;
    bool m_asked = false;               // the question went to the server, its reply is due
    std::vector<std::string> m_replies;
    std::map<long, std::vector<std::string>> m_journal;
    long m_cursorDoc = -1;
    size_t m_cursorRecord = 0;
    std::vector<std::string> m_commands;
    bool m_silent = false;
    NextFaults m_faults{m_lock};
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    std::atomic<bool> m_stop{false};
    std::thread m_thread;   // last
};

}  // namespace sim

#pragma once
// The Fasy Pos6200 (and 2200) register on the master side of a pty.
//
// The register is the active side: it sends the requests the test queues (goods and client
// look-ups, journal records, card payments) one at a time and keeps the server's answer to each,
// acknowledging every framed answer. A DLE from the server makes it greet (A01) with its number,
// date and mode. What the answers carry is played: a goods programming ("*G") makes it pull goods
// records with B81 until "*", a report ("*B1:") makes it send its per-goods counters as C04
// records and the end mark; display texts, printed lines and keys are kept. In fiscal-printer
// mode it takes the server's fiscal commands (state, open, lines, payments, cancel, reports) and
// answers ACK, or the state as a D01 frame, keeping the open receipt and the closed ones.
//
// Strict: a server frame with a wrong length, check byte or header echo, a raw byte it does not
// know, a fiscal command it does not know and an answer it did not ask for are recorded as
// violations. Faults: silence, a wrong check byte, a frame in pieces, a frame sent late, a fiscal
// command refused with NAK or CAN.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// EOT, length, header, payload (1251 bytes above 0x7F lowered by 0x10), STX, check, ETX.
std::string Pos6200SimFrame(const std::string& header, const std::string& payload);

struct Pos6200Goods {
    std::string price;      // as the register got it (units)
    int department = 0;
    std::string name;
    std::string discount;
};

struct Pos6200Reply {
    std::string request;    // code and payload as sent
    std::string answer;     // the framed text, or the one raw byte; "" when none came
};

class Pos6200Sim {
public:
    Pos6200Sim(PtyPair& pty, std::string identity, bool fiscal);
    ~Pos6200Sim();
    Pos6200Sim(const Pos6200Sim&) = delete;
    Pos6200Sim& operator=(const Pos6200Sim&) = delete;

    // ---- faults
    void SetSilent(bool silent);
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    void DelayNextFrame(std::chrono::milliseconds delay) { m_faults.Delay(delay); }
    // The next fiscal command that begins with `prefix` gets this raw byte (NAK or CAN).
    void RefuseNextFiscal(uint8_t byte, const std::string& prefix = "");

    // ---- the register's state
    // date DDMMYY, time hhmm
    void SetClock(const std::string& date, const std::string& time);
    void SetGoods(const std::string& code, const Pos6200Goods& goods);
    std::map<std::string, Pos6200Goods> Goods();
    // Sold quantity and sum (units) per goods code, for the goods report.
    void SetSold(const std::string& code, const std::string& quantity, const std::string& sum);
    // Fiscal side: the number of the last receipt and whether one is open.
    void SetReceipt(int lastNumber, bool open);
    int LastReceipt();
    bool ReceiptOpen();
    std::vector<std::string> FiscalCommands();
    // Every ';'-separated piece of the answers after their first "0;" (displays, keys, lines).
    std::vector<std::string> Shown();
    int Greetings();
    // DLEs heard while silent: the server calling a register that does not answer.
    int CallsUnanswered();

    // ---- requests: code ("B01", "C01" ...) and payload after the spare byte
    void Queue(const std::string& code, const std::string& payload);
    // Nothing queued or waiting for an answer.
    bool Idle();
    // Replies to the requests of this code, in order.
    std::vector<Pos6200Reply> Replies(const std::string& code);
    std::vector<std::string> ViolationsSeen() const { return m_violations->Seen(); }
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }
    // The register stops pulling goods records after this many (a cashier interrupted it).
    void StopPullingAfter(int records);
    // Times a refused request is sent again before the register gives up.
    void SetRepeats(int n);

private:
    void Run();
    void OnBytes(const std::string& bytes);
    void OnRaw(uint8_t b);
    void OnFrame(const std::string& payload);
    void OnAnswer(const std::string& answer);
    void OnFiscal(const std::string& command);
    void Play(const std::string& answer);
    void SendNext();
    void SendRequest(const std::string& request);
    void Write(const std::string& bytes);
    void Violation(const std::string& what);
    std::string Greeting() const;
    void Finish(const std::string& answer);

    PtyPair& m_pty;
    std::mutex m_lock;
    const std::string m_identity;
    bool m_fiscal;
    std::string m_date = "121226", m_time = "1530";
    std::string m_header = "01";
    std::string m_rx;
    bool m_silent = false;
    NextFaults m_faults{m_lock};
    uint8_t m_refuseFiscal = 0;
    std::string m_refusePrefix;
    std::deque<std::string> m_queue;
    std::string m_inFlight;   // the request awaiting its answer
    int m_tries = 0;
    int m_repeats = 2;
    bool m_greetWanted = false;
    std::chrono::steady_clock::time_point m_sentAt{};
    std::chrono::steady_clock::time_point m_answeredAt{};
    std::vector<Pos6200Reply> m_replies;
    std::map<std::string, Pos6200Goods> m_goods;
    std::map<std::string, std::pair<std::string, std::string>> m_sold;
    std::vector<std::string> m_fiscalCommands;
    std::vector<std::string> m_shown;
    int m_lastReceipt = 0;
    bool m_open = false;
    long long m_total = 0, m_paid = 0;
    int m_greetings = 0;
    int m_callsUnanswered = 0;
    int m_pullLimit = -1;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

#pragma once
// The Fasy 2100 (and 1202) register on the master side of a pty. It sends the messages the test
// queues one at a time (greetings, goods and client requests, journal records) and keeps the
// server's answer to each. A message left without an answer is sent again, as the register
// does, up to a set number of times.
//
// Strict: an answer frame with a wrong length, check or header echo, and bytes that come when no
// answer is awaited are recorded as violations. Faults: silence, a wrong check, a frame in
// pieces, a frame held back in part (HoldNextFrame).
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/next_faults.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/test_scale.h"
#include "tests/sim/harness/violations.h"

namespace sim {

// ETX, length, header, text, check, EOT.
std::string Fasy2100SimFrame(char header, const std::string& text);

struct Fasy2100Reply {
    std::string message;
    std::optional<std::string> answer;   // none when the server did not answer
};

class Fasy2100Sim {
public:
    explicit Fasy2100Sim(PtyPair& pty);
    ~Fasy2100Sim();
    Fasy2100Sim(const Fasy2100Sim&) = delete;
    Fasy2100Sim& operator=(const Fasy2100Sim&) = delete;

    void SetSilent(bool silent);
    void CorruptNextFrame() { m_faults.Corrupt(); }
    void SplitNextFrame(size_t chunk, std::chrono::milliseconds gap) { m_faults.Split(chunk, gap); }
    // Of the next frame only the first `sendFirst` bytes go; the rest waits for ReleaseFrame.
    void HoldNextFrame(size_t sendFirst) { m_faults.Hold(sendFirst); }
    void ReleaseFrame() { m_faults.Release(m_pty.Master()); }
    void SetRepeats(int n);
    // How long the register waits for an answer before it gives it up, from when its frame is out,
    // times the tests' factor. The register's own 400 ms is less than an answer takes on a loaded
    // machine, so it waits kAnswerWaitFloor; a test that provokes a silence may wait less.
    void SetPatience(std::chrono::milliseconds patience);

    // The messages as the register writes them.
    static std::string Greeting(const std::string& ten);
    static std::string GoodsRequest(const std::string& code, const std::string& quantity);
    static std::string ClientRequest(char kind, const std::string& code);
    static std::string Record(const std::string& key, const std::string& record);

    void Queue(const std::string& message);
    bool Idle();
    // A message went out (whole or in part) and waits for its answer, nothing else queued.
    bool Waiting();
    std::vector<Fasy2100Reply> Replies();
    std::shared_ptr<const Violations> ViolationRecord() const { return m_violations; }

private:
    void Run();
    void OnBytes(const std::string& bytes);
    void Finish(std::optional<std::string> answer);

    PtyPair& m_pty;
    std::mutex m_lock;
    bool m_silent = false;
    NextFaults m_faults{m_lock};
    int m_repeats = 0, m_tries = 0;
    std::chrono::milliseconds m_patience = kAnswerWaitFloor;
    std::deque<std::string> m_queue;
    std::string m_inFlight;
    std::string m_rx;
    std::chrono::steady_clock::time_point m_sentAt{};
    std::vector<Fasy2100Reply> m_replies;
    std::shared_ptr<Violations> m_violations = std::make_shared<Violations>();
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim

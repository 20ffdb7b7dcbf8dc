/*
 * Runs the register on one thread: Run reads what the server wrote, OnBytes cuts and judges the
 * answer frames, and Finish files the result and decides on a repeat, after which the same pass
 * may send the next message. One message is in flight at a time, and m_lock guards the state
 * shared with the test's calls.
 */
#include "tests/sim/fasy2100/fasy2100_sim.h"

#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kEtx = 0x03, kEot = 0x04, kHeader = '1';

// The bytes are summed as signed values, so 0xE0 counts as -32, and the low 12 bits are written as
// two groups of six, each plus 32. A sum of 200 gives 3 and 8, that is '#' and '('.
std::string Check(const std::string& bytes) {
    int sum = 0;
    for (char c : bytes) sum += static_cast<signed char>(c);
    const unsigned low = unsigned(sum) & 0xFFF;
    return {char(((low >> 6) & 0x3F) + 32), char((low & 0x3F) + 32)};
}

std::string Pad(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

}  // namespace

// The length byte is the whole frame's length plus 32: ten characters of text make 16 bytes,
// written as 48. The check covers all that stands before it, ETX included.
std::string Fasy2100SimFrame(char header, const std::string& text) {
    std::string f{kEtx, char(text.size() + 6 + 32), header};
    f += text;
    f += Check(f);
    f.push_back(kEot);
    return f;
}

Fasy2100Sim::Fasy2100Sim(PtyPair& pty) : m_pty(pty) { m_thread = std::thread(&Fasy2100Sim::Run, this); }

Fasy2100Sim::~Fasy2100Sim() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void Fasy2100Sim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
}

void Fasy2100Sim::SetRepeats(int n) {
    std::lock_guard lock(m_lock);
    m_repeats = n;
}
void Fasy2100Sim::SetPatience(std::chrono::milliseconds patience) {
    std::lock_guard lock(m_lock);
    m_patience = patience;
}

void Fasy2100Sim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(message);
}
bool Fasy2100Sim::Idle() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_inFlight.empty();
}
bool Fasy2100Sim::Waiting() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && !m_inFlight.empty();
}
std::vector<Fasy2100Reply> Fasy2100Sim::Replies() {
    std::lock_guard lock(m_lock);
    return m_replies;
}

std::string Fasy2100Sim::Greeting(const std::string& ten) { return Pad(ten, 10); }
std::string Fasy2100Sim::GoodsRequest(const std::string& code, const std::string& quantity) {
    return "0000000000I" + Pad(code, 15) + quantity;
}
std::string Fasy2100Sim::ClientRequest(char kind, const std::string& code) {
    return std::string("0000000000C") + kind + Pad(code, 4);
}
std::string Fasy2100Sim::Record(const std::string& key, const std::string& record) {
    return "0000000000S" + Pad(key, 4) + record;
}

void Fasy2100Sim::Run() {
    while (!m_stop) {
        // An answer is late only when a read begun after the patience ran out still finds none: one
        // that came in time waits on the line however late this thread is scheduled.
        const Clock::time_point readFrom = Clock::now();
        std::string bytes = m_pty.Master().ReadSome(10ms);
        std::lock_guard lock(m_lock);
        // What was read while silent is dropped, and the wait for an answer isn't ended either.
        if (m_silent) continue;
        if (!bytes.empty()) OnBytes(bytes);
        if (!m_inFlight.empty() && bytes.empty() && readFrom - m_sentAt > Scaled(m_patience)) Finish(std::nullopt);
        if (!m_inFlight.empty() || m_queue.empty()) continue;
        // An empty m_inFlight means that nothing awaits an answer, so a queued message must not be
        // empty.
        m_inFlight = m_queue.front();
        m_queue.pop_front();
        std::string f = Fasy2100SimFrame(kHeader, m_inFlight);
        if (m_faults.TakeCorrupt()) f[f.size() - 2] = char(f[f.size() - 2] ^ 0x01);
        m_faults.Write(m_pty.Master(), f);
        // The patience runs from when the frame is out, also for one written late or in pieces.
        m_sentAt = Clock::now();
    }
}

void Fasy2100Sim::OnBytes(const std::string& bytes) {
    for (char c : bytes) {
        if (m_rx.empty() && c != kEtx) {
            m_violations->Report("byte outside a frame " + Hex(std::string(1, c)));
            continue;
        }
        m_rx.push_back(c);
        if (c != kEot) continue;
        std::string f;
        f.swap(m_rx);
        const size_t n = f.size();
        // The size test comes first, as the substr calls after it need the six bytes. A bad frame
        // doesn't end the wait: the message stays in flight until a good answer comes or the
        // patience runs out.
        if (n < 6 || static_cast<uint8_t>(f[1]) != n + 32 || Check(f.substr(0, n - 3)) != f.substr(n - 3, 2) ||
            f[2] != kHeader) {
            m_violations->Report("bad answer frame " + Hex(f));
            continue;
        }
        if (m_inFlight.empty()) {
            m_violations->Report("answer to nothing " + Hex(f));
            continue;
        }
        Finish(f.substr(3, n - 6));
    }
}

// Each try leaves its own entry in m_replies: with m_repeats at 2, a message never answered is
// sent three times and gives three entries without an answer. The repeat goes to the front of the
// queue so that later messages can't overtake it.
void Fasy2100Sim::Finish(std::optional<std::string> answer) {
    const std::string message = m_inFlight;
    m_inFlight.clear();
    m_replies.push_back({message, answer});
    if (!answer && m_tries < m_repeats) {
        ++m_tries;
        m_queue.push_front(message);
        return;
    }
    m_tries = 0;
}

}  // namespace sim

/*
 * Plays the register's end of the dialogue on a thread of its own, with one request in flight at a
 * time. Run reads the pty and OnBytes cuts what came into raw bytes and checked frames; a good
 * frame answers m_inFlight if there is one, otherwise it is a fiscal command. Finish closes a
 * request and records the reply, and follow-up requests go to the front of m_queue, from where
 * SendNext sends them. Run handles each pass under m_lock, which the test's calls take too, so
 * they see the state only between passes.
 */
#include "tests/sim/pos6200/pos6200_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kEot = 0x04, kStx = 0x02, kEtx = 0x03;
constexpr uint8_t kAck = 0x06, kNak = 0x15, kDle = 0x10;
// How long the register waits for the server's answer before it gives it up, from when its frame
// is out, times the tests' factor: no shorter than any answer on a test's normal path takes on a
// loaded machine, so that a late answer is not taken for none.
constexpr auto kGiveUp = 2000ms;
static_assert(kGiveUp >= kAnswerWaitFloor);
// Least pause between the end of one request and the sending of the next.
constexpr auto kGap = 5ms;

// Plain char may be signed, so comparisons with values above 0x7F go through this.
uint8_t U8(char c) { return static_cast<uint8_t>(c); }

// Empty pieces are kept: "0;#C;" gives "0", "#C" and "". The field count of a goods record relies
// on it, and Play skips the empty ones.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

bool Digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Codes whose answers may carry the server's commands.
bool Interactive(const std::string& code) {
    if (code == "A01" || code == "B02" || code == "B90") return true;
    if (code.size() != 3 || code[0] != 'B') return false;
    const int n = std::atoi(code.c_str() + 1);
    // "B25" gives 25 and passes, "B81" gives 81 and does not.
    return n >= 10 && n <= 49;
}

}  // namespace

std::string Pos6200SimFrame(const std::string& header, const std::string& payload) {
    std::string f(1, kEot);
    // The length byte is the whole frame's size plus 40: the payload and 7 bytes around it. A
    // one-byte payload gives 8 + 40 = 48. It fits one byte for payloads up to 208 bytes.
    f.push_back(char(payload.size() + 7 + 40));
    f += header;
    for (char c : payload) f.push_back(U8(c) > 0x7F ? char(U8(c) - 0x10) : c);
    f.push_back(kStx);
    uint8_t x = 0;
    for (char c : f) x ^= U8(c);
    // The sum covers everything from EOT to STX. With header "01" and payload "*" the XOR is 0x1D,
    // sent as 0x45. The added 0x28 keeps the check byte from ever looking like ETX, at which
    // OnBytes ends a frame.
    f.push_back(char((x & 0x7F) + 0x28));
    f.push_back(kEtx);
    return f;
}

Pos6200Sim::Pos6200Sim(PtyPair& pty, std::string identity, bool fiscal)
    : m_pty(pty), m_identity(std::move(identity)), m_fiscal(fiscal) {
    // Started in the body, when all members the thread uses are built.
    m_thread = std::thread(&Pos6200Sim::Run, this);
}

// The join comes before any member is destroyed, as Run uses them until it returns.
Pos6200Sim::~Pos6200Sim() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

// ---- settings and state -------------------------------------------------------------------------

void Pos6200Sim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
}

void Pos6200Sim::RefuseNextFiscal(uint8_t byte, const std::string& prefix) {
    std::lock_guard lock(m_lock);
    m_refuseFiscal = byte;
    m_refusePrefix = prefix;
}
void Pos6200Sim::SetClock(const std::string& date, const std::string& time) {
    std::lock_guard lock(m_lock);
    m_date = date;
    m_time = time;
}
void Pos6200Sim::SetGoods(const std::string& code, const Pos6200Goods& goods) {
    std::lock_guard lock(m_lock);
    m_goods[code] = goods;
}
std::map<std::string, Pos6200Goods> Pos6200Sim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}
void Pos6200Sim::SetSold(const std::string& code, const std::string& quantity, const std::string& sum) {
    std::lock_guard lock(m_lock);
    m_sold[code] = {quantity, sum};
}
void Pos6200Sim::SetReceipt(int lastNumber, bool open) {
    std::lock_guard lock(m_lock);
    m_lastReceipt = lastNumber;
    m_open = open;
}
int Pos6200Sim::LastReceipt() {
    std::lock_guard lock(m_lock);
    return m_lastReceipt;
}
bool Pos6200Sim::ReceiptOpen() {
    std::lock_guard lock(m_lock);
    return m_open;
}
std::vector<std::string> Pos6200Sim::FiscalCommands() {
    std::lock_guard lock(m_lock);
    return m_fiscalCommands;
}
std::vector<std::string> Pos6200Sim::Shown() {
    std::lock_guard lock(m_lock);
    return m_shown;
}
int Pos6200Sim::Greetings() {
    std::lock_guard lock(m_lock);
    return m_greetings;
}
int Pos6200Sim::CallsUnanswered() {
    std::lock_guard lock(m_lock);
    return m_callsUnanswered;
}
void Pos6200Sim::Queue(const std::string& code, const std::string& payload) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(code + " " + payload);
}
// Repeats and follow-ups are queued in the same locked pass that ends their request, so this does
// not turn true between them. A greeting still to be sent does not count.
bool Pos6200Sim::Idle() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_inFlight.empty();
}
std::vector<Pos6200Reply> Pos6200Sim::Replies(const std::string& code) {
    std::lock_guard lock(m_lock);
    std::vector<Pos6200Reply> out;
    for (const Pos6200Reply& r : m_replies)
        if (r.request.compare(0, 3, code) == 0) out.push_back(r);
    return out;
}
void Pos6200Sim::StopPullingAfter(int records) {
    std::lock_guard lock(m_lock);
    m_pullLimit = records;
}
void Pos6200Sim::SetRepeats(int n) {
    std::lock_guard lock(m_lock);
    m_repeats = n;
}

// ---- the wire -----------------------------------------------------------------------------------

void Pos6200Sim::Violation(const std::string& what) { m_violations->Report(what); }

void Pos6200Sim::Run() {
    while (!m_stop) {
        // Read without the lock, so that the test's calls get in while the line is quiet.
        std::string bytes = m_pty.Master().ReadSome(10ms);
        std::lock_guard lock(m_lock);
        // While silent, incoming bytes are dropped, nothing is sent and no request is given up.
        if (m_silent) {
            m_callsUnanswered += int(std::count(bytes.begin(), bytes.end(), char(kDle)));
            continue;
        }
        if (!bytes.empty()) OnBytes(bytes);
        // An empty answer stands for none. Such a request is not repeated; only a NAK brings it
        // back.
        if (!m_inFlight.empty() && Clock::now() - m_sentAt > Scaled(kGiveUp)) Finish("");
        if (m_inFlight.empty() && Clock::now() - m_answeredAt > kGap) SendNext();
    }
}

void Pos6200Sim::Write(const std::string& bytes) {
    // The delay is slept with m_lock held, so the test's calls wait it out too.
    if (const auto delay = m_faults.TakeDelay(); delay.count() > 0) std::this_thread::sleep_for(delay);
    m_faults.Write(m_pty.Master(), bytes);
}

void Pos6200Sim::SendRequest(const std::string& request) {
    m_inFlight = request;
    std::string f = Pos6200SimFrame(m_header, request);
    // Flips bits of the check byte only, so the length and the closing ETX still hold.
    if (m_faults.TakeCorrupt()) f[f.size() - 2] = char(U8(f[f.size() - 2]) ^ 0x11);
    Write(f);
    // The register's patience runs from when the frame is out, also for one sent late.
    m_sentAt = Clock::now();
}

std::string Pos6200Sim::Greeting() const {
    char text[160];
    std::snprintf(text, sizeof text, "A01 1:2:3:%d:%s%s:0:0:%s", m_fiscal ? 16 : 0, m_date.c_str(), m_time.c_str(),
                  m_identity.c_str());
    return text;
}

// A wanted greeting goes ahead of the queue. Several DLEs heard before it is sent bring one
// greeting.
void Pos6200Sim::SendNext() {
    if (m_greetWanted) {
        m_greetWanted = false;
        ++m_greetings;
        SendRequest(Greeting());
        return;
    }
    if (m_queue.empty()) return;
    std::string next = m_queue.front();
    m_queue.pop_front();
    SendRequest(next);
}

// A frame may span any number of reads: m_rx keeps the part so far, and is empty between frames.
void Pos6200Sim::OnBytes(const std::string& bytes) {
    for (char c : bytes) {
        if (m_rx.empty()) {
            if (c == kEot) m_rx.push_back(c);
            else OnRaw(U8(c));
            continue;
        }
        m_rx.push_back(c);
        if (c != kEtx) continue;
        std::string f;
        f.swap(m_rx);
        const size_t n = f.size();
        uint8_t x = 0;
        for (size_t i = 0; i + 2 < n; ++i) x ^= U8(f[i]);
        // The size test comes first because the others index into the frame. A bad frame gets no
        // answer, and the request in flight goes on waiting.
        if (n < 7 || U8(f[1]) != n + 40 || f[n - 3] != kStx || U8(f[n - 2]) != (x & 0x7F) + 0x28) {
            Violation("bad frame " + Hex(f));
            continue;
        }
        if (f.substr(2, 2) != m_header) {
            Violation("header not echoed " + Hex(f));
            continue;
        }
        // Drops EOT, length and header in front and STX, check and ETX behind, then raises the
        // lowered bytes again: 0xB0 becomes 0xC0.
        std::string payload = f.substr(4, n - 7);
        for (char& p : payload)
            if (U8(p) > 0x6F) p = char(uint8_t(U8(p) + 0x10));
        OnFrame(payload);
    }
}

void Pos6200Sim::OnRaw(uint8_t b) {
    if (b == kDle) {
        m_greetWanted = true;
        return;
    }
    if ((b == kAck || b == kNak) && !m_inFlight.empty()) {
        Finish(std::string(1, char(b)));
        return;
    }
    Violation("unexpected byte " + Hex(std::string(1, char(b))));
}

void Pos6200Sim::Finish(const std::string& answer) {
    const std::string request = m_inFlight;
    m_inFlight.clear();
    m_answeredAt = Clock::now();
    // Each attempt is recorded, the refused ones too. With 2 repeats, a request refused every time
    // in a row leaves three replies.
    m_replies.push_back({request, answer});
    // A refused request goes again, as the register repeats it.
    if (answer == std::string(1, char(kNak)) && m_tries < m_repeats) {
        ++m_tries;
        m_queue.push_front(request);
        return;
    }
    m_tries = 0;
}

void Pos6200Sim::OnFrame(const std::string& payload) {
    if (m_inFlight.empty()) {
        OnFiscal(payload);
        return;
    }
    // Written past m_faults, so a fault set for the next frame is not spent on an ACK.
    m_pty.Master().Write(std::string(1, char(kAck)));
    // Taken before Finish, which clears m_inFlight.
    const std::string code = m_inFlight.substr(0, 3);
    Finish(payload);
    if (code == "B81") {
        if (payload == "*") return;
        const std::vector<std::string> f = Split(payload, ':');
        if (f.size() != 7) {
            Violation("bad goods record " + payload);
            return;
        }
        m_goods[f[0]] = {f[1], std::atoi(f[2].c_str()), f[3], f[4]};
        // A negative limit means no limit. With 3 the count goes 2, 1, 0: the third record is
        // still stored, but no further B81 follows.
        if (m_pullLimit >= 0 && --m_pullLimit <= 0) return;
        m_queue.push_front("B81 ");
        return;
    }
    if (Interactive(code)) Play(payload);
}

// Marks are gathered first and acted on after the loop, so their order in the answer does not
// matter: "0;*G;#C;" clears the goods and then pulls new ones.
void Pos6200Sim::Play(const std::string& answer) {
    const std::vector<std::string> tokens = Split(answer, ';');
    bool clear = false, program = false, report = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (i == 0 && t == "0") continue;
        if (t.empty()) continue;
        m_shown.push_back(t);
        clear = clear || t == "#C";
        program = program || t == "*G";
        report = report || t.rfind("*B1:", 0) == 0;
    }
    if (clear) m_goods.clear();
    if (program) m_queue.push_front("B81 ");
    if (report) {
        std::deque<std::string> records;
        for (const auto& [code, sold] : m_sold)
            records.push_back("C04 00:00:" + code + ":" + sold.first + ":" + sold.second + ":0:1:0");
        records.push_back("C04 00:00:*:" + m_date + m_time);
        // Inserted as one block to keep the end mark last; the records also go before a B81 queued
        // just above.
        m_queue.insert(m_queue.begin(), records.begin(), records.end());
    }
}

void Pos6200Sim::OnFiscal(const std::string& c) {
    if (!m_fiscal) {
        Violation("fiscal command outside fiscal mode " + c);
        return;
    }
    // Kept before any check, so refused and unknown commands are listed as well.
    m_fiscalCommands.push_back(c);
    // Works once and leaves the receipt as it was; an empty prefix matches any command.
    if (m_refuseFiscal && c.rfind(m_refusePrefix, 0) == 0) {
        m_pty.Master().Write(std::string(1, char(m_refuseFiscal)));
        m_refuseFiscal = 0;
        return;
    }
    const std::string ack(1, char(kAck));
    if (c == "%S%") {
        char state[64];
        std::snprintf(state, sizeof state, "D01 0:0:%d:0:0:%d", m_lastReceipt, m_open ? 1 : 0);
        // The state frame takes the place of the ACK and becomes the request in flight, so the
        // server's next ACK closes it.
        SendRequest(state);
        return;
    }
    if (c == "%S!") {
        m_open = true;
        m_total = m_paid = 0;
    } else if (c == "%SK") {
        m_open = false;
    } else if (c == "*2;+1;*3;" || c == "*2;+2;#S49:48:101;*3;" || c == "*2;+3;#Z;*3;") {
    } else if (c.rfind("%S$", 0) == 0 && c.size() >= 5 && c.compare(c.size() - 2, 2, "$a") == 0) {
    } else if ((c.rfind("%SY", 0) == 0 && c.size() > 7 && c.compare(c.size() - 4, 4, "@1CY") == 0) ||
               (c.rfind("%SZ", 0) == 0 && c.size() > 7 && c.compare(c.size() - 4, 4, "@1CZ") == 0)) {
    } else {
        // The amount stands between "%S" and "@": "%S500@1C" gives 500 and the rest "1C". Without
        // either mark it stays empty and fails the digit test.
        const size_t at = c.find('@');
        const std::string amount = at == std::string::npos || c.rfind("%S", 0) != 0 ? "" : c.substr(2, at - 2);
        if (!Digits(amount) || !m_open) {
            Violation("unknown fiscal command " + c);
            return;
        }
        const long long units = std::atoll(amount.c_str());
        const std::string rest = c.substr(at + 1);
        if (rest.size() == 2 && rest[1] == 'C' && rest[0] >= '1' && rest[0] <= '4') {
            m_paid += units;
            // Payments may come in parts: for a total of 500, 300 leaves the receipt open and 200
            // more closes it and raises the number. A cancel with "%SK" raises nothing.
            if (m_paid >= m_total) {
                m_open = false;
                ++m_lastReceipt;
            }
        } else if (rest.size() > 2 && rest[0] == '$' && rest.back() == 'R') {
            m_total += units;
        } else if (rest.size() > 2 && rest[0] == '$' && rest.compare(rest.size() - 3, 3, "$3M") == 0) {
            m_total -= units;
        } else {
            Violation("unknown fiscal command " + c);
            return;
        }
    }
    m_pty.Master().Write(ack);
}

}  // namespace sim

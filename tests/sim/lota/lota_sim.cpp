/*
 * Plays the register's end of a serial line: a link thread reads bytes from the pty, tells
 * single-byte tokens from framed messages and passes both to the device class, which answers
 * requests and, when online, polls and sends its own messages. The device is a state machine:
 * idle, waiting for a request it granted, or waiting for the acknowledgement and then the reply to
 * its own message. Everything it knows is guarded by m_lock, which the thread holds while it
 * handles a read. A second lock, m_holdLock, serves the points where a test stops the thread.
 * Derived constructors call Start last, and their destructors call Stop.
 */
#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <cmath>
#include <utility>

#include "tests/sim/harness/scripted_peer.h"

namespace sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

uint8_t U8(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

uint64_t ReadBE(const std::string& s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | U8(s, at + i);
    return v;
}

// An amount is eight bytes: seven of value, high byte first, then the number of decimals. 1250
// followed by 2 reads as 12.5.
double AmountAt(const std::string& s, size_t at) {
    return double(ReadBE(s, at, 7)) / std::pow(10.0, U8(s, at + 7));
}

// Only the last two decimal digits are kept: 25 gives 0x25, and so does 125.
uint8_t Bcd(unsigned v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// Without a zero byte, find returns npos and the whole string comes back.
std::string StripZeros(const std::string& s) {
    size_t end = s.find('\0');
    return s.substr(0, end);
}

constexpr auto kPollGap = 30ms;
// The register's own time-outs: how long it waits for the server's acknowledgement before it says
// its frame again, and for the reply to a message the server acknowledged: long enough for a
// loaded machine (ThreadSanitizer), since a frame said twice is answered twice. A frame it spoiled
// itself does not wait for them.
constexpr auto kResendAfter = 2000ms;
constexpr auto kReplyWait = 10000ms;
// A line granted and no request in it: the register takes its turn back.
constexpr auto kGiveUp = 1500ms;

}  // namespace

// The lowest width bytes are written, high byte first: 300 in two bytes is 01 2C. Anything above
// them is dropped.
std::string BigEndian(uint64_t value, size_t width) {
    std::string s;
    for (size_t i = width; i-- > 0;) s.push_back(char((value >> (8 * i)) & 0xFF));
    return s;
}

// Rounded, not truncated, because 19.99 times 100 can land just below 1999 in binary; the result
// is 1999 in seven bytes and then the byte 2.
std::string LotaAmount(double value, uint8_t decimals) {
    return BigEndian(uint64_t(std::llround(value * std::pow(10.0, decimals))), 7) + char(decimals);
}

// The length counts the whole frame: itself, two header bytes, the data and the check byte, so
// data must stay within 251 bytes. The check byte is the low byte of the sum of all before it:
// length 05, headers 0F F1 and data 00 add up to 0x105, so it is 05.
std::string LotaFrame(uint8_t h1, uint8_t h2, const std::string& data) {
    std::string f{char(data.size() + 4), char(h1), char(h2)};
    f += data;
    unsigned sum = 0;
    for (char c : f) sum += U8(std::string(1, c), 0);
    f.push_back(char(sum & 0xFF));
    return f;
}

// ---- the link -----------------------------------------------------------------------------------

LotaLinkSim::LotaLinkSim(PtyPair& pty, uint8_t address) : m_address(address), m_pty(pty) {}

LotaLinkSim::~LotaLinkSim() { Stop(); }

void LotaLinkSim::Start() { m_thread = std::thread(&LotaLinkSim::Run, this); }

// The flag is raised under m_holdLock so that a thread just about to wait on m_holdChanged can't
// miss the wake-up. A second call finds nothing to join, which happens when a derived destructor
// has stopped the thread before the base one.
void LotaLinkSim::Stop() {
    {
        std::lock_guard lock(m_holdLock);
        m_stop = true;
    }
    m_holdChanged.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// Arms a single stop: the thread will pause at the first empty read that follows a read with
// bytes. Bytes read before this call don't count.
void LotaLinkSim::HoldQuietRead() {
    std::lock_guard lock(m_holdLock);
    m_holdArmed = true;
    m_holdAfterBytes = false;
}

bool LotaLinkSim::WaitReadHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_holdLock);
    return m_holdChanged.wait_for(lock, Scaled(limit), [&] { return m_holding; });
}

void LotaLinkSim::ReleaseRead() {
    {
        std::lock_guard lock(m_holdLock);
        m_holding = false;
    }
    m_holdChanged.notify_all();
}

// Run calls this before it takes m_lock, so a test can still use the locked methods while the read
// is held. The time of the read was taken earlier still, so OnIdle judges its time-outs without
// the length of the pause.
void LotaLinkSim::PauseIfHeld(bool quiet) {
    std::unique_lock lock(m_holdLock);
    if (!m_holdArmed) return;
    if (!quiet) {
        m_holdAfterBytes = true;
        return;
    }
    if (!m_holdAfterBytes) return;
    m_holdArmed = false;
    m_holding = true;
    m_holdChanged.notify_all();
    m_holdChanged.wait(lock, [&] { return !m_holding || m_stop; });
}

void LotaLinkSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_silent = silent;
}

std::vector<std::string> LotaLinkSim::Requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

size_t LotaLinkSim::RequestCount() {
    std::lock_guard lock(m_lock);
    return m_requests.size();
}

// Looks through the whole record each time, so a request that came before the call counts too. The
// predicate works on a copy and runs without m_lock.
bool LotaLinkSim::WaitForRequest(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + Scaled(limit);
    while (Clock::now() < deadline) {
        for (const std::string& r : Requests())
            if (pred(r)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The count is kept beside the shared record so that OnFrame can compare it before and after a
// request is handled.
void LotaLinkSim::Violation(const std::string& what) {
    ++m_violationCount;
    m_violations->Report(what);
}

void LotaLinkSim::RecordRequest(const std::string& data) { m_requests.push_back(data); }

void LotaLinkSim::SendBytes(const std::string& bytes) {
    if (!m_silent) m_pty.Master().Write(bytes);
}

// Returns false only for a frame it spoiled, so that the caller does not wait for an
// acknowledgement. A silent link writes nothing and returns true.
bool LotaLinkSim::SendFrame(uint8_t h1, uint8_t h2, const std::string& data) {
    // Runs on each way out of the function, so the mark of a late answer is cleared after the
    // write and also when the link is silent.
    struct LateGone {
        LotaLinkSim& link;
        ~LateGone() {
            if (std::exchange(link.m_lateTaken, false)) link.m_answerWaiting = false;
        }
    } lateGone{*this};
    if (m_silent) return true;
    std::string f = LotaFrame(h1, h2, data);
    const bool spoiled = m_faults.TakeCorrupt();
    // XOR with a nonzero value surely changes the check byte.
    if (spoiled) f.back() = char(U8(f, f.size() - 1) ^ 0x5A);
    // Only the head goes out now; the rest waits for SendRest. A head as long as the frame or
    // longer holds nothing back. The setting is dropped either way, so it touches one frame.
    if (m_holdHead > 0 && m_holdHead < f.size()) {
        m_rest = f.substr(m_holdHead);
        f.resize(m_holdHead);
    }
    m_holdHead = 0;
    m_faults.Write(m_pty.Master(), f);
    return !spoiled;
}

void LotaLinkSim::KeepNextAnswer() {
    std::lock_guard lock(m_lock);
    m_answerWaiting = true;
    m_keepAnswer = true;
}

bool LotaLinkSim::WaitAnswerKept(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_holdLock);
    return m_holdChanged.wait_for(lock, Scaled(limit), [&] { return m_answerKept; });
}

void LotaLinkSim::SendKeptAnswer() {
    {
        std::lock_guard lock(m_holdLock);
        m_answerKept = false;
    }
    m_holdChanged.notify_all();
}

// Called with m_lock held and returns with it held, but lets go of it while waiting, so that the
// test can look at the state or call Stop. Other threads may therefore change guarded state during
// the call. A kept answer waits for SendKeptAnswer or for Stop, and in that case no ordered delay
// is taken from m_faults.
void LotaLinkSim::WaitOrderedDelay() {
    if (std::exchange(m_keepAnswer, false)) {
        m_lock.unlock();
        {
            std::unique_lock hold(m_holdLock);
            m_answerKept = true;
            m_holdChanged.notify_all();
            // The wait also ends on m_stop; otherwise Stop would join a thread that nobody wakes.
            m_holdChanged.wait(hold, [&] { return !m_answerKept || m_stop; });
        }
        m_lock.lock();
        m_lateTaken = true;
        return;
    }
    const auto delay = m_faults.TakeDelay();
    if (delay.count() <= 0) return;
    m_lock.unlock();
    std::this_thread::sleep_for(delay);
    m_lock.lock();
    m_lateTaken = true;   // the flag goes down once the frame is written
}

void LotaLinkSim::HoldNextFrame(size_t head) {
    std::lock_guard lock(m_lock);
    m_holdHead = head;
}

bool LotaLinkSim::FrameHeld() {
    std::lock_guard lock(m_lock);
    return !m_rest.empty();
}

void LotaLinkSim::SendRest() {
    std::lock_guard lock(m_lock);
    if (m_rest.empty()) return;
    m_pty.Master().Write(m_rest);
    m_rest.clear();
    // Lets the device restart its clock, since the frame is complete only now.
    OnRestSent();
}

void LotaLinkSim::Run() {
    while (!m_stop) {
        // Taken before the read: what the server wrote by then is in it.
        const auto readAt = Clock::now();
        std::string bytes = m_pty.Master().ReadSome(10ms);
        // Must come before m_lock is taken: a paused thread holding it would block the test's own
        // calls.
        PauseIfHeld(bytes.empty());
        std::lock_guard lock(m_lock);
        m_readAt = readAt;
        if (!bytes.empty() && !m_silent) OnBytes(bytes);
        if (!m_silent) OnIdle();
    }
}

// A frame may arrive over several reads, so its bytes collect in m_rx. Tokens are recognised only
// while m_rx is empty; the same values inside a frame are data.
void LotaLinkSim::OnBytes(const std::string& bytes) {
    for (char c : bytes) {
        const uint8_t b = uint8_t(c);
        if (m_rx.empty() && (b == 0x00 || b == (m_address | 0xF0) || b == (m_address | 0xE0))) {
            OnToken(b);
            continue;
        }
        m_rx.push_back(c);
        // Checked as soon as three bytes are in, so a wrong length can't make the link wait for
        // bytes that never come. The least length is 5, a frame with one data byte.
        if (m_rx.size() == 3 && (U8(m_rx, 1) != m_serverHeader1 || U8(m_rx, 2) != m_serverHeader2 || U8(m_rx, 0) < 5)) {
            Violation("bad frame header " + Hex(m_rx));
            m_rx.clear();
            continue;
        }
        if (m_rx.size() < 3 || m_rx.size() < U8(m_rx, 0)) continue;
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < m_rx.size(); ++i) sum += U8(m_rx, i);
        // The data lies between the three leading bytes and the check byte: a frame of 7 bytes
        // passes on 3.
        if (uint8_t(sum) != U8(m_rx, m_rx.size() - 1))
            Violation("bad check byte " + Hex(m_rx));
        else
            OnFrame(m_rx.substr(3, m_rx.size() - 4));
        m_rx.clear();
    }
}

// ---- type 5 -------------------------------------------------------------------------------------

LotaSim::LotaSim(PtyPair& pty, uint8_t address, bool online, const LotaIdentity& identity, int heldRequest)
    : LotaLinkSim(pty, address), m_online(online), m_factory(identity.digits8), m_shift(identity.shift),
      m_day(identity.day), m_month(identity.month), m_year(identity.year), m_heldRequest(heldRequest) {
    // The server's frames must carry these header bytes; they are set before the thread that
    // compares them starts.
    m_serverHeader1 = address | 0xF0;
    m_serverHeader2 = 0x0F;
    Start();
}

LotaSim::~LotaSim() { Stop(); }

void LotaSim::SetIdentity(const std::string& digits, uint16_t shift, uint8_t day, uint8_t month, uint8_t year) {
    std::lock_guard lock(m_lock);
    m_factory = digits;
    m_shift = shift;
    m_day = day;
    m_month = month;
    m_year = year;
}

void LotaSim::SetGoods(uint16_t item, const LotaGoodsRow& row) {
    std::lock_guard lock(m_lock);
    m_goods[item] = row;
}

std::map<uint16_t, LotaGoodsRow> LotaSim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

std::vector<LotaSaleLine> LotaSim::OpenLines() {
    std::lock_guard lock(m_lock);
    return m_open;
}

std::vector<std::vector<LotaSaleLine>> LotaSim::ClosedReceipts() {
    std::lock_guard lock(m_lock);
    return m_closed;
}

// The date is the one SetIdentity also sets and the state answer reports, so the later of the two
// calls wins for both answers.
void LotaSim::SetReceipt(uint16_t number, uint8_t day, uint8_t month, uint8_t year, uint8_t hour, uint8_t minute,
                         uint8_t cashier) {
    std::lock_guard lock(m_lock);
    m_receipt = number;
    m_day = day;
    m_month = month;
    m_year = year;
    m_hour = hour;
    m_minute = minute;
    m_cashier = cashier;
}

void LotaSim::FailNext(uint8_t request, uint8_t result) { AnswerNext(request, std::string(1, char(result))); }

// The next request of this kind gets these bytes and is not carried out: a sale line answered this
// way is not added to the open receipt. There is one slot, so a second call replaces the first.
void LotaSim::AnswerNext(uint8_t request, const std::string& data) {
    std::lock_guard lock(m_lock);
    m_nextRequest = request;
    m_nextAnswer = data;
}

void LotaSim::HoldAnswers(uint8_t request) {
    std::lock_guard lock(m_lock);
    m_heldRequest = request;
}

// -1 matches no request byte, so holding ends. An answer already held is sent from the caller's
// thread; the request itself was acknowledged when it came.
void LotaSim::ReleaseAnswers() {
    std::lock_guard lock(m_lock);
    m_heldRequest = -1;
    if (!m_heldAnswer.empty()) SendAnswer(std::exchange(m_heldAnswer, {}));
}

std::string LotaSim::NumberAnswer(const std::string& digits) {
    // Low digit first: byte i holds digits 7-2i (high nibble) and 6-2i.
    std::string a{0};
    for (int i = 0; i < 4; ++i)
        a.push_back(char((digits[size_t(7 - 2 * i)] - '0') << 4 | (digits[size_t(6 - 2 * i)] - '0')));
    return a;
}

void LotaSim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    m_queue.push_back(message);
}

// An empty queue is not enough: a message leaves the queue when it is sent, and its exchange is
// still open until the server speaks again after the reply.
bool LotaSim::QueueEmpty() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_state == State::Idle && !m_unsettled;
}

int LotaSim::Repeats() {
    std::lock_guard lock(m_lock);
    return m_repeats;
}

// Time spent holding back the rest of a frame must not count towards the resend time-out.
void LotaSim::OnRestSent() { m_sentOwnAt = Clock::now(); }

bool LotaSim::Say(const std::string& message, std::chrono::milliseconds limit) {
    auto until = [&](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + Scaled(limit);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    if (!until([&] { return QueueEmpty(); })) return false;
    // Counted before the message is queued; otherwise an exchange that ended quickly would already
    // be in the count and the wait would run out.
    const size_t settled = Settled();
    Queue(message);
    return until([&] { return Settled() > settled; });
}

int LotaSim::Granted() {
    std::lock_guard lock(m_lock);
    return m_granted;
}

int LotaSim::Crossed() {
    std::lock_guard lock(m_lock);
    return m_crossed;
}

size_t LotaSim::Settled() {
    std::lock_guard lock(m_lock);
    return m_settled;
}

std::string LotaSim::GoodsRequest(uint8_t code, uint64_t goods, double quantity) {
    std::string m{char(code), 0};
    m += BigEndian(goods, 6);
    m.push_back(0);
    m += LotaAmount(quantity, 3);
    return m;
}

std::string LotaSim::ClientRequest(uint8_t code, uint64_t card, double amount) {
    std::string m{char(code), 0};
    m += BigEndian(card, 6);
    m.push_back(0);
    m += LotaAmount(amount, 2);
    return m;
}

// Builds 51 bytes. Quantity and sum go as magnitudes, so a negative value loses its sign here.
std::string LotaSim::SaleRecord(uint8_t code, uint8_t department, double quantity, double price, double amount3,
                                double sum, uint64_t goods, uint8_t position) {
    std::string m{char(code), char(department)};
    m += LotaAmount(std::fabs(quantity), 3);
    m += LotaAmount(price, 2);
    m += LotaAmount(0, 2);
    m += LotaAmount(amount3, 2);
    m += LotaAmount(std::fabs(sum), 2);
    m += std::string(2, '\0');
    m += BigEndian(goods, 6);
    m.push_back(char(position));
    return m;
}

std::string LotaSim::ItogMessage(uint16_t number, uint8_t kind, double amount, uint8_t cashier) {
    std::string m{char(1), 0, 0, 0};
    m += BigEndian(number, 2);
    m += std::string{char(Bcd(12)), char(Bcd(3)), char(Bcd(25)), char(Bcd(14)), char(Bcd(30))};
    m.push_back(char(cashier));
    m.push_back(char(kind));
    m.push_back(0);
    m += LotaAmount(amount, 2);
    return m;
}

// nth counts from zero, and only among replies to messages that begin with this code. An empty
// string means there is no such reply yet, which is what WaitReply polls for.
std::string LotaSim::ReplyTo(uint8_t code, size_t nth) {
    std::lock_guard lock(m_lock);
    for (const auto& [message, reply] : m_replies)
        if (!message.empty() && U8(message, 0) == code && nth-- == 0) return reply;
    return "";
}

bool LotaSim::WaitReply(uint8_t code, size_t nth, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + Scaled(limit);
    while (Clock::now() < deadline) {
        if (!ReplyTo(code, nth).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void LotaSim::OnToken(uint8_t token) {
    // A message counts as settled when the server sends another token after its reply, not when
    // the reply arrives. A plain acknowledgement does not settle it.
    if (token != 0x00 && m_unsettled) {
        m_unsettled = false;
        ++m_settled;
    }
    if (token == 0x00) {
        if (m_state == State::WaitAck) {
            // The server answers a poll before it reads what follows it: no go-ahead after this
            // acknowledgement answers a poll before the message.
            m_pollsOpen = 0;
            m_state = State::WaitReply;
        }
        else if (!m_answerAcked)
            m_answerAcked = true;
        else
            Violation("acknowledgement of nothing");
        return;
    }
    if (token == (m_address | 0xE0)) {
        // The server answers a poll with it, each poll of those the register sent before its message
        // (it does not wait for an answer to poll again); one answering a poll sent before the turn
        // in which the register spoke crosses its message, and the server asks again at a later poll.
        const bool answersPoll = m_pollsOpen > 0;
        // Each go-ahead uses up one open poll. With two polls open when the register speaks, up to
        // two go-aheads before the acknowledgement count as crossed; a third is a violation.
        if (answersPoll) --m_pollsOpen;
        if (m_state == State::WaitAck || m_state == State::WaitReply) {
            if (answersPoll)
                ++m_crossed;
            else
                Violation("line asked for while the register's message was open");
            return;
        }
        // Announcements that piled up while the register was busy are granted once.
        if (m_state == State::WaitRequest) return;
        ++m_granted;
        // From here one frame is expected; m_lastTurn starts the time after which OnIdle takes an
        // unused grant back.
        m_state = State::WaitRequest;
        m_lastTurn = Clock::now();
        SendBytes(std::string(1, char(m_address | 0xE0)));
    }
    // address|0xF0 from the server: nothing for it; the register keeps the turn.
}

void LotaSim::OnFrame(const std::string& data) {
    if (m_state == State::WaitReply) {
        m_replies.emplace_back(m_inFlight, data);
        m_inFlight.clear();
        m_unsettled = true;
        m_state = State::Idle;
        SendBytes(std::string(1, '\0'));
        // This is the last receipt's answer, put off until the server had replied to the total
        // sent before it.
        if (!m_pendingAnswer.empty()) {
            SendAnswer(m_pendingAnswer);
            m_pendingAnswer.clear();
        }
        return;
    }
    if (m_state != State::WaitRequest) {
        // The one-byte frame the server answers a stray frame with (an answer sent too late).
        if (data == std::string(1, '\0')) {
            SendBytes(std::string(1, '\0'));
            return;
        }
        Violation("frame not asked for " + Hex(data));
        return;
    }
    RecordRequest(data);
    // The grant covers one frame, so a second one without a new go-ahead is a violation.
    m_state = State::Idle;
    // The request answers the go-ahead, which followed the register's polls: each is answered by now.
    m_pollsOpen = 0;
    const size_t violations = ViolationCount();
    const std::string answer = Answer(data);
    // A request that breaks the protocol is not answered.
    if (answer.empty() || ViolationCount() != violations) return;
    SendBytes(std::string(1, '\0'));
    // The request has been acknowledged and carried out by now; only its answer is kept back.
    if (int(U8(data, 0)) == m_heldRequest) {
        m_heldAnswer = answer;
        return;
    }
    // A one-byte answer set by FailNext is sent as it is: no receipt was closed for it, so there
    // is no total to report and m_closed may be empty.
    if (m_online && U8(data, 0) == 'h' && answer.size() > 2) {
        // Online the register reports the closed receipt's total before it answers.
        double total = 0;
        for (const LotaSaleLine& l : m_closed.back()) total += l.sum;
        // Answer has already moved the receipt number on: if receipt 41 was just closed, m_receipt
        // is 42 and the message has to say 41.
        m_inFlight = ItogMessage(uint16_t(m_receipt - 1), 1, total, m_cashier);
        m_pendingAnswer = answer;
        m_state = State::WaitAck;
        m_sentOwnAt = Clock::now();
        SendFrame(0x0F, m_address | 0xF0, m_inFlight);
        return;
    }
    SendAnswer(answer);
}

void LotaSim::SendAnswer(const std::string& data) {
    // Late: after the server gave up on it.
    WaitOrderedDelay();
    // Taken after the delay, so the wait for the acknowledgement runs from the write itself.
    m_sentOwnAt = Clock::now();
    // One with a wrong check byte is dropped: no acknowledgement comes for it.
    m_answerAcked = !SendFrame(0x0F, m_address | 0xF0, data);
}

std::string LotaSim::StatusAnswer() {
    std::string a{0};
    a += BigEndian(m_shift, 2);
    a += std::string{char(Bcd(m_day)), char(Bcd(m_month)), char(Bcd(m_year)), 0, 0, 0};
    return a;
}

std::string LotaSim::ReceiptAnswer() {
    std::string a{0, 0, 0, 0};
    a += BigEndian(m_receipt, 2);
    a += std::string{char(Bcd(m_day)), char(Bcd(m_month)), char(Bcd(m_year)), char(Bcd(m_hour)),
                     char(Bcd(m_minute)), char(m_cashier), 0};
    return a;
}

// An item that was never set is answered with a default row, not with an error status. The answer
// is always 42 bytes, as the name is padded or cut to 17.
std::string LotaSim::ItemAnswer(uint16_t item) {
    LotaGoodsRow row;
    auto it = m_goods.find(item);
    if (it != m_goods.end()) row = it->second;
    std::string a{0};
    a += BigEndian(row.code, 6);
    a.push_back(0);
    std::string name = row.name;
    name.resize(17, ' ');
    a += name;
    a += BigEndian(row.price, 7);
    a.push_back(char(row.decimals));
    a += LotaAmount(row.sold, 3);
    a.push_back(char(row.department));
    return a;
}

std::string LotaSim::Answer(const std::string& r) {
    const uint8_t request = U8(r, 0);
    // A preset answer comes before the size checks, so it is given whatever the request's length.
    if (int(request) == m_nextRequest) {
        m_nextRequest = -1;
        return m_nextAnswer;
    }
    switch (request) {
    case 'z':
        if (r.size() != 1) Violation("state request of " + std::to_string(r.size()) + " bytes");
        return StatusAnswer();
    case 0x60:
        if (r.size() != 1) Violation("number request of " + std::to_string(r.size()) + " bytes");
        return NumberAnswer(m_factory);
    case 'g': {
        if (r.size() != 86) {
            Violation("sale line of " + std::to_string(r.size()) + " bytes");
            return "";
        }
        LotaSaleLine line;
        line.department = U8(r, 1);
        const bool counted = U8(r, 42) == 1;
        // The quantity is a signed seven-byte number in thousandths. Shifting left by 8 brings its
        // sign bit to the top, and shifting back fills with it: bytes ending in FC 18 after five
        // FF are -1000, so -1.0. An uncounted line stands for a quantity of one.
        line.quantity = counted ? double(int64_t(ReadBE(r, 2, 7) << 8) >> 8) / 1000.0 : 1.0;
        // A counted line carries its price twice, at 10 and at 26, and both must agree down to the
        // decimals byte.
        if (counted && (U8(r, 9) != 3 || r.substr(10, 8) != r.substr(26, 8))) Violation("sale line price pair");
        if (!counted && r.substr(2, 16) != std::string(16, '\0')) Violation("sale line of one with a quantity");
        line.price = AmountAt(r, 26);
        line.sum = AmountAt(r, 34);
        line.code = ReadBE(r, 44, 6);
        line.name = StripZeros(r.substr(50, 34));
        m_open.push_back(line);
        return std::string(1, '\0');
    }
    case 'h':
        if (r != std::string("h\0\0\0\0\0\0\0\0\x0D", 10)) Violation("last receipt request " + Hex(r));
        m_closed.push_back(m_open);
        m_open.clear();
        {
            // Built before the number moves on, so the answer names the receipt just closed.
            std::string a = ReceiptAnswer();
            ++m_receipt;
            return a;
        }
    case '|':
        if (r.size() != 3) Violation("goods read of " + std::to_string(r.size()) + " bytes");
        return ItemAnswer(uint16_t(ReadBE(r, 1, 2)));
    case '}': {
        if (r.size() != 45) {
            Violation("goods write of " + std::to_string(r.size()) + " bytes");
            return "";
        }
        unsigned sum = 0;
        // The sum covers bytes 1 to 43 and leaves out the request byte; it is separate from the
        // frame's own check byte.
        for (size_t i = 1; i <= 43; ++i) sum += U8(r, i);
        if (U8(r, 44) != uint8_t(sum)) Violation("goods write sum byte");
        if (U8(r, 9) != 1 || r.substr(35, 8) != std::string(8, '\0')) Violation("goods write filler bytes");
        const uint16_t item = uint16_t(ReadBE(r, 1, 2));
        // Items 0 to 1559 exist; 1560 and above get status 9 and nothing is stored.
        if (item >= 1560) return std::string(1, '\x09');
        LotaGoodsRow row;
        row.code = ReadBE(r, 3, 6);
        row.name = r.substr(10, 17);
        row.price = ReadBE(r, 27, 7);
        row.decimals = U8(r, 34);
        row.department = U8(r, 43);
        m_goods[item] = row;
        return std::string(1, '\0');
    }
    default: Violation("unknown request " + Hex(r)); return "";
    }
}

void LotaSim::SendOwn() {
    m_inFlight = m_queue.front();
    m_queue.pop_front();
    m_state = State::WaitAck;
    m_sentOwnAt = Clock::now();
    if (SendFrame(0x0F, m_address | 0xF0, m_inFlight)) return;
    // Spoiled, so dropped by the server: the register says it again at its next turn.
    ++m_repeats;
    // Put back at the front, so messages keep their order. The state returns to idle, since no
    // acknowledgement will come.
    m_queue.push_front(std::exchange(m_inFlight, {}));
    m_state = State::Idle;
}

void LotaSim::OnIdle() {
    // The register's own time-outs, judged as of the read that found nothing more.
    const auto now = ReadAt();
    if (!m_answerAcked && now - m_sentOwnAt > kResendAfter) m_answerAcked = true;  // the server dropped it
    if (m_state == State::WaitAck && !Cut() && now - m_sentOwnAt > kResendAfter) {
        // Not acknowledged (the server lost it): the register says it again.
        ++m_repeats;
        m_sentOwnAt = Clock::now();
        SendFrame(0x0F, m_address | 0xF0, m_inFlight);
        return;
    }
    // A reply gets 10 seconds and an unused grant 1.5. Both clocks below must have run out, so a
    // recent send of the register's own extends the wait. A missing reply is a violation; an
    // unused grant lapses quietly.
    const auto patience = m_state == State::WaitReply ? kReplyWait : kGiveUp;
    if ((m_state == State::WaitReply || m_state == State::WaitRequest) && now - m_lastTurn > patience &&
        now - m_sentOwnAt > patience) {
        if (m_state == State::WaitReply) Violation("no reply to " + Hex(m_inFlight));
        m_state = State::Idle;
        m_inFlight.clear();
    }
    // Its turns come at its own pace (what it writes, not what it reads).
    const auto turn = Clock::now();
    // A turn needs an online register with nothing open and its last answer acknowledged or timed
    // out, at most one every 30 ms. It is spent on one queued message or, with none, on one poll.
    if (!m_online || m_state != State::Idle || !m_answerAcked || turn - m_lastTurn < kPollGap) return;
    m_lastTurn = turn;
    if (!m_queue.empty())
        SendOwn();
    else {
        // Counted so that OnToken can tell a go-ahead answering this poll from one the server sent
        // unasked.
        ++m_pollsOpen;
        SendBytes(std::string(1, char(m_address | 0xF0)));
    }
}

}  // namespace sim

/*
 * Plays the register's end of the line and keeps what a test wants to look at afterwards. Received
 * bytes reach OnByte, which gathers and checks a frame; OnFrame then takes it as the answer to a
 * queued message, as a poll or identification crossing one, or as a command, and Send puts the
 * reply out through any pending fault. Queued messages leave only on polls, and one that expects
 * an answer holds back the rest until it comes. The methods a test calls take m_lock around this
 * state, while the wire methods take no lock of their own.
 */
#include "tests/sim/kasbi/kasbi_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <cstdio>
#include <thread>

namespace sim {

using namespace std::chrono_literals;

namespace {

// The sum wraps at 256 before it is inverted: 01 00 18 adds up to 19 hex and gives E6.
uint8_t Check(const std::string& bytes) {
    uint8_t s = 0;
    for (char c : bytes) s = uint8_t(s + uint8_t(c));
    return uint8_t(~s);
}

// High byte first: 258 in two bytes is 01 02. A value too big for the width loses its high bytes.
std::string Be(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = width; i-- > 0;) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

// Right-aligned with spaces in 13 characters. A code of more than 13 digits is not cut, so it
// would shift the fields after it.
std::string CodeText(uint64_t code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%13llu", static_cast<unsigned long long>(code));
    return buf;
}

// The request lengths the register takes; -1 any.
int ExpectedLength(uint8_t code) {
    switch (code) {
    case 24: case 26: case 27: case 38: return 0;
    case 36: case 40: return 2;
    case 37: return 40;
    default: return -2;   // not a command
    }
}

}  // namespace

// The start byte is the net number in packed decimal: 12 becomes 12 hex. Hundreds are dropped, so
// 112 gives the same byte.
KasbiSim::KasbiSim(PtyPair& pty, uint8_t netNumber, bool online, bool afterAnotherDevice, std::string number,
                   bool identified)
    : m_start(uint8_t(netNumber % 10 + netNumber / 10 % 10 * 16)), m_online(online),
      m_afterAnotherDevice(afterAnotherDevice), m_number(std::move(number)), m_identified(identified),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}

// The length byte counts the data alone, so a frame is four bytes longer than its data; the check
// byte covers everything before it.
std::string KasbiSim::Frame(uint8_t start, uint8_t code, const std::string& data) {
    std::string f;
    f.push_back(char(start));
    f.push_back(char(data.size()));
    f.push_back(char(code));
    f += data;
    f.push_back(char(Check(f)));
    return f;
}

std::string KasbiSim::Bcd(unsigned v) { return std::string(1, char((v / 10 % 10) * 16 + v % 10)); }

void KasbiSim::SetSilent(bool silent) {
    m_loop.SetSilent(silent);
    std::lock_guard lock(m_lock);
    m_silent = silent;
}

void KasbiSim::SendRawNext(const std::string& bytes) {
    std::lock_guard lock(m_lock);
    m_raw = bytes;
}

// The count restarts with the new number, so a test can tell an identification answered with it
// from earlier ones.
void KasbiSim::SetNumber(const std::string& number13) {
    std::lock_guard lock(m_lock);
    m_number = number13;
    m_withNumber = 0;
}

void KasbiSim::AssumeIdentified() {
    std::lock_guard lock(m_lock);
    m_identified = true;
}

std::map<uint16_t, std::string> KasbiSim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

int KasbiSim::Clears() {
    std::lock_guard lock(m_lock);
    return m_clears;
}

void KasbiSim::AddRecord(const std::string& record) {
    std::lock_guard lock(m_lock);
    m_records.push_back(record);
}

void KasbiSim::SetFirstSale(uint8_t day, uint8_t month, uint8_t year, uint8_t hour, uint8_t minute) {
    std::lock_guard lock(m_lock);
    m_firstSale = Bcd(day) + Bcd(month) + Bcd(year) + Bcd(hour) + Bcd(minute) + std::string(1, '\x03');
}

void KasbiSim::SetGoodsCode(uint16_t number, const std::string& code) {
    std::lock_guard lock(m_lock);
    m_codes[number] = code;
}

// Holds one failure at a time: a second call before the first is used replaces it.
void KasbiSim::FailNext(uint8_t code, uint8_t result) {
    std::lock_guard lock(m_lock);
    m_failCode = code;
    m_failResult = result;
}

void KasbiSim::Queue(uint8_t code, const std::string& data, bool answered) {
    std::lock_guard lock(m_lock);
    m_queue.push_back({KasbiFrame{code, data}, answered});
}

// A message sent but not yet answered still counts, so true means the server has dealt with the
// whole queue.
bool KasbiSim::QueueEmpty() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && m_inFlight < 0;
}

std::vector<KasbiFrame> KasbiSim::Replies() {
    std::lock_guard lock(m_lock);
    return m_replies;
}

// n counts all replies since the start, not new ones. The lock is released before each sleep so
// that replies can be added meanwhile.
bool KasbiSim::WaitReplies(size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m_lock);
            if (m_replies.size() >= n) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool KasbiSim::Sending() {
    std::lock_guard lock(m_lock);
    return m_loop.Sending();
}

int KasbiSim::Polls() {
    std::lock_guard lock(m_lock);
    return m_polls;
}

int KasbiSim::Crossed() {
    std::lock_guard lock(m_lock);
    return m_crossed;
}

int KasbiSim::PollsLeft() {
    std::lock_guard lock(m_lock);
    return m_pollsLeft;
}

int KasbiSim::IdentificationsWithNumber() {
    std::lock_guard lock(m_lock);
    return m_withNumber;
}

int KasbiSim::Identifications() {
    std::lock_guard lock(m_lock);
    return m_identifications;
}

std::vector<KasbiFrame> KasbiSim::Requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::string KasbiSim::GoodsRequest(uint64_t code, uint32_t quantity) { return CodeText(code) + Be(quantity, 4); }

// The line is 48 bytes long as long as the code fits its 13 characters; the name is cut or padded
// with spaces to 16.
std::string KasbiSim::SaleLine(uint8_t kind, uint8_t department, uint32_t quantity, uint32_t price, uint16_t percent,
                               uint8_t discountKind, uint32_t sum, uint64_t code, uint8_t position,
                               const std::string& oemName) {
    std::string d;
    d.push_back(char(kind));
    d.push_back(char(department));
    d += Be(quantity, 4) + Be(price, 4) + Be(percent, 2);
    d.push_back(char(discountKind));
    d += Be(sum, 4);
    d.push_back('\0');
    d += CodeText(code);
    d.push_back(char(position));
    std::string name = oemName;
    name.resize(16, ' ');
    return d + name;
}

std::string KasbiSim::ReceiptEnd(uint8_t kind, uint16_t number, uint32_t amount, uint8_t cashier, uint8_t day,
                                 uint8_t month, uint8_t year, uint8_t hour, uint8_t minute) {
    std::string d(1, '\0');
    d += Be(number, 2);
    d.append(2, '\0');
    d += Bcd(day) + Bcd(month) + Bcd(year) + Bcd(hour) + Bcd(minute);
    d.push_back(char(cashier));
    d.push_back(char(kind));
    // The amount goes in twice, first in five bytes and then in four.
    d += Be(amount, 5);
    d.push_back('\0');
    d += Be(amount, 4);
    d.append(5, '\0');
    return d;
}

std::string KasbiSim::ClientNumber(uint32_t amount, uint64_t card) { return Be(amount, 4) + CodeText(card); }

// The fields add up to the 43 bytes of a journal record; the code is cut or zero-padded to the
// last 13.
std::string KasbiSim::JournalRecord(uint16_t goodsNumber, uint32_t quantity, uint32_t price, uint8_t cashier,
                                    uint8_t department, uint16_t markup, uint16_t discount, uint8_t kind,
                                    uint8_t hour, uint8_t minute, bool first, bool cancelled, uint32_t total,
                                    const std::string& code) {
    std::string d = Be(goodsNumber, 2) + Be(quantity, 4) + Be(price, 4);
    d.push_back(char(cashier));
    d.push_back(char(department));
    d += Be(markup, 2) + Be(discount, 2);
    d.append(3, '\0');       // second markup and its flag
    d.push_back(char(kind));
    d.push_back('\0');
    d += Bcd(hour) + Bcd(minute);
    d.push_back(char(first ? 1 : 0));
    d.push_back(char(cancelled ? 1 : 0));
    d += Be(total, 4);
    d.push_back('\0');
    std::string c = code;
    c.resize(13, '\0');
    return d + c;
}

// ---- the wire -----------------------------------------------------------------------------------

void KasbiSim::Send(uint8_t code, const std::string& data) {
    std::string f = Frame(m_start, code, data);
    // A raw frame goes before a wrong check byte, which then stays pending for the next frame.
    if (!m_raw.empty()) {
        f = m_raw;
        m_raw.clear();
    } else if (m_faults.TakeCorrupt()) {
        // XOR with a value other than zero changes the byte whatever it was, so the check is sure
        // to fail.
        f.back() = char(f.back() ^ 0x5A);
    }
    m_faults.Send(m_loop, f);
}

void KasbiSim::OnByte(uint8_t b) {
    // After a frame is dropped halfway, its remaining bytes land here and each is reported until
    // one equals the start byte.
    if (m_rx.empty() && b != m_start) {
        Violation("byte before the start byte");
        return;
    }
    m_rx.push_back(char(b));
    if (m_rx.size() == 2 && b > 250) {
        Violation("data length above 250");
        m_rx.clear();
        return;
    }
    // The size test comes first because the length byte may not be there yet. With a length of 2
    // the frame is complete at 6 bytes.
    if (m_rx.size() < 2 || m_rx.size() < size_t(uint8_t(m_rx[1])) + 4) return;
    const std::string body = m_rx.substr(0, m_rx.size() - 1);
    const uint8_t check = uint8_t(m_rx.back());
    const uint8_t code = uint8_t(m_rx[2]);
    const std::string data = m_rx.substr(3, uint8_t(m_rx[1]));
    // Cleared before the check, so a bad frame leaves nothing in front of the next one.
    m_rx.clear();
    if (Check(body) != check) {
        Violation("bad check byte");
        return;
    }
    OnFrame(code, data);
}

void KasbiSim::OnFrame(uint8_t code, const std::string& data) {
    // Kept before any test, so refused and crossing frames are in Requests too.
    m_requests.push_back({code, data});
    if (m_inFlight >= 0) {
        // The server polls, or asks who is there, after a silence on the line: one it sent before our
        // message reached it crosses that message and goes unanswered; the message's answer is
        // still owed.
        if (code == 24 || code == 27) {
            ++m_crossed;
            return;
        }
        // m_inFlight stays set, so the right answer is still accepted after a wrong one.
        if (code != m_inFlight) {
            Violation("frame " + std::to_string(code) + " while message " + std::to_string(m_inFlight) +
                      " waits for its answer");
            return;
        }
        m_replies.push_back({code, data});
        m_inFlight = -1;
        return;
    }
    // Reached only with no message in flight: answers carry data of other lengths and must not be
    // measured as commands.
    const int expected = ExpectedLength(code);
    if (expected == -2) {
        Violation("unknown code " + std::to_string(code));
        return;
    }
    if (int(data.size()) != expected) {
        Violation("code " + std::to_string(code) + " with " + std::to_string(data.size()) + " data bytes");
        return;
    }
    if (code == 24) {
        if (!m_online) {
            Violation("poll of an offline register");
            return;
        }
        if (!m_identified) {
            if (m_afterAnotherDevice) ++m_pollsLeft;
            else Violation("poll before identification");
            return;
        }
        ++m_polls;
        if (m_queue.empty()) {
            Send(24, "");
            return;
        }
        // The pair is copied, so it outlives pop_front. A message without an answer leaves
        // m_inFlight at -1, and the next poll takes the next message.
        auto [frame, answered] = m_queue.front();
        m_queue.pop_front();
        if (answered) m_inFlight = frame.code;
        Send(frame.code, frame.data);
        return;
    }
    // Answer is skipped, so the failed command has no effect: a failed 26 keeps the goods and the
    // clear count, a failed 27 leaves the register unidentified. Polls have returned above and
    // never use up the failure.
    if (m_failCode == code) {
        m_failCode = -1;
        Send(code, std::string(1, char(m_failResult)));
        return;
    }
    Send(code, Answer(code, data));
}

// Reads data without testing its size, relying on OnFrame having checked the length for the code.
std::string KasbiSim::Answer(uint8_t code, const std::string& data) {
    switch (code) {
    case 27:
        ++m_identifications;
        ++m_withNumber;
        m_identified = true;
        return m_number;
    case 26:
        ++m_clears;
        m_goods.clear();
        return std::string(1, '\0');
    case 37:
        // The first two bytes are the key, high byte first: 01 02 is goods number 258. Writing a
        // number again replaces its row.
        m_goods[uint16_t(uint8_t(data[0]) * 256 + uint8_t(data[1]))] = data;
        return std::string(1, '\0');
    case 38: return m_firstSale;
    case 40: {
        const size_t i = size_t(uint8_t(data[0]) * 256 + uint8_t(data[1]));
        // Indexes start at 0; one past the last record gets a single result byte instead of a
        // record.
        return i < m_records.size() ? m_records[i] : std::string(1, '\x10');
    }
    case 36: {
        const auto it = m_codes.find(uint16_t(uint8_t(data[0]) * 256 + uint8_t(data[1])));
        return it != m_codes.end() ? it->second : std::string(1, '\x07');
    }
    default: return std::string(1, '\0');
    }
}

}  // namespace sim

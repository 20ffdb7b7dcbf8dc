/*
 * Turns bytes from the pty into frames and answers them as the register would. The device loop
 * hands bytes to OnByte, which gathers them in m_rx until a frame is complete, checks it and
 * passes its inside to OnServerFrame on-line or OnCommand off-line. Both reply through Emit, where
 * the scripted faults apply. The static builders make message bodies without framing; Queue stores
 * them, and OnServerFrame adds the start byte, end byte and sum when a poll lets one go. One
 * message is in flight at a time, and the next leaves the queue only after a fitting answer.
 */
#include "tests/sim/orion/orion_sim.h"

#include <thread>

#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

// How long the register waits for the answer to its message before a poll makes it send it again.
constexpr auto kOverdue = 400ms;

// Low byte first: 1500 in 4 bytes becomes DC 05 00 00. Negative values cast by the callers go out
// as two's complement.
void PutLe(std::string& s, uint32_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

void PutBe(std::string& s, uint32_t v, size_t width) {
    for (size_t i = width; i-- > 0;) s.push_back(char((v >> (8 * i)) & 0xFF));
}

uint32_t Le(const std::string& s, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

uint32_t Be(const std::string& s, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

// The sum wraps at 16 bits and is returned low byte first, as it stands on the wire: a total of
// 0x0123 gives 23 01.
std::string Sum16(const std::string& s) {
    uint16_t sum = 0;
    for (char c : s) sum = uint16_t(sum + uint8_t(c));
    return std::string{char(sum & 0xFF), char(sum >> 8)};
}

uint8_t Sum8(const std::string& s) {
    uint8_t v = 0;
    for (char c : s) v = uint8_t(v + uint8_t(c));
    return v;
}

// The result is exactly 14 characters: a shorter code gets spaces on the right, a longer one is
// cut.
std::string Digits14(const std::string& code) {
    std::string s = code.substr(0, 14);
    s.resize(14, ' ');
    return s;
}

// Two digits to a byte, high half first, over a field prefilled with F: "123" gives 12 3F FF FF FF
// FF FF. Digits past the fourteenth are dropped.
std::string Packed(const std::string& digits) {
    std::string out(7, char(0xFF));
    for (size_t i = 0; i < digits.size() && i < 14; ++i) {
        uint8_t& b = reinterpret_cast<uint8_t&>(out[i / 2]);
        const uint8_t d = uint8_t(digits[i] - '0');
        b = i % 2 == 0 ? uint8_t((d << 4) | (b & 0x0F)) : uint8_t((b & 0xF0) | d);
    }
    return out;
}

// The first half-byte above 9 ends the number, so the F filler left by Packed is not read as
// digits.
std::string Unpacked(const std::string& bytes) {
    std::string s;
    for (char c : bytes)
        for (uint8_t d : {uint8_t(uint8_t(c) >> 4), uint8_t(uint8_t(c) & 0x0F)}) {
            if (d > 9) return s;
            s.push_back(char('0' + d));
        }
    return s;
}

// Length of the server's answer by its letter and result.
size_t AnswerLength(uint8_t letter, uint8_t result) {
    // The length counts the letter itself. A poll has no result byte, so for 's' the `result`
    // passed in is really the frame's end byte and is ignored. Refused lookups and sales shrink to
    // letter and result.
    switch (letter) {
    case 's': return 1;
    case 'a': case 'b': return result == 0 ? 49 : 2;
    case 'd': return result == 0 ? 53 : 2;
    case 'r': return 4;
    case 't': return 20;
    default: return 2;
    }
}

}  // namespace

// Messages start with their letter; bytes 2 to 4 of the frame that a letter does not use are 0.
std::string OrionSim::Sale(uint8_t letter, const std::string& code, int32_t thousandths) {
    // The braces build the string from a list of characters, so the zeros are real bytes in the
    // message and not a terminator.
    std::string m{char(letter), 0, 0, 0};
    m += Digits14(code);
    PutLe(m, uint32_t(thousandths), 4);
    return m;
}

std::string OrionSim::Lookup(const std::string& code) { return std::string{'D', 0, 0} + Digits14(code); }

std::string OrionSim::FreeSale(uint8_t letter, int32_t thousandths, int32_t price, uint8_t department) {
    std::string m{char(letter), 0, 0, 0};
    PutLe(m, uint32_t(thousandths), 4);
    PutLe(m, uint32_t(price), 4);
    m.push_back(char(department));
    return m;
}

std::string OrionSim::Discount(uint8_t letter, bool percentage, int32_t value) {
    std::string m{char(letter), 0, 0, percentage ? '0' : '1'};
    PutLe(m, uint32_t(value), 4);
    return m;
}

std::string OrionSim::Cancel(uint8_t letter) { return std::string{char(letter), 0, 0}; }
std::string OrionSim::Clock() { return std::string{'T', 0, 0}; }

// The code field is always 20 bytes, padded with zero bytes here, unlike the spaces used for goods
// codes.
std::string OrionSim::Client(const std::string& code) {
    std::string m{'R', 0, 0, 1};
    std::string c = code.substr(0, 20);
    c.resize(20, '\0');
    return m + c;
}

std::string OrionSim::Close(int32_t number) {
    std::string m{'V', 0, 0};
    PutLe(m, uint32_t(number), 4);
    return m;
}

std::string OrionSim::Cash(uint8_t letter, int32_t amount) {
    std::string m{char(letter), 0, 0};
    PutLe(m, uint32_t(amount), 4);
    return m;
}

std::string OrionSim::Payment(uint8_t type, int32_t amount, uint16_t number) {
    std::string m{'X', 0, 0, char(type)};
    PutLe(m, uint32_t(amount), 4);
    PutLe(m, number, 2);
    m.push_back(0);
    // These are sixteen '0' characters, not zero bytes; the four bytes after them are binary
    // zeros.
    m += std::string(16, '0');
    PutLe(m, 0, 4);
    return m;
}

OrionSim::OrionSim(PtyPair& pty, uint32_t netNumber, bool online)
    : m_number(netNumber), m_online(online), m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }, DeviceLoop::Timing{true, {}}) {}

OrionSim::~OrionSim() = default;

void OrionSim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    // The number stored with the message counts from 0 in order of queueing and is the `nth` that
    // ReplyTo and WaitReply take.
    m_queue.emplace_back(message, m_count++);
}

std::map<uint16_t, OrionGoodsRow> OrionSim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

void OrionSim::SetSold(uint16_t npp, int32_t thousandths) {
    std::lock_guard lock(m_lock);
    // An npp with no row yet gets an empty one here, and a later "A" command for it keeps this
    // counter.
    m_goods[npp].sold = thousandths;
}

void OrionSim::Emit(std::string frame) {
    // Only the last byte, part of the sum, is changed. The frame is a copy, so the message in
    // flight stays intact and a repeat carries the right sum.
    if (m_faults.TakeCorrupt()) frame.back() = char(frame.back() ^ 0x21);
    m_faults.Send(m_loop, std::move(frame));
}

void OrionSim::SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause) {
    // Delay is called before m_lock is taken, as in the header's wrappers, because m_faults works
    // with that same mutex.
    m_faults.Delay(delay);
    std::lock_guard lock(m_lock);
    m_loop.PauseAfterNextSend(pause);
}

bool OrionSim::Sent() {
    std::lock_guard lock(m_lock);
    return !m_loop.Sending() && !m_faults.Holding();
}

void OrionSim::SetSilent(bool silent) {
    std::lock_guard lock(m_lock);
    m_loop.SetSilent(silent);
    // A half-received frame must go, or the first bytes heard after the change would be joined to
    // its tail.
    m_rx.clear();
    m_resync = true;
}

void OrionSim::OnByte(uint8_t b) {
    // Noise heard around a change of silence is the test's own doing, not the server's.
    const auto violation = [this](const std::string& what) {
        if (!m_resync) Violation(what);
    };
    if (m_online) {
        if (m_rx.empty() && b != 0x17) {
            violation("stray byte " + std::to_string(b));
            return;
        }
        m_rx.push_back(char(b));
        if (m_rx.size() < 8) return;
        // Six bytes stand before the answer and three after it (end byte and sum). The letter and
        // result at 6 and 7 settle the length: a poll takes 6 + 1 + 3 = 10 bytes, a successful 'a'
        // takes 58. Waiting for 8 bytes first is therefore never too long.
        const size_t need = 6 + AnswerLength(uint8_t(m_rx[6]), uint8_t(m_rx[7])) + 3;
        if (m_rx.size() < need) return;
        const std::string f = m_rx;
        m_rx.clear();
        const size_t n = f.size();
        // A wrong station byte or register number is recorded, but the frame is still processed if
        // its end and sum hold.
        if (uint8_t(f[1]) != 0x0A) Violation("station byte " + std::to_string(uint8_t(f[1])));
        if (Le(f, 2, 4) != m_number) Violation("frame for register " + std::to_string(Le(f, 2, 4)));
        if (uint8_t(f[n - 3]) != 0x19 || Sum16(f.substr(0, n - 2)) != f.substr(n - 2)) {
            violation("answer frame with a wrong end or sum");
            return;
        }
        m_resync = false;
        OnServerFrame(f.substr(6, n - 9));
        return;
    }
    if (m_rx.empty() && b != 0x02) {
        violation("stray byte " + std::to_string(b));
        return;
    }
    m_rx.push_back(char(b));
    // The second byte counts everything after itself: register number, command and sum. A 46-byte
    // "A" command has 4 + 46 + 1 = 51 there and 53 bytes in all.
    if (m_rx.size() < 2 || m_rx.size() < size_t(uint8_t(m_rx[1])) + 2) return;
    const std::string f = m_rx;
    m_rx.clear();
    if (Le(f, 2, 4) != m_number) Violation("command for register " + std::to_string(Le(f, 2, 4)));
    // The sum covers the register number and the command, but not the start and length bytes.
    if (Sum8(f.substr(2, f.size() - 3)) != uint8_t(f.back())) {
        violation("command with a wrong sum");
        return;
    }
    m_resync = false;
    OnCommand(f.substr(6, f.size() - 7));
}

void OrionSim::OnServerFrame(const std::string& a) {
    if (a == "s") {
        if (!m_busy && !m_queue.empty()) {
            m_inFlight = m_queue.front();
            m_queue.pop_front();
            m_busy = true;
        }
        // A message goes again only when its answer is long overdue: a poll that crossed it is
        // not a reason to send it twice. The time is the register's own from its message to the
        // poll as the server wrote it, however late this end reads it.
        const bool overdue = !m_loop.Sending() && m_loop.HeardAt() - m_loop.LastSentAt() > Scaled(kOverdue);
        // m_sentIndex starts at a value no message has, so a new message goes at the first poll.
        // After that the same message goes again only when overdue: at scale 1, a poll written 300
        // ms after it gets nothing, one at 450 ms gets the repeat.
        if (m_busy && (m_inFlight.second != m_sentIndex || overdue)) {
            m_sentIndex = m_inFlight.second;
            std::string f(1, char(0x18));
            f += m_inFlight.first;
            f.push_back(0x19);
            f += Sum16(f);
            Emit(f);
        }
        return;
    }
    // A second answer to a message already answered ends up here, since the first one cleared
    // m_busy.
    if (!m_busy) {
        Violation("an answer to nothing");
        return;
    }
    // The answer's letter is the message's in lower case: 'D' expects 'd'. On a mismatch m_busy
    // stays set, so the message remains in flight and can be repeated.
    if (uint8_t(a[0]) != uint8_t(m_inFlight.first[0]) + ('a' - 'A')) {
        Violation("answer " + a.substr(0, 1) + " to message " + m_inFlight.first.substr(0, 1));
        return;
    }
    const size_t nth = m_inFlight.second;
    m_own.Reply(nth, a);
    m_busy = false;
}

void OrionSim::OnCommand(const std::string& c) {
    std::string a{char(c.empty() ? 0 : c[0]), 0};
    // Numbers inside commands are high byte first, unlike the register number in the frame around
    // them.
    if (c.size() == 46 && c[0] == 'A') {
        OrionGoodsRow row;
        row.code = Unpacked(c.substr(3, 7));
        row.name = c.substr(10, 24);
        // With no zero in the name, find returns npos and min keeps all 24 characters.
        row.name.resize(std::min(row.name.size(), row.name.find('\0')));
        row.price = int32_t(Be(c, 34, 4));
        row.department = uint8_t(c[42]);
        row.flags = uint8_t(c[45]);
        const uint16_t npp = uint16_t(Be(c, 1, 2));
        // Storing a row again replaces its goods data but carries the sales counter over; a new
        // row starts at 0.
        row.sold = m_goods.count(npp) ? m_goods[npp].sold : 0;
        m_goods[npp] = row;
    } else if (c.size() == 3 && c[0] == 'a') {
        const auto it = m_goods.find(uint16_t(Be(c, 1, 2)));
        if (it == m_goods.end()) {
            // The second byte of the reply is the result: 0 for done, 2 for a row that does not
            // exist, 6 for a command not recognised. A failed reply has only these two bytes.
            a[1] = 2;
        } else {
            a += Packed(it->second.code);
            std::string name = it->second.name.substr(0, 24);
            name.resize(24, '\0');
            a += name;
            PutBe(a, uint32_t(it->second.price), 4);
            PutBe(a, uint32_t(it->second.sold), 4);
            a.push_back(char(it->second.department));
        }
    } else {
        Violation("unknown command of " + std::to_string(c.size()) + " bytes");
        a[1] = 6;
    }
    // Here the length counts the reply and its sum, and the sum covers the reply alone: a row read
    // back is 42 bytes, so the length byte is 43.
    std::string f{0x03, char(a.size() + 1)};
    f += a;
    f.push_back(char(Sum8(a)));
    Emit(f);
}

}  // namespace sim

/*
 * Plays the device end of a link on which it both sends requests to the server and obeys the
 * server's commands. OnByte undoes the escapes and finds the frame's end; OnFrame checks the
 * frame, then hands a reply to the waiting Request or carries out a command and answers it.
 * Request runs on the caller's thread and meets the handlers through m_waiting, m_replied and
 * m_gaveUp, guarded by m_lock, which the handlers expect to be held already. The functions at the
 * end build the data part of requests, which Frame wraps.
 */
#include "tests/sim/bst003/bst003_sim.h"
#include "tests/sim/harness/test_scale.h"

#include <thread>

#include "tests/sim/harness/wire_fields.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

std::string Le(uint64_t v, size_t width) {
    std::string s;
    AppendLe(s, v, width);
    return s;
}

// The explicit length keeps the final zero byte, at which a plain literal would end.
std::string Stamp() { return std::string("\x0B\x03\x19\x0E\x1E\x00", 6); }   // 11.03.25 14:30:00

}  // namespace

Bst003Sim::Bst003Sim(PtyPair& pty, uint8_t address, uint8_t server, const Identity& identity, Counters counters)
    : m_address(address), m_server(server), m_factory(identity.digits8), m_shift(identity.shift),
      m_counter(counters.counter), m_sequence(counters.sequence),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }) {}

// Each byte enters at the low end and no zero bytes are appended, so the first two pass through
// unchanged: 01 02 gives 0x0102. A further 00 pushes out the 01, whose table value 0x1021 turns
// 0x0200 into 0x1221.
uint16_t Bst003Sim::Check(const std::string& bytes) {
    // Bit by bit: the table the link uses is of the polynomial 0x1021.
    uint16_t v = 0;
    for (char ch : bytes) {
        uint16_t t = uint16_t(v >> 8);
        uint16_t x = uint16_t(t << 8);
        for (int i = 0; i < 8; ++i) x = uint16_t(x & 0x8000 ? (x << 1) ^ 0x1021 : x << 1);
        v = uint16_t((v << 8) ^ uint8_t(ch) ^ x);
    }
    return v;
}

// The check is taken over the raw bytes before escaping and goes low byte first. There is no end
// mark, the length byte tells where the frame stops, so data may hold at most 255 bytes.
std::string Bst003Sim::Frame(const std::string& data, uint8_t type, uint8_t counter, uint8_t sequence, bool swapped) {
    std::string raw;
    raw.push_back(char(swapped ? m_server : m_address));
    raw.push_back(char(swapped ? m_address : m_server));
    raw.push_back(char(type));
    raw.push_back(char(counter));
    raw.push_back(char(sequence));
    raw.push_back(char(data.size()));
    raw += data;
    const uint16_t c = Check(raw);
    raw.push_back(char(c & 0xFF));
    raw.push_back(char(c >> 8));
    std::string f(1, '\x7E');
    for (char ch : raw) {
        if (uint8_t(ch) == 0x7E) f += "\x7D\x9E";
        else if (uint8_t(ch) == 0x7D) f += "\x7D\x9D";
        else f.push_back(ch);
    }
    return f;
}

// digits8 must hold eight decimal digits, as the identity answer reads positions 0 to 7.
void Bst003Sim::SetIdentity(const std::string& digits8, uint16_t shift) {
    std::lock_guard lock(m_lock);
    m_factory = digits8;
    m_shift = shift;
}

void Bst003Sim::SetSold(uint16_t number, int32_t thousandths) {
    std::lock_guard lock(m_lock);
    m_sold[number] = thousandths;
}

std::map<uint16_t, Bst003Goods> Bst003Sim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

void Bst003Sim::FailNext(uint8_t code, uint8_t result) {
    std::lock_guard lock(m_lock);
    m_failCode = code;
    m_failResult = result;
}

int Bst003Sim::LateReplies() {
    std::lock_guard lock(m_lock);
    return m_lateReplies;
}

Bst003Sim::Counters Bst003Sim::RequestCounters() {
    std::lock_guard lock(m_lock);
    return {m_counter, m_sequence};
}

void Bst003Sim::GoOnFrom(const Counters& c) {
    std::lock_guard lock(m_lock);
    m_counter = c.counter;
    m_sequence = c.sequence;
}

void Bst003Sim::AnswerIdentity(IdentityAnswer how) {
    std::lock_guard lock(m_lock);
    m_identityAnswer = how;
}

int Bst003Sim::Identifications() {
    std::lock_guard lock(m_lock);
    return m_identifications;
}

std::vector<std::string> Bst003Sim::Commands() {
    std::lock_guard lock(m_lock);
    return m_commands;
}

void Bst003Sim::SendRaw(const std::string& bytes, size_t chunk) {
    std::lock_guard lock(m_lock);
    m_loop.Send(bytes, {}, chunk, chunk ? 30ms : std::chrono::milliseconds{});
}

// A repeat keeps both counters, so with the same data the server gets the same frame again. An
// empty result means the time ran out, since OnFrame accepts no reply without data.
std::string Bst003Sim::Request(const std::string& data, bool repeat, std::chrono::milliseconds limit, size_t chunk) {
    {
        std::lock_guard lock(m_lock);
        if (!repeat) {
            ++m_counter;
            ++m_sequence;
        }
        // The flags are set under the same lock as the sending, so they are ready before the reply
        // can be handled.
        m_waiting = true;
        m_gaveUp = false;
        m_replied = false;
        m_reply.clear();
        m_loop.Send(Frame(data, 0, m_counter, m_sequence), {}, chunk, chunk ? 20ms : std::chrono::milliseconds{});
    }
    const auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(m_lock);
            if (m_replied) return m_reply;
        }
        std::this_thread::sleep_for(5ms);
    }
    // This last look catches a reply that came after the loop's final check. Giving up under the
    // same lock lets OnFrame count a later one as late.
    std::lock_guard lock(m_lock);
    if (m_replied) return m_reply;
    m_waiting = false;
    m_gaveUp = true;
    return {};
}

void Bst003Sim::OnByte(uint8_t b) {
    // Inside a frame 0x7E travels only in escaped form, so a bare one starts a new frame and drops
    // an unfinished one without a violation.
    if (b == 0x7E) {
        m_rx.assign(1, char(b));
        m_escape = false;
        return;
    }
    if (m_rx.empty()) {
        m_violations->Report("byte outside a frame");
        return;
    }
    if (m_escape) {
        m_escape = false;
        if (b != 0x9E && b != 0x9D) {
            m_violations->Report("bad escape");
            m_rx.clear();
            return;
        }
        b = b == 0x9E ? 0x7E : 0x7D;
    } else if (b == 0x7D) {
        m_escape = true;
        return;
    }
    m_rx.push_back(char(b));
    // The start byte, six header bytes and two check bytes make 9, so one data byte gives a frame
    // of 10. The length is readable only once seven bytes are in, and m_rx counts them unescaped.
    if (m_rx.size() >= 7 && m_rx.size() >= size_t(uint8_t(m_rx[6])) + 9) {
        const std::string f = m_rx;
        m_rx.clear();
        OnFrame(f);
    }
}

void Bst003Sim::Answer(const std::string& data) { m_loop.Send(Frame(data, 1, m_counter, m_sequence)); }

void Bst003Sim::OnFrame(const std::string& f) {
    const size_t length = uint8_t(f[6]);
    const std::string covered = f.substr(1, 6 + length);
    const uint16_t got = uint16_t(uint8_t(f[7 + length]) | uint8_t(f[8 + length]) << 8);
    if (Check(covered) != got) {
        m_violations->Report("frame with a wrong check");
        return;
    }
    if (uint8_t(f[1]) != m_server || uint8_t(f[2]) != m_address) {
        m_violations->Report("frame with wrong addresses");
        return;
    }
    const std::string data = f.substr(7, length);
    if (data.empty()) {
        m_violations->Report("frame without data");
        return;
    }
    if (f[3] != 0) {
        // One reply to the request given up last is counted; clearing m_gaveUp makes a second one
        // a violation.
        if (!m_waiting && m_gaveUp && uint8_t(f[4]) == m_counter) {
            m_gaveUp = false;
            ++m_lateReplies;
            return;
        }
        if (!m_waiting) {
            m_violations->Report("reply nobody asked for");
            return;
        }
        m_reply = data;
        m_replied = true;
        m_waiting = false;
        return;
    }
    m_commands.push_back(data);
    const uint8_t code = uint8_t(data[0]);
    // Works once: -1 matches no code, so the next command is handled normally.
    if (m_failCode == code) {
        m_failCode = -1;
        Answer(std::string{char(code), char(m_failResult)});
        return;
    }
    switch (code) {
    case 18: {
        if (data.size() != 1) break;
        ++m_identifications;
        if (m_identityAnswer == IdentityAnswer::Silent) return;
        // For 12345678 the packed bytes are 0x78 0x56 0x34 0x12. Up to the shift the answer has 13
        // bytes, and resize pads it with zeros to 30, or to 29 for Short.
        std::string a{char(18), 0};
        a.append(5, '\0');
        // The factory number's digits in packed decimal, lowest pair first.
        for (int i = 3; i >= 0; --i)
            a.push_back(char((m_factory[size_t(2 * i)] - '0') << 4 | (m_factory[size_t(2 * i + 1)] - '0')));
        a += Le(m_shift, 2);
        a.resize(m_identityAnswer == IdentityAnswer::Short ? 29 : 30, '\0');
        Answer(a);
        return;
    }
    case 30: {
        if (data.size() != 10 && data.size() != 46) break;
        // Byte 4 must fit the size: 1 with a 4-byte price, 2 with a 40-byte name, both from offset
        // 6. Whichever comes first creates the goods entry and the other completes it.
        const uint16_t npp = uint16_t(Le(data, 2, 2));
        if (data.size() == 10 && data[4] == 1)
            m_goods[npp].price = uint32_t(Le(data, 6, 4));
        else if (data.size() == 46 && data[4] == 2)
            m_goods[npp].name = data.substr(6, 40);
        else
            break;
        // The braces make two bytes, 30 and 0; parentheses would make thirty zero bytes.
        Answer(std::string{char(30), 0});
        return;
    }
    case 28: {
        if (data.size() != 3) break;
        const uint16_t i = uint16_t(Le(data, 1, 2));
        const auto it = m_sold.find(i);
        // A number without an entry reads as 0. Reading keeps the amount; command 29 clears it.
        Answer(std::string{char(28), 0} + Le(uint32_t(it == m_sold.end() ? 0 : it->second), 4));
        return;
    }
    case 29: {
        if (data.size() != 7) break;
        m_sold.erase(uint16_t(Le(data, 1, 2)));
        Answer(std::string{char(29), 0});
        return;
    }
    default: break;
    }
    // Reached only by breaking out of the switch, for an unknown code or a wrong size or kind; the
    // command then gets no answer.
    m_violations->Report("command " + std::to_string(code) + " of " + std::to_string(data.size()) + " bytes");
}

std::string Bst003Sim::Goods129(int64_t quantity, uint64_t code, uint8_t op, bool cancel) {
    std::string d{char(129), 1, char(cancel ? 1 : 0)};
    d += Le(uint64_t(quantity), 5) + Le(code, 5);
    d.push_back(char(op));
    return d;
}

std::string Bst003Sim::FreeSale128(int64_t quantity, uint32_t price, uint8_t department, uint8_t op) {
    std::string d{char(128), 1, 0};
    d += Le(uint64_t(quantity), 5) + Le(price, 4);
    d.push_back(char(department));
    d.push_back(char(op));
    d.push_back(0);
    return d;
}

// The amount goes as its magnitude with the sign apart: -250 sends 0 as the third byte and 250 in
// the five-byte field.
std::string Bst003Sim::Discount131(int64_t amount, uint8_t op) {
    // The sign: positive when @1 (1 or 2) and @2 (not 0) agree.
    std::string d{char(131), 1, char(amount < 0 ? 0 : 1), 0};
    d += Le(uint64_t(amount < 0 ? -amount : amount), 5);
    d.push_back(char(op));
    return d;
}

// kind counts from 0 but is sent one higher, so 0 goes out as 1.
std::string Bst003Sim::Payment135(uint8_t kind, int64_t amount, uint8_t op) {
    std::string d{char(135), char(kind + 1), 1, 0};
    d += Le(uint64_t(amount), 5);
    d.push_back(char(op));
    return d;
}

std::string Bst003Sim::Card136(int64_t amount, uint8_t op) {
    std::string d{char(136), 1, 0};
    d += Le(uint64_t(amount), 5);
    d.push_back(char(op));
    return d;
}

std::string Bst003Sim::Close144(uint8_t op, uint16_t ticket) {
    std::string d{char(144), char(op)};
    d += Stamp();
    d.push_back(0);
    d += Le(ticket, 2) + Le(0, 2);
    return d;
}

// As long as Close144's data, 13 bytes, with four zero bytes where that one has the ticket and two
// zeros.
std::string Bst003Sim::Annul145(uint8_t op) {
    std::string d{char(145), char(op)};
    d += Stamp();
    d.push_back(0);
    d += Le(0, 4);
    return d;
}

std::string Bst003Sim::Cash(uint8_t code, uint32_t amount, uint16_t doc, uint8_t op) {
    std::string d(1, char(code));
    d += Le(amount, 4) + Le(0, 2) + Stamp();
    d.push_back(char(op));
    d += Le(doc, 2) + Le(0, 2);
    return d;
}

}  // namespace sim

/*
 * Plays the register's end of a serial link. Static builders lay out request messages; received
 * bytes are gathered into frames by OnByte, which hands control codes to OnControl and checked
 * messages to OnData. A poll releases a new data frame and control 10 completes it, with m_sent
 * marking the time between. Online the frames come from m_queue and the server's next message is
 * filed as the reply; Off-Line OnData stores what Answer returns and a later poll sends it.
 * Setters and getters share this state with the loop under m_lock, while the byte handlers take no
 * lock themselves.
 */
#include "tests/sim/mercury130/mercury130_sim.h"

#include <cmath>
#include <thread>
#include <tuple>
#include <utility>

#include "tests/sim/harness/test_scale.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kMark = 0x7F;
// How long the register waits for the acknowledgement of its frame before a poll makes it send the
// frame again.
constexpr auto kOverdue = 300ms;

// Adds modulo 256. A frame carries the negated sum, so message and check together give zero: bytes
// 03 04 add up to 07 and their check is F9.
uint8_t Sum(const std::string& s) {
    uint8_t v = 0;
    for (char c : s) v = uint8_t(v + uint8_t(c));
    return v;
}

std::string Padded(std::string s, size_t n) {
    s.resize(n, '\0');
    return s;
}

}  // namespace

// Two decimal digits go in a byte, lowest pair first: 1234 in three bytes is 34 12 00. Digits
// beyond 2 * count are dropped silently.
std::string M130Bcd(uint64_t value, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        const unsigned pair = unsigned(value % 100);
        s.push_back(char(((pair / 10) << 4) | (pair % 10)));
        value /= 100;
    }
    return s;
}

uint64_t M130Number(const std::string& bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size(); i-- > 0;) v = v * 100 + (uint8_t(bytes[i]) >> 4) * 10 + (uint8_t(bytes[i]) & 15);
    return v;
}

// ---- messages -----------------------------------------------------------------------------------

std::string Mercury130Sim::Registration(const std::string& text16) {
    return Padded(std::string{3, 1} + Padded(text16, 16), 43);
}

std::string Mercury130Sim::GoodsRequest(uint8_t department, uint64_t code, double quantity) {
    // Quantity travels in rounded thousandths: 1.5 becomes 1500, packed as 00 15 00 00 00. The
    // code starts at offset 4, which PositionRequest relies on.
    return std::string{3, 4, char(department), 0} + M130Bcd(code, 9) + M130Bcd(uint64_t(std::llround(quantity * 1000)), 5);
}

std::string Mercury130Sim::PositionRequest(uint8_t department, uint32_t position, double quantity) {
    std::string m = GoodsRequest(department, position, quantity);
    // Byte 6 is the third byte of the packed code. Its high nibble F sets a position apart from a
    // code and replaces the sixth digit, so positions up to 99999 survive: 12 goes as 12 00 F0.
    m[6] = char(uint8_t(m[6]) | 0xF0);
    return m;
}

std::string Mercury130Sim::JournalBatch(const std::string& records) { return std::string{3, 14, 0} + records; }

std::string Mercury130Sim::FreeSale(uint8_t type, uint64_t kopecks, double quantity, uint8_t department) {
    return Padded(std::string{char(type), 0} + M130Bcd(uint64_t(std::llround(quantity * 1000)), 5) +
                      M130Bcd(kopecks, 6) + std::string(1, char(department)),
                  15);
}

std::string Mercury130Sim::GoodsSale(uint8_t type, uint32_t position, uint64_t kopecks, double quantity,
                                     uint8_t department) {
    std::string pos = M130Bcd(position, 3);
    pos[2] = char(uint8_t(pos[2]) | 0xF0);
    return Padded(std::string{char(type), 0} + pos + M130Bcd(uint64_t(std::llround(quantity * 1000)), 5) +
                      M130Bcd(kopecks, 6) + std::string(1, char(department)),
                  18);
}

std::string Mercury130Sim::Value(uint8_t type, uint64_t amount) {
    return Padded(std::string{char(type), 0} + M130Bcd(amount, 7), 10);
}

std::string Mercury130Sim::Total(uint8_t kind, uint64_t amount) {
    return Padded(std::string{char(0xC9), 0, char(kind)} + M130Bcd(amount, 7) + M130Bcd(0, 7), 18);
}

std::string Mercury130Sim::Shift(uint8_t type, uint32_t number, uint8_t day, uint8_t month, uint8_t year, uint8_t hour,
                                 uint8_t minute, uint8_t operatorNo) {
    std::string r{char(type), 0};
    r += M130Bcd(number, 4);
    for (uint8_t v : {day, month, year, hour, minute}) r += M130Bcd(v, 1);
    r.push_back(0);
    r.push_back(char(operatorNo));
    return r;
}

std::string Mercury130Sim::CancelMark() { return std::string{char(0xC6), 0, 0, 0, 0}; }
std::string Mercury130Sim::Annul() { return std::string{char(0xCC), 0, 0}; }

// ---- the register -------------------------------------------------------------------------------

Mercury130Sim::Mercury130Sim(PtyPair& pty, uint8_t netNumber, bool online)
    : m_address(uint8_t(netNumber % 10 + netNumber / 10 % 10 * 16)), m_online(online),
      m_loop(pty, m_lock, [this](uint8_t b) { OnByte(b); }, DeviceLoop::Timing{true, {}}) {}

Mercury130Sim::~Mercury130Sim() = default;

void Mercury130Sim::SetIdentityAnswerSize(size_t bytes) {
    std::lock_guard lock(m_lock);
    m_identitySize = bytes;
}

void Mercury130Sim::SetFactoryNumber(const std::string& number12) {
    std::lock_guard lock(m_lock);
    m_factory = number12;
}

std::map<uint32_t, M130GoodsRow> Mercury130Sim::Goods() {
    std::lock_guard lock(m_lock);
    return m_goods;
}

void Mercury130Sim::SetJournal(const std::vector<std::string>& records, size_t perBlock) {
    std::lock_guard lock(m_lock);
    m_journal = records;
    m_perBlock = perBlock;
}

void Mercury130Sim::Queue(const std::string& message) {
    std::lock_guard lock(m_lock);
    // The running number from 0 stays with the message, so its reply can be filed under the same
    // number for ReplyTo and WaitReply.
    m_queue.emplace_back(message, m_count++);
}

bool Mercury130Sim::Settled() {
    std::lock_guard lock(m_lock);
    return m_queue.empty() && !m_sent;
}

int Mercury130Sim::Rejects() {
    std::lock_guard lock(m_lock);
    return m_rejects;
}

std::pair<uint8_t, uint8_t> Mercury130Sim::Numbering() {
    std::lock_guard lock(m_lock);
    return {m_sendSeq, m_recvSeq};
}

void Mercury130Sim::GoOnFrom(std::pair<uint8_t, uint8_t> numbering) {
    std::lock_guard lock(m_lock);
    // Only the numbers move over. m_lastTaken stays behind, so a repeat of a frame taken on the
    // other line is not recognised here as a repeat.
    std::tie(m_sendSeq, m_recvSeq) = numbering;
}

int Mercury130Sim::SequenceResets() {
    std::lock_guard lock(m_lock);
    return m_resets;
}

void Mercury130Sim::SlowAroundNextFrame(std::chrono::milliseconds delay, std::chrono::milliseconds pause) {
    m_faults.Delay(delay);
    std::lock_guard lock(m_lock);
    m_loop.PauseAfterNextSend(pause);
}

void Mercury130Sim::MisnumberNextFrame() {
    std::lock_guard lock(m_lock);
    m_misnumber = true;
}

void Mercury130Sim::RefuseNextGoods(uint8_t code) {
    std::lock_guard lock(m_lock);
    m_refuseCode = code;
}

void Mercury130Sim::SpoilAnswerTo(uint32_t npp) {
    std::lock_guard lock(m_lock);
    m_spoilAt = npp;
}

void Mercury130Sim::FallSilentAfter(uint32_t npp) {
    std::lock_guard lock(m_lock);
    m_silentAfter = npp;
}

void Mercury130Sim::SendControl(uint8_t code) {
    // The check makes address, control and check add up to zero modulo 256: address 01 with code
    // 10 gives control CA and check 35. Control frames go straight to m_loop, so a fault set in
    // m_faults waits for a data frame.
    const uint8_t control = uint8_t(0xC0 | code);
    m_loop.Send(std::string{char(kMark), 2, char(m_address), char(control), char(uint8_t(-(m_address + control)))});
}

void Mercury130Sim::SendData(const std::string& message) {
    uint8_t seq = m_sendSeq;
    if (m_misnumber) {
        // Only the number on the wire is shifted, 6 becoming 1 after the mask below; m_sendSeq
        // stays, so a repeat carries the right number.
        seq = uint8_t(seq + 3);
        m_misnumber = false;
    }
    const uint8_t control = uint8_t(0x80 | (seq & 7));
    std::string f{char(kMark), 2, char(m_address), char(control), char(uint8_t(-(m_address + control))), 0};
    for (char c : message) {
        f.push_back(c);
        if (uint8_t(c) == kMark) f.push_back(0x10);
    }
    uint8_t check = uint8_t(-Sum(message));
    // m_spoilNext is cleared as it is read, so the repeat goes out with its true check. When
    // TakeCorrupt answers true, m_spoilNext is not read and remains for the following frame.
    if (m_faults.TakeCorrupt() || std::exchange(m_spoilNext, false)) check ^= 0x55;
    f += std::string{char(kMark), 3, char(check)};
    m_faults.Send(m_loop, std::move(f));
}

void Mercury130Sim::OnByte(uint8_t b) {
    if (m_rx.empty()) {
        if (b != kMark) Violation("stray byte " + std::to_string(b));
        else m_rx.push_back(char(b));
        return;
    }
    if (m_rx.size() == 1) {
        if (b == 2) m_rx.push_back(char(b));
        else {
            Violation("no 0x02 after the start mark");
            m_rx.clear();
        }
        return;
    }
    // The 7F 03 has been seen, so this byte is the check. m_rx holds six head bytes, the message
    // and those two end bytes, hence the cut from 6 and the length less 8.
    if (m_end) {
        const std::string f = m_rx;
        m_rx.clear();
        m_end = m_escape = false;
        const std::string message = f.substr(6, f.size() - 8);
        if (uint8_t(-Sum(message)) != b) {
            Violation("data frame with a wrong sum");
            SendControl(6);
            return;
        }
        OnData(uint8_t(f[3]), message);
        return;
    }
    if (m_escape) {
        m_escape = false;
        // The 7F is already stored; its 10 is dropped and never reaches the message or its sum.
        if (b == 0x10) return;
        if (b == 3) {
            m_end = true;
            m_rx.push_back(char(b));
            return;
        }
        Violation("a 0x7F in a message without its 0x10");
    }
    m_rx.push_back(char(b));
    // Head bytes are not escaped, so a 7F counts as a mark only from the seventh byte, the first
    // of the message.
    if (b == kMark && m_rx.size() > 6) m_escape = true;
    if (m_rx.size() == 5) {
        const uint8_t control = uint8_t(m_rx[3]);
        if (uint8_t(m_rx[2]) != m_address) Violation("frame for address " + std::to_string(uint8_t(m_rx[2])));
        if (uint8_t(m_rx[4]) != uint8_t(-(uint8_t(m_rx[2]) + control))) Violation("wrong header check");
        // A control frame is complete after five bytes. A mismatch in the address or header check
        // is recorded above, but the frame is still acted on.
        if (control >= 0xC0) {
            m_rx.clear();
            OnControl(control & 0x0F);
        }
    } else if (m_rx.size() == 6 && b != 0) {
        Violation("byte 5 of a data frame is not 0");
    }
}

void Mercury130Sim::OnControl(uint8_t code) {
    switch (code) {
    case 5:
        if (m_online) {
            if (m_sent) {
                // Repeated only when its acknowledgement is overdue: a poll that crossed it is no
                // reason. The time is the register's own from its frame to the poll as the server
                // wrote it, however late this end reads it.
                if (!m_loop.Sending() && m_loop.HeardAt() - m_loop.LastSentAt() > Scaled(kOverdue))
                    SendData(m_inFlight.first);
            } else if (!m_queue.empty()) {
                m_inFlight = m_queue.front();
                m_queue.pop_front();
                m_sent = true;
                SendData(m_inFlight.first);
            }
        } else if (!m_pendingAnswer.empty()) {
            // Unlike the online branch this sends the answer again at each poll until control 10
            // clears it, with no wait for it to be overdue.
            m_sent = true;
            SendData(m_pendingAnswer);
        } else {
            SendControl(5);
        }
        return;
    case 10:
        if (!m_sent) {
            Violation("acknowledgement without a frame");
            return;
        }
        m_sent = false;
        // Advances only at the acknowledgement, so repeats keep their number; 7 is followed by 0.
        m_sendSeq = uint8_t((m_sendSeq + 1) % 8);
        if (m_online) m_awaitReply = int(m_inFlight.second);
        else m_pendingAnswer.clear();
        return;
    case 6:
        ++m_rejects;
        if (m_sent) SendData(m_online ? m_inFlight.first : m_pendingAnswer);
        return;
    case 12:
        ++m_resets;
        m_sendSeq = m_recvSeq = 0;
        m_linkReset = true;
        SendControl(15);
        return;
    case 15:
        return;
    default:
        Violation("control " + std::to_string(code));
    }
}

void Mercury130Sim::OnData(uint8_t control, const std::string& message) {
    // The low three bits are the sequence number; the rest must be 80 online or 90 Off-Line.
    // Another value is recorded, yet the frame is processed.
    const uint8_t expected = m_online ? 0x80 : 0x90;
    if ((control & 0xF8) != expected) Violation("data frame with control byte " + std::to_string(control));
    const std::string taken = char(control & 7) + message;
    if ((control & 7) != m_recvSeq) {
        // The link starts its numbers afresh. Frames that cross a reset, and a repeat of the frame
        // just taken (two polls answered), are the link's business; any other number is the
        // server's fault.
        if (taken != m_lastTaken && !m_linkReset) Violation("data frame out of sequence");
        m_sendSeq = m_recvSeq = 0;
        m_linkReset = true;
        SendControl(12);
        return;
    }
    m_lastTaken = taken;
    m_linkReset = false;
    // Acknowledged before the message is acted on, because Answer may silence the loop and the
    // acknowledgement has to be out by then.
    SendControl(10);
    m_recvSeq = uint8_t((m_recvSeq + 1) % 8);
    if (m_online) {
        if (m_awaitReply < 0) {
            Violation("an answer to nothing");
            return;
        }
        m_own.Reply(size_t(m_awaitReply), message);
        m_awaitReply = -1;
        return;
    }
    m_pendingAnswer = Answer(message);
}

std::string Mercury130Sim::Answer(const std::string& c) {
    if (c.size() >= 2 && c[0] == 1 && c[1] == 1 && c.size() == 2) {
        // The answer (after class, type and code) has its number at 16.
        std::string a{1, 1, 0};
        // Sixteen filler digits put the factory number at 16 to 27 after the code. The final
        // resize sets the length, and a size below 28 cuts into the number.
        a.resize(3 + 16, '0');
        a += Padded(m_factory, 12);
        a.resize(3 + m_identitySize, '\0');
        return a;
    }
    if (c.size() == 4 && c[0] == 1 && c[1] == 0x0F) {
        const size_t from = size_t(M130Number(c.substr(2, 2)));
        if (from >= m_journal.size()) return std::string{1, 0x0F, 9};
        std::string a{1, 0x0F, 0};
        // With five records and three to a block, record 0 brings 0 to 2, record 3 brings 3 and 4,
        // and record 5 gets code 9.
        for (size_t i = from; i < m_journal.size() && i < from + m_perBlock; ++i) a += m_journal[i];
        return a;
    }
    if (c.size() == 57 && c[0] == 1 && c[1] == 0x11 && uint8_t(c[2]) == 0xAA && uint8_t(c[56]) == 0xAA) {
        const uint32_t npp = uint32_t(M130Number(c.substr(4, 2)));
        // Taken before the row is decoded, so a refused row leaves m_goods as it was. Code 0 means
        // no refusal is set.
        if (const uint8_t code = std::exchange(m_refuseCode, uint8_t(0))) return std::string{1, 0x11, char(code)};
        M130GoodsRow row;
        row.flags = uint8_t(c[3]);
        row.name = c.substr(7, 32);
        row.name.resize(std::min(row.name.size(), row.name.find('\0')));
        row.price = M130Number(c.substr(39, 5));
        row.department = uint8_t(c[45]);
        row.code = M130Number(c.substr(46, 9));
        m_goods[npp] = row;
        if (npp == m_spoilAt) {
            m_spoilAt = 0;
            m_spoilNext = true;
        }
        if (npp == m_silentAfter) {
            m_silentAfter = 0;
            m_loop.SetSilent(true);   // its acknowledgement still goes; the answer stays here
        }
        return std::string{1, 0x11, 0};
    }
    Violation("unknown command of " + std::to_string(c.size()) + " bytes");
    return std::string{1, c.size() > 1 ? c[1] : char(0), 1};
}

}  // namespace sim

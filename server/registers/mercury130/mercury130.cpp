/*
 * Frames, checks and numbers what passes between server and register, and turns messages into hook
 * calls and hook results into answers. Bytes enter at OnReceive, which builds one frame at a time
 * in m_rx and hands it to HandleControl or HandleData; HandleMessage leaves an answer in the
 * conversation's link.out, and SendData carries it out. An Off-Line command starts at the other
 * end: Ask fills link.out, polls, and sleeps on m_answered until HandleMessage wakes it. m_lock
 * covers the receiver and command fields; the Talk() lock is taken inside it for short updates and
 * released before anything is written to the port.
 */
#include "server/registers/mercury130/mercury130.h"

#include <cmath>
#include <thread>

#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout("mercury130.event", 500ms); }
std::chrono::milliseconds AfterFrame() { return Timeout("mercury130.pause", 20ms); }
std::chrono::milliseconds BusyLimit() { return Timeout("mercury130.busy", 5000ms); }
std::chrono::milliseconds AnswerLimit() { return Timeout("mercury130.answer", 1000ms); }

constexpr uint8_t kMark = 0x7F, kStart = 0x02, kEnd = 0x03, kData = 0x10;
constexpr uint8_t kControlBase = 0xC0;
// With the default answer limit of 1000 ms, a silent register holds a command for about three
// seconds before Ask gives up.
constexpr int kPollsForAnswer = 3;
constexpr int kMaxRepeats = 5;
// The least message sizes at which all the fixed fields can be cut out. A goods request, for one,
// is read up to its quantity in bytes 13 to 17, hence 18.
constexpr size_t kGoodsRequest = 18, kRegistration = 43, kExchange = 18;

// Makes the covered bytes and their check add up to 0 modulo 256: a sum of 0xC6 gives 0x3A.
uint8_t Negated(uint8_t v) { return uint8_t(-v); }

// Fixed width whatever the value: one that needs more than count bytes becomes count zero bytes,
// so the fields after it in the message keep their offsets.
std::string Bcd(uint64_t value, size_t count) {
    std::string s;
    if (!Mercury130PutBcd(s, value, count)) s.assign(count, '\0');
    return s;
}

// The sign is dropped, as packed digits have none. The small addend saves a product that lands
// just under a whole number: 1000.9999999 gives 1001, not 1000.
uint64_t Thousandths(double q) { return uint64_t(std::fabs(q) * 1000 + 1e-6); }

}  // namespace

// Goes from the last byte to the first, since the last holds the highest digits: 34 12 gives 12,
// then 12 * 100 + 34 = 1234. Nibbles above 9 are not refused, so callers mask off flag bits such
// as a 0xF0 first.
uint64_t Mercury130Bcd(std::string_view bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size(); i-- > 0;) {
        const uint8_t b = uint8_t(bytes[i]);
        v = v * 100 + (b >> 4) * 10 + (b & 0x0F);
    }
    return v;
}

// Two digits go into each byte, lowest pair first: 1234 in 3 bytes is 34 12 00. The digits are
// gathered aside and appended only when nothing of the value is left over, so 12345 in 2 bytes
// leaves out as it was.
bool Mercury130PutBcd(std::string& out, uint64_t value, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        const unsigned pair = unsigned(value % 100);
        s.push_back(char(((pair / 10) << 4) | (pair % 10)));
        value /= 100;
    }
    if (value != 0) return false;
    out += s;
    return true;
}

// After stuffing, a message that holds 7F 03 goes out as 7F 10 03 and cannot be read as the end of
// the frame.
std::string Mercury130Stuffed(std::string_view message) {
    std::string s;
    for (char c : message) {
        s.push_back(c);
        if (uint8_t(c) == kMark) s.push_back(char(kData));
    }
    return s;
}

CMercury130::CMercury130(CSerial& port, uint8_t netNumber, bool online)
    : online(online), address(uint8_t((netNumber % 10) + (netNumber / 10 % 10) * 16)), port(port) {}

CMercury130::~CMercury130() = default;

uint32_t CMercury130::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

// The pause after each write keeps frames apart on the line. The senders here run under m_lock, so
// the receiver waits through the pause too.
void CMercury130::Put(const std::string& bytes) {
    port.Write(bytes.data(), bytes.size());
    std::this_thread::sleep_for(AfterFrame());
}

// The check covers the address and control bytes only: address 0x01 with a poll (0xC5) sums to
// 0xC6 and is checked by 0x3A. There is no end mark, the five bytes being the whole frame.
void CMercury130::SendControl(uint8_t code) {
    const uint8_t control = uint8_t(kControlBase | code);
    Put(std::string{char(kMark), char(kStart), char(address), char(control), char(Negated(uint8_t(address + control)))});
}

// Sends the pending message, or nothing when there is none. The message stays in link.out and
// keeps its number until OutTaken, so a second call repeats the same frame. The 9 in the size test
// is the 6 bytes before the message and the 3 after it.
void CMercury130::SendData() {
    std::string out;
    uint8_t sequence = 0;
    {
        auto talk = Talk().Lock();
        // A frame the register cannot hold is not sent.
        if (talk->link.out.empty() || Mercury130Stuffed(talk->link.out).size() + 9 > kMaxFrame) return;
        out = talk->link.out;
        sequence = talk->link.sendSeq;
        talk->link.outSent = true;
    }
    // The counter is a byte that runs on past 7 and is cut to 3 bits here; 256 is a multiple of 8,
    // so its wrap leaves no gap in the numbering.
    const uint8_t control = uint8_t((online ? 0x80 : 0x90) | (sequence % 8));
    std::string f{char(kMark), char(kStart), char(address), char(control), char(Negated(uint8_t(address + control))), 0};
    f += Mercury130Stuffed(out);
    // The sum is taken over the message as it was before stuffing, which is also how HandleData
    // checks what it receives.
    f += std::string{char(kMark), char(kEnd), char(Negated(devkit::Sum8(out)))};
    Put(f);
    // From here on HandleMessage takes an answer as belonging to the command that Ask is waiting
    // on.
    if (m_waiting) m_commandSent = true;
}

// Replaces whatever was pending. Clearing outSent matters: an acknowledgement that arrives before
// the new message goes out must not remove it.
void CMercury130::SetOut(std::string message) {
    auto talk = Talk().Lock();
    talk->link.out = std::move(message);
    talk->link.outSent = false;
}

void CMercury130::OutTaken() {
    auto talk = Talk().Lock();
    ++talk->link.sendSeq;
    talk->link.out.clear();
    talk->link.outSent = false;
}

void CMercury130::ResetSequence() {
    auto talk = Talk().Lock();
    talk->link.recvSeq = talk->link.sendSeq = 0;
}

void CMercury130::ResetReceiver() {
    m_rx.clear();
    m_escape = m_end = false;
}

// A frame may come split over several calls, so its state lives in m_rx, m_escape and m_end. The
// length of m_rx tells what is expected next: the two start bytes, the header up to byte 5, a
// zero, then the message. m_lock is held for the whole chunk, hooks included.
void CMercury130::OnReceive(const char* data, size_t length) {
    std::unique_lock lock(m_lock);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_rx.empty()) {
            if (b == kMark) m_rx.push_back(char(b));
            continue;
        }
        if (m_rx.size() == 1) {
            if (b == kStart) m_rx.push_back(char(b));
            else ResetReceiver();
            continue;
        }
        // The byte after 7F 03 is the check, taken as it is, even when it equals 0x7F.
        if (m_end) {
            m_rx.push_back(char(b));
            HandleData();
            ResetReceiver();
            continue;
        }
        if (m_escape) {
            m_escape = false;
            if (b == kData) continue;   // the 0x7F before it was data
            if (b == kEnd) {
                m_end = true;
                m_rx.push_back(char(b));
                continue;
            }
        }
        m_rx.push_back(char(b));
        // Marks count only past the six header bytes; a 0x7F before that is an address, control or
        // check value.
        if (b == kMark && m_rx.size() > 6) m_escape = true;
        if (m_rx.size() == 5) {
            const uint8_t control = Byte(m_rx, 3);
            const bool headerOk = Byte(m_rx, 4) == Negated(uint8_t(Byte(m_rx, 2) + control));
            if (Byte(m_rx, 2) != address || !headerOk) {
                SendControl(kM130Reject);
                ResetReceiver();
            } else if (control >= kControlBase) {
                ResetReceiver();
                HandleControl(control & 0x0F);
            }
        } else if (m_rx.size() == 6 && b != 0) {
            SendControl(kM130Reject);
            ResetReceiver();
        } else if (m_rx.size() > kMaxFrame + 6) {
            ResetReceiver();
        }
    }
}

void CMercury130::HandleControl(uint8_t code) {
    switch (code) {
    case kM130Ack: {
        // Only a frame that went out moves the sequence on; a message still waiting to go stays.
        bool sent = false;
        {
            auto talk = Talk().Lock();
            sent = talk->link.outSent;
            talk->link.repeats = 0;
        }
        // The sent flag was copied and the lock released first, because OutTaken takes the Talk()
        // lock itself.
        if (sent) OutTaken();
        SendControl(kM130Poll);
        break;
    }
    case kM130Reset3:
    case kM130Reset7:
    case kM130Reset12:
        ResetSequence();
        SendControl(kM130ResetDone);
        // The reset came between a command and its delivery, so the register is polled again and
        // the waiting command can go out from number 0.
        if (!online && !Talk().Lock()->link.out.empty()) SendControl(kM130Poll);
        break;
    case kM130Poll:
        if (!online) SendData();
        break;
    // Repeats the message at most five times in a row. The next reject drops it and starts both
    // numberings at 0, which the register is told with a reset confirmation. An acknowledgement or
    // a good data frame sets the count back.
    case kM130Reject: {
        bool again = false;
        {
            auto talk = Talk().Lock();
            again = !talk->link.out.empty() && talk->link.repeats < kMaxRepeats;
            if (again) {
                ++talk->link.repeats;
            } else {
                talk->link.out.clear();
                talk->link.outSent = false;
                talk->link.repeats = 0;
                talk->link.recvSeq = talk->link.sendSeq = 0;
            }
        }
        if (again)
            SendData();
        else
            SendControl(kM130ResetDone);
        break;
    }
    default:
        if (online) SendControl(kM130Poll);
        break;
    }
}

void CMercury130::HandleData() {
    const size_t n = m_rx.size();
    if (n < 9) return;
    // m_rx holds 6 bytes before the message and 7F 03 check behind it, so a frame of 12 bytes
    // carries a message of 3.
    const std::string message = m_rx.substr(6, n - 9);
    if (Negated(devkit::Sum8(message)) != Byte(m_rx, n - 1)) {
        SendControl(kM130Reject);
        return;
    }
    // Must come before the comparison below: the hook may change the link, and with it the number
    // that is expected.
    BeforeFrame(Byte(m_rx, 3) & 7);
    bool inTurn = false;
    {
        auto talk = Talk().Lock();
        // A frame out of turn, a repeated one included, is not handled: with 3 expected, a frame
        // numbered 2 sets both counters to 0 and asks the register to reset.
        inTurn = (Byte(m_rx, 3) & 7) == talk->link.recvSeq;
        if (inTurn)
            talk->link.recvSeq = uint8_t((talk->link.recvSeq + 1) % 8);
        else
            talk->link.recvSeq = talk->link.sendSeq = 0;
    }
    if (!inTurn) {
        SendControl(kM130Reset12);
        return;
    }
    // Acknowledged before it is handled, so the register does not wait for the hooks to do their
    // work. The answer they leave goes out in the SendData at the end.
    SendControl(kM130Ack);
    HandleMessage(message);
    Talk().Lock()->link.repeats = 0;
    SendData();
}

void CMercury130::HandleMessage(std::string_view m) {
    if (m.size() < 2) return;
    const uint8_t kind = Byte(m, 0), type = Byte(m, 1);
    if (kind == 1 || kind == 2) {
        // An answer nobody waits for any more (it came late) is not taken for the next command,
        // nor is one that comes before the command went out: the register still held it from an
        // exchange given up. The command goes once the answer is acknowledged.
        if (!m_waiting || !m_commandSent || m.size() < 3) return;
        // Byte 2 is the register's result code and the answer proper starts at byte 3. One over
        // the limit is not cut short: the code becomes kM130AnswerTooLong and the answer stays
        // empty.
        m_answerCode = Byte(m, 2);
        if (m.size() - 3 > m_answerLimit)
            m_answerCode = kM130AnswerTooLong;
        else
            m_answer = std::string(m.substr(3));
        m_waiting = false;
        // The answer also confirms a command whose acknowledgement was lost.
        if (!Talk().Lock()->link.out.empty()) OutTaken();
        m_answered.notify_all();
        return;
    }
    if (kind != 3) return;
    switch (type) {
    case 1:
        if (m.size() < kRegistration) return;
        SetOut(std::string{3, 2,
                           char(OnRegistration(std::string(m.substr(2, 16)), std::string(m.substr(18, 12)),
                                               std::string(m.substr(30, 12))))});
        return;
    case 4:
    case 5:
        if (m.size() >= kGoodsRequest) AnswerGoods(m);
        return;
    case 7: {
        if (m.size() < kExchange) return;
        // The value at byte 4 goes to the hook by reference and comes back in the answer, so the
        // hook can replace it; the one at byte 11 is only read.
        uint64_t second = Mercury130Bcd(m.substr(4, 7));
        const int result = ExchangeValue(Byte(m, 2), Mercury130Bcd(m.substr(11, 7)), second);
        SetOut(std::string{3, 9, char(result), char(Byte(m, 2)), 0} + Bcd(second, 7));
        return;
    }
    case 14:
        ParseHistory(m.substr(3));
        return;
    case 15:
        OnHistoryEnd();
        ClearOut();
        return;
    default:
        return;
    }
}

void CMercury130::AnswerGoods(std::string_view m) {
    std::string codeBytes(m.substr(4, 9));
    uint32_t position = 0;
    uint64_t code = 0;
    // A high nibble of F in the third code byte says that the field holds a position given
    // earlier, not a goods number. With the nibble masked, 12 00 F0 and zeros reads as position
    // 12. A position that is not in the map gives code 0.
    const bool named = (Byte(m, 6) & 0xF0) == 0xF0;
    if (named) {
        codeBytes[2] = char(Byte(codeBytes, 2) & 0x0F);
        position = uint32_t(Mercury130Bcd(codeBytes));
        auto talk = Talk().Lock();
        const auto it = talk->positions.find(position);
        code = it == talk->positions.end() ? 0 : it->second;
    } else {
        code = Mercury130Bcd(codeBytes);
    }
    double quantity = double(Mercury130Bcd(m.substr(13, 5))) / 1000;
    // A request without a quantity counts as one item.
    if (quantity == 0) quantity = 1;
    if (!named) {
        auto talk = Talk().Lock();
        position = 0;
        for (const auto& [pos, c] : talk->positions)
            if (c == code) position = pos;
        // Positions start at 1, so 0 can stand for not found. Goods asked for again keep their
        // position; new goods take the next one, so with three known the fourth code gets 4.
        if (position == 0) {
            position = uint32_t(talk->positions.size() + 1);
            talk->positions[position] = code;
        }
    }
    Mercury130Goods goods;
    // Called without the Talk() lock. The hook may change the quantity, and the changed one is
    // what the answer carries.
    const int result = LookupGoods(Byte(m, 2), code, quantity, goods);
    std::string a{3, 6, char(result), char(Byte(m, 2))};
    std::string pos = Bcd(position, 3);
    // Puts the F nibble back, so position 12 goes out as 12 00 F0, the form that is recognised
    // when the register sends it.
    pos[2] = char(Byte(pos, 2) | 0xF0);
    a += pos;
    std::string name = goods.name.substr(0, 32);
    // 32 characters at most and a closing zero; the padding keeps the fields behind the name at
    // fixed offsets.
    name.resize(33, '\0');
    a += name;
    a += Bcd(uint64_t(std::max<int64_t>(goods.price, 0)), 5);
    a += std::string{char(goods.c), char(goods.a), char(goods.b)};
    a += Bcd(Thousandths(quantity), 5);
    a += Bcd(Thousandths(goods.quantity2), 5);
    std::string text = goods.text.substr(0, 5);
    text.resize(5, '\0');
    a += text;
    SetOut(std::move(a));
}

size_t Mercury130RecordLength(uint8_t type) {
    switch (type) {
    case kM130SaleA1: case kM130SaleA6: case kM130SaleAC: return 15;
    case kM130SaleA3: case kM130SaleA8: case kM130SaleAD: return 18;
    case kM130ValueB6: case kM130ValueB7: return 10;
    case kM130ShiftC0: case kM130ShiftC7: case kM130ShiftCA: return 13;
    case kM130Cancel: return 5;
    case kM130Total: return 18;
    case kM130Close: return 3;
    default: return 1;
    }
}

namespace {

// Byte 8 holds two digits of the year, so 0x24 gives 2024. Fields with no byte in the record, such
// as seconds, stay zero.
SysTime RecordTime(std::string_view rec) {
    SysTime when{};
    when.day = uint16_t(Mercury130Bcd(rec.substr(6, 1)));
    when.month = uint16_t(Mercury130Bcd(rec.substr(7, 1)));
    when.year = uint16_t(2000 + Mercury130Bcd(rec.substr(8, 1)));
    when.hour = uint16_t(Mercury130Bcd(rec.substr(9, 1)));
    when.minute = uint16_t(Mercury130Bcd(rec.substr(10, 1)));
    return when;
}

}  // namespace

// Steps through the batch by the length of each type and stops at a record that is cut off, which
// is not counted. Unknown bytes are skipped one at a time. ReadHistory adds the returned count to
// its record number, so only whole records may be counted.
size_t CMercury130::ParseHistory(std::string_view r) {
    size_t pos = 0, records = 0;
    bool cancelled = false;
    const auto q = [](std::string_view bytes) {
        const double v = double(Mercury130Bcd(bytes)) / 1000;
        return v == 0 ? 1.0 : v;
    };
    while (pos < r.size()) {
        const uint8_t type = Byte(r, pos);
        const size_t len = Mercury130RecordLength(type);
        if (pos + len > r.size()) break;
        const std::string_view rec = r.substr(pos, len);
        pos += len;
        if (len == 1) continue;
        ++records;
        // After a cancel mark every record of the batch arrives as cancelled.
        const auto marked = [&](uint8_t high) { return cancelled ? uint8_t(high | (type & 0x0F)) : type; };
        switch (type) {
        case kM130SaleA1: case kM130SaleA6: case kM130SaleAC:
            OnSaleRecord(marked(0xD0), 0, Mercury130Bcd(rec.substr(7, 6)), q(rec.substr(2, 5)), Byte(rec, 13));
            break;
        case kM130SaleA3: case kM130SaleA8: case kM130SaleAD: {
            std::string p(rec.substr(2, 3));
            p[2] = char(Byte(p, 2) & 0x0F);
            uint64_t position = Mercury130Bcd(p);
            // On-Line the position is turned into the goods number given out by AnswerGoods.
            // Off-Line it is passed on as it is, for the hook to resolve.
            if (online) {
                auto talk = Talk().Lock();
                const auto it = talk->positions.find(uint32_t(position));
                position = it == talk->positions.end() ? 0 : it->second;
            }
            OnSaleRecord(marked(0xD0), position, Mercury130Bcd(rec.substr(10, 6)), q(rec.substr(5, 5)), Byte(rec, 16));
            break;
        }
        case kM130ValueB6: case kM130ValueB7:
            OnValueRecord(marked(0xE0), Mercury130Bcd(rec.substr(2, 7)));
            break;
        case kM130ShiftC0: case kM130ShiftC7: case kM130ShiftCA: {
            OnShiftRecord(marked(0xF0), Byte(rec, 1), uint32_t(Mercury130Bcd(rec.substr(2, 4))), RecordTime(rec),
                          Byte(rec, 12));
            // Cleared only after the hook, and after all sales before it in the batch were
            // resolved; the next receipt numbers its goods from 1 again.
            Talk().Lock()->positions.clear();
            break;
        }
        case kM130Cancel:
            cancelled = true;
            break;
        case kM130Total:
            OnTotalRecord(marked(0xF0), Byte(rec, 2), Mercury130Bcd(rec.substr(3, 7)), Mercury130Bcd(rec.substr(10, 7)));
            break;
        case kM130Close:
            OnCloseRecord(type, Byte(rec, 1));
            Talk().Lock()->positions.clear();
            break;
        default:
            break;
        }
    }
    if (online) ClearOut();
    return records;
}

// On-Line a quiet line is polled, which gives the register its turn to send a request. Off-Line
// the polls come from Ask.
void CMercury130::OnTimeout() {
    if (!online) return;
    std::lock_guard lock(m_lock);
    SendControl(kM130Poll);
}

int CMercury130::SendCommand(std::string_view message, std::string& answer, size_t limit) {
    return m_answers.Keep(Ask(message, answer, limit), {kM130NoAnswer}, {kM130NotOffline, kM130Busy});
}

// Runs one command from start to end. Callers queue on m_commandEnded up to the busy limit, and a
// caller refused there has changed nothing but its own answer string. Both waits release m_lock,
// which lets OnReceive run and bring the answer in.
int CMercury130::Ask(std::string_view message, std::string& answer, size_t limit) {
    answer.clear();
    if (online) return kM130NotOffline;
    std::unique_lock lock(m_lock);
    if (!m_commandEnded.wait_for(lock, BusyLimit(), [&] { return !m_commandRunning; })) return kM130Busy;
    m_commandRunning = true;
    struct Turn {
        CMercury130& self;
        ~Turn() {   // under m_lock, as every return below leaves it
            self.m_commandRunning = false;
            self.m_commandEnded.notify_one();
        }
    } turn{*this};
    m_waiting = true;
    m_commandSent = false;
    m_answerCode = 0;
    m_answer.clear();
    m_answerLimit = limit;
    SetOut(std::string(message));
    for (int i = 0; i < kPollsForAnswer; ++i) {
        SendControl(kM130Poll);
        if (m_answered.wait_for(lock, AnswerLimit(), [&] { return !m_waiting; })) {
            answer = m_answer;
            return m_answerCode;
        }
    }
    // An answer that comes after this is ignored by HandleMessage.
    m_waiting = false;
    // Never sent later as part of another command.
    ClearOut();
    return kM130NoAnswer;
}

int CMercury130::GetRegisterNumber(std::string& number) {
    std::string a;
    const int r = SendCommand(std::string{1, 1}, a);
    if (r != kM130Ok) return r;
    if (a.size() < 41) return kM130BadAnswer;
    number = a.substr(16, 12);
    // The field may end early with a zero. Without one, find gives npos and min keeps all 12
    // characters.
    number.resize(std::min(number.size(), number.find('\0')));
    return kM130Ok;
}

// Asks for the journal from record 1, the number being packed low byte first as in 01 00. When the
// block has no shift record, the result is still kM130Ok and the time stays all zero, so callers
// must expect that.
int CMercury130::GetDateTime(SysTime& when) {
    when = SysTime{};
    std::string a;
    const int r = SendCommand(std::string{1, 0x0F, 1, 0}, a);
    if (r != kM130Ok) return r;
    // The date of the last shift record of the answer.
    for (size_t pos = 0; pos < a.size();) {
        const uint8_t type = Byte(a, pos);
        const size_t len = Mercury130RecordLength(type);
        if (pos + len > a.size()) break;
        if (type == kM130ShiftC0 || type == kM130ShiftCA) when = RecordTime(std::string_view(a).substr(pos, len));
        pos += len;
    }
    return kM130Ok;
}

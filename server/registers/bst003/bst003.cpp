/*
 * Exchanges checked, byte-stuffed frames with a register over a serial port, in both directions.
 * OnReceive rebuilds a frame, HandleFrame verifies it and passes it by its code either to the
 * command dispatcher, which delivers answers to the server's commands, or to the request
 * dispatcher, which runs a hook and sends its reply. A caller of Command waits in Ask until
 * TakeAnswer, called for the incoming answer, wakes it. The conversation keeps the request
 * counters and the last reply, so a repeated request is answered without running its hook again.
 * Separate locks guard the answer slot and the sending of frames.
 */
#include "server/registers/bst003/bst003.h"

#include <array>
#include <thread>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
// A frame is the flag, sender, receiver, type, counter, sequence and length, then the data and a
// two-byte check. With the flag at index 0 the length is at 6 and the data starts at 7.
constexpr size_t kHeader = 6;   // sender .. length

std::chrono::milliseconds EventTimeout() { return Timeout(kBst003EventTimeout, 1000ms); }
std::chrono::milliseconds LineWait() { return Timeout(kBst003LineTimeout, 4000ms); }
std::chrono::milliseconds AnswerWait() { return Timeout(kBst003AnswerTimeout, 3000ms); }

// Precomputes the remainder of each high byte for polynomial 0x1021, highest bit first. For i = 1
// seven shifts bring the bit to 0x8000 and the eighth replaces it with 0x1021; i = 2 gives 0x2042.
constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t v = uint16_t(i << 8);
        for (int b = 0; b < 8; ++b) v = uint16_t(v & 0x8000 ? (v << 1) ^ 0x1021 : v << 1);
        t[i] = v;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kTable = MakeTable();

// A field that does not fit whole into the message reads as 0, so a short message yields zeros
// instead of reading past its end.
uint64_t Le(std::string_view d, size_t pos, size_t width) {
    return d.size() >= pos + width ? devkit::ReadLittleEndian(d, pos, width) : 0;
}
uint8_t At(std::string_view d, size_t i) { return i < d.size() ? Byte(d, i) : 0; }

// Reads seven bytes, with the operator either first or last. From position 7 with the operator
// last, the date and time take 7 to 12 and the operator 13. From position 1 with the operator
// first, it takes 1 and the rest 2 to 7.
Bst003Stamp Stamp(std::string_view d, size_t pos, bool operatorFirst) {
    Bst003Stamp s;
    size_t i = pos;
    if (operatorFirst) s.operatorId = At(d, i++);
    s.day = At(d, i++);
    s.month = At(d, i++);
    s.year = At(d, i++);
    s.hour = At(d, i++);
    s.minute = At(d, i++);
    s.second = At(d, i++);
    if (!operatorFirst) s.operatorId = At(d, i);
    return s;
}

// Signs of the amounts: A the message's @1 is 1 or 2, B @2 not 0, C @3 not 0, A2 @2 is 1 or 2.
int S1(std::string_view d) { return ((At(d, 1) == 1 || At(d, 1) == 2) != (At(d, 2) != 0)) ? 1 : -1; }
// With @3 zero this is the opposite of S1: @1 = 1 and @2 = 0 give 1 there and -1 here. A non-zero
// @3 turns it round once more.
int S2(std::string_view d) {
    int s = ((At(d, 1) == 1 || At(d, 1) == 2) == (At(d, 2) != 0)) ? 1 : -1;
    return At(d, 3) != 0 ? -s : s;
}
// The rule of S1 moved one byte on, for the message that has its payment kind at @1.
int S3(std::string_view d) { return ((At(d, 2) == 1 || At(d, 2) == 2) != (At(d, 3) != 0)) ? 1 : -1; }

// Five bytes reach 1099511627775 at most, so the value is never negative here; the sign comes from
// S1, S2 or S3.
int64_t Amount40(std::string_view d, size_t pos) { return int64_t(Le(d, pos, 5)); }

std::string Text(std::string_view d, size_t from, size_t most) {
    // Needed before substr, which throws when the start lies beyond the end.
    if (from >= d.size()) return {};
    std::string s(d.substr(from, most));
    const size_t zero = s.find('\0');
    return zero == std::string::npos ? s : s.substr(0, zero);
}

// Cuts or pads with zero bytes to the exact width, so that whatever a hook returns, the fields
// after it keep their place in the reply.
std::string Fixed(std::string s, size_t width) {
    s.resize(width, '\0');
    return s;
}

}  // namespace

// ---- the command dispatcher ---------------------------------------------------------------------

void CBst003CommandDispatcher::Dispatch(bool, std::string_view d) {
    int result = At(d, 1);
    const uint8_t code = At(d, 0);
    if (code == kBstInfo) {
        if (d.size() != 30) {
            // An information answer of the wrong length still settles the question of the number,
            // as none, before the waiting command gets its error.
            owner.TakeNoNumber();
            owner.TakeAnswer(kBst003BadLength, nullptr, nullptr, 0);
            return;
        }
        // The number is stored lowest byte first: 78 56 34 12 at bytes 7 to 10 is handed on as 12
        // 34 56 78.
        const std::string digits = devkit::BcdDigits(std::string{d[10], d[9], d[8], d[7]});
        owner.TakeAnswer(result, nullptr, &digits, uint16_t(Le(d, 11, 2)));
        return;
    }
    if (code == kBstCounter || code == kBstRead) {
        if ((code == kBstCounter && d.size() != 6) || (code == kBstRead && (d.size() < 2 || d.size() > 252))) {
            owner.TakeAnswer(kBst003BadLength, nullptr, nullptr, 0);
            return;
        }
        // The lengths were checked above, so at least the code and the result are there to skip. A
        // counter answer leaves exactly four bytes.
        const std::string data(d.substr(2));
        owner.TakeAnswer(result, &data, nullptr, 0);
        return;
    }
    // 29 and 30 carry their result alone.
    if (d.size() < 2) result = kBst003BadLength;
    owner.TakeAnswer(result, nullptr, nullptr, 0);
}

// ---- the request dispatcher ---------------------------------------------------------------------

void CBst003RequestDispatcher::Reply(bool repeat, std::string data) { owner.SendFrame(data, 1, repeat); }

void CBst003RequestDispatcher::Dispatch(bool repeat, std::string_view d) {
    if (repeat) {
        // Only a request equal byte for byte to the kept one gets the kept reply. With the same
        // counter but other contents it is handled below, and the hook is told of the repeat.
        std::string again = owner.Talk().Lock()->AnswerAgain(d);
        if (!again.empty()) {
            Reply(true, std::move(again));
            return;
        }
    }
    const uint8_t code = At(d, 0);
    // A reply starts with the request's code and then the result; records follow only when the
    // result is 0.
    std::string reply(1, char(code));
    int r = 0;
    switch (code) {
    case kBstCashIn:
    case kBstCashOut:
    case kBstRequest82: {
        // The amount takes bytes 1 to 4, the word 5 and 6, the stamp 7 to 13, and the last two
        // words 14 to 17.
        const uint32_t amount = uint32_t(Le(d, 1, 4));
        const uint16_t word5 = uint16_t(Le(d, 5, 2));
        const Bst003Stamp s = Stamp(d, 7, false);
        const uint16_t doc = uint16_t(Le(d, 14, 2)), word16 = uint16_t(Le(d, 16, 2));
        r = code == kBstCashIn    ? OnRequest80(repeat, amount, word5, s, doc, word16)
            : code == kBstCashOut ? OnRequest81(repeat, amount, word5, s, doc, word16)
                                  : OnRequest82(repeat, amount, word5, s, doc, word16);
        reply.push_back(char(r));
        break;
    }
    case kBstFreeSale:
        r = OnRequest128(repeat, S1(d) * Amount40(d, 3), uint32_t(Le(d, 8, 4)), At(d, 12), At(d, 13), At(d, 14),
                         At(d, 2) != 0);
        reply.push_back(char(r));
        break;
    case kBstGoods: {
        std::string goods;
        // The goods code arrives as a number and is turned into decimal text, so leading zeros are
        // lost: 00123 is looked up as "123".
        const std::string text = Format("%lld", static_cast<long long>(Amount40(d, 8)));
        r = OnRequest129(repeat, S1(d) * Amount40(d, 3), text, At(d, 13), goods, nullptr, nullptr, At(d, 2) != 0);
        reply.push_back(char(r));
        if (r == 0) reply += Fixed(goods, kGoodsRecord);
        break;
    }
    case kBstGoodsText: {
        std::string goods, value;
        uint8_t flag = 0;
        r = OnRequest129(repeat, S1(d) * Amount40(d, 3), Text(d, 9, 30), At(d, 8), goods, &flag, &value, At(d, 2) != 0);
        reply.push_back(char(r));
        if (r == 0) {
            reply.push_back(char(flag));
            reply += Fixed(goods, kGoodsRecord);
            // The value is sent only with flag 0, so the length of the reply depends on the flag
            // byte before the record.
            if (flag == 0) reply += Fixed(value, kValue);
        }
        break;
    }
    case kBstDiscount:
        // Operation 0 passes no code and asks for no client record, so the reply is the code and
        // the result alone.
        r = OnRequest131(repeat, 0, S2(d) * Amount40(d, 4), At(d, 9), nullptr, nullptr, At(d, 3) != 0);
        reply.push_back(char(r));
        break;
    case kBstClientCard:
    case kBstClientText:
    case kBstDiscount134: {
        std::string client;
        std::string text;
        // Stays null for the third kind, which carries no client code and is told apart by
        // operation 2. The card form has its code before the amount, the text form after it.
        const std::string* codeText = nullptr;
        int64_t amount = 0;
        uint8_t op = 0;
        int operation = 1;
        if (code == kBstClientCard) {
            amount = S2(d) * Amount40(d, 9);
            op = At(d, 14);
            text = Format("%lld", static_cast<long long>(Amount40(d, 4)));
            codeText = &text;
        } else if (code == kBstClientText) {
            amount = S2(d) * Amount40(d, 4);
            op = At(d, 9);
            text = Text(d, 10, 29);
            codeText = &text;
        } else {
            operation = 2;
            amount = S2(d) * Amount40(d, 4);
            op = At(d, 9);
        }
        r = OnRequest131(repeat, operation, amount, op, codeText, &client, At(d, 3) != 0);
        reply.push_back(char(r));
        if (r == 0) reply += Fixed(client, kClientRecord);
        break;
    }
    case kBstPayment:
        // The kind is counted from 1 in the message and from 0 in the hook: 1 becomes 0, and a
        // missing byte becomes -1.
        r = OnRequest135(repeat, int(At(d, 1)) - 1, S3(d) * Amount40(d, 4), At(d, 9), nullptr, nullptr);
        reply.push_back(char(r));
        break;
    case kBstCardPayment: {
        uint8_t card = 0;
        std::string paid;
        r = OnRequest135(repeat, 0, S1(d) * Amount40(d, 3), At(d, 8), &card, &paid);
        reply.push_back(char(r));
        if (r == 0) {
            // The way back of the same shift: the hook's 0 is sent as 1.
            reply.push_back(char(card + 1));
            reply += Fixed(paid, kValue);
        }
        break;
    }
    case kBstClose: {
        std::string values;
        // The stamp ends at byte 7 and the next word starts at 9; byte 8 is not read.
        r = OnRequest144(repeat, Stamp(d, 1, true), uint16_t(Le(d, 9, 2)), uint16_t(Le(d, 11, 2)), &values);
        reply.push_back(char(r));
        if (r == 0) reply += Fixed(values, 4 * kValue);
        break;
    }
    case kBstAnnul:
        r = OnRequest145(repeat, Stamp(d, 1, true), uint16_t(Le(d, 9, 2)), uint16_t(Le(d, 11, 2)));
        reply.push_back(char(r));
        break;
    case kBstPing: reply.push_back('\0'); break;
    // An unknown code gets no reply, and the kept request and reply stay as they were.
    default: return;
    }
    // Kept before it goes: the register may say the request again to the device made next.
    {
        // The block ends the lock before Reply, because SendFrame locks the conversation again for
        // the numbers. The reply is copied here and moved only afterwards.
        auto talk = owner.Talk().Lock();
        talk->request.assign(d);
        talk->reply = reply;
    }
    Reply(repeat, std::move(reply));
}

// ---- the register's conversation ----------------------------------------------------------------

bool Bst003State::Arrived(uint8_t counter) {
    // The first request heard is never a repeat, whatever its counter. After that, an unchanged
    // counter means the register is saying its request again.
    const bool repeat = heard && counter == replyCounter;
    if (repeat) ++repeatCount;
    heard = true;
    replyCounter = counter;
    return repeat;
}

void Bst003State::Settle() {
    // After three repeats without a silence between them the counter steps back, so the next
    // request with the same number counts as new. With counter 7, the third repeat leaves 6, and
    // another 7 is handled afresh instead of being answered from the kept reply.
    if (repeatCount > 2) {
        --replyCounter;
        repeatCount = 0;
    }
}

std::pair<uint8_t, uint8_t> Bst003State::ReplyNumbers(bool repeat) {
    // A repeated reply goes out under its old sequence number; a new one takes the next. The
    // counter is the request's own, sent back.
    if (!repeat) ++replySequence;
    return {replyCounter, replySequence};
}

std::string Bst003State::AnswerAgain(std::string_view again) const {
    return again == request ? reply : std::string();
}

// ---- the link -----------------------------------------------------------------------------------

uint32_t CBst003::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

CBst003::CBst003(CSerial& port, uint8_t peer, uint8_t own, bool isOnline)
    : peerAddress(peer), ownAddress(own), online(isOnline),
      commandDispatcher(std::make_unique<CBst003CommandDispatcher>(*this)),
      requestDispatcher(std::make_unique<CBst003RequestDispatcher>(*this)), m_port(port) {}

uint16_t CBst003::Check(std::string_view bytes) {
    uint16_t v = 0;
    // Each byte enters at the low end and the table handles the byte pushed out at the top. For 01
    // 02 03 the value goes 0x0001, 0x0102, then 0x0203 ^ 0x1021 = 0x1222. No zero bytes are run
    // through afterwards, so a routine that does so gives another result.
    for (char c : bytes) v = uint16_t((v << 8) ^ uint8_t(c) ^ kTable[(v >> 8) & 0xFF]);
    return v;
}

std::string CBst003::FactoryNumber() { return Talk().Lock()->factoryNumber; }

uint16_t CBst003::FactoryWord() { return Talk().Lock()->factoryWord; }

void CBst003::ForgetFactoryNumber() { Talk().Lock()->factoryNumber.clear(); }

bool CBst003::SendFrame(std::string_view data, uint8_t type, bool repeat) {
    if (data.size() > kMaxData) return false;
    // Held until the frame is written, so that frames of different threads do not mix and the
    // command numbers match the frame they go in.
    std::lock_guard lock(m_writeLock);
    std::string raw;
    raw.push_back(char(ownAddress));
    raw.push_back(char(peerAddress));
    raw.push_back(char(type));
    if (type == 0) {
        raw.push_back(char(m_cmdCounter));
        raw.push_back(char(m_cmdSequence));
    } else {
        // Replies take their numbers from the conversation, while commands use the link's own
        // pair.
        const auto [counter, sequence] = Talk().Lock()->ReplyNumbers(repeat);
        raw.push_back(char(counter));
        raw.push_back(char(sequence));
    }
    raw.push_back(char(data.size()));
    raw.append(data);
    // Computed over the plain bytes, before stuffing, and sent low byte first.
    const uint16_t check = Check(raw);
    raw.push_back(char(check & 0xFF));
    raw.push_back(char(check >> 8));
    std::string frame(1, char(kFlag));
    for (char c : raw) {
        // Flag and escape values inside the frame go as pairs, 7D 9E and 7D 9D, so a bare 7E can
        // only be a start. The check bytes are covered as well.
        if (uint8_t(c) == kFlag || uint8_t(c) == kEscape) {
            frame.push_back(char(kEscape));
            frame.push_back(char(uint8_t(c) == kFlag ? 0x9E : 0x9D));
        } else {
            frame.push_back(c);
        }
    }
    if (rs485) m_port.SetRts(false);
    const bool ok = m_port.Write(frame.data(), frame.size());
    if (rs485) {
        // At ten bits a byte, 96 bytes at 9600 baud take 100 ms, and 20 ms are added before RTS is
        // raised again. The fallback of 9600 also keeps the division from a zero rate.
        const uint32_t baud = m_port.baudRate ? m_port.baudRate : 9600;
        std::this_thread::sleep_for(std::chrono::milliseconds(frame.size() * 10000 / baud + 20));
        m_port.SetRts(true);
    }
    return ok;
}

void CBst003::OnReceive(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = uint8_t(bytes[i]);
        // Too many bytes for a frame: what is collected goes, together with the rest of this
        // chunk.
        if (m_rx.size() > kMaxRx) {
            m_rx.clear();
            m_escape = false;
            return;
        }
        if (m_escape) {
            m_escape = false;
            // An escape may be followed only by one of its two codes. Otherwise the frame is
            // dropped, and bytes are skipped until the next flag.
            if (b != 0x9E && b != 0x9D) {
                m_rx.clear();
                continue;
            }
            b = b == 0x9E ? kFlag : kEscape;
        } else if (b == kFlag) {
            // A bare flag starts over even in the middle of a frame, so a truncated frame does not
            // swallow the next one.
            m_rx.assign(1, char(kFlag));
            continue;
        } else if (m_rx.empty()) {
            continue;
        } else if (b == kEscape) {
            m_escape = true;
            continue;
        }
        m_rx.push_back(char(b));
        // The length byte is at index 6, so it can be read from seven bytes on. The whole is flag,
        // six header bytes, data and two check bytes: one data byte makes a frame of 10, counted
        // after unstuffing.
        if (m_rx.size() >= 7 && m_rx.size() >= size_t(Byte(m_rx, 6)) + 9) {
            HandleFrame();
            m_rx.clear();
        }
    }
}

void CBst003::HandleFrame() {
    const std::string_view f(m_rx);
    const size_t length = Byte(f, 6);
    const std::string_view covered = f.substr(1, kHeader + length);
    const uint16_t got = uint16_t(Byte(f, 7 + length) | Byte(f, 8 + length) << 8);
    if (Check(covered) != got) return;
    if (Byte(f, 1) != peerAddress || Byte(f, 2) != ownAddress) return;
    const std::string_view data = f.substr(7, length);
    if (data.empty()) return;
    // Called only for a frame with a good check, the right addresses and some data; noise does not
    // count as the register speaking.
    Spoke();
    bool repeat = false;
    if (Byte(f, 3) != 0) {
        std::lock_guard lock(m_writeLock);
        // A type other than 0 answers a command, so the next command takes a new counter and the
        // sequence just received. SendFrame reads both under the same lock.
        ++m_cmdCounter;
        m_cmdSequence = Byte(f, 5);
    } else if (Awaiting() && !ServedWithoutNumber()) {
        // The request is dropped before Arrived sees its counter, so when the register says it
        // again it still counts as new.
        AskNumber();
        return;
    } else {
        repeat = Talk().Lock()->Arrived(Byte(f, 4));
    }
    const uint8_t code = Byte(data, 0);
    if (code == kBstInfo || (code >= kBstCounter && code <= kBstRead))
        commandDispatcher->Dispatch(repeat, data);
    else if ((code >= kBstCashIn && code <= kBstRequest82) || (code >= kBstFreeSale && code <= 136) ||
             (code >= kBstClose && code <= kBstPing))
        requestDispatcher->Dispatch(repeat, data);
    // Comes after the reply has gone, because the reply must carry the counter as it was received.
    Talk().Lock()->Settle();
}

void CBst003::OnTimeout() {
    m_rx.clear();
    m_escape = false;
    // A silence ends the run of repeats, and above it drops a half-received frame, which later
    // bytes must not complete.
    Talk().Lock()->repeatCount = 0;
    if (online && FactoryNumber().empty()) SendFrame(std::string(1, char(kBstInfo)), 0, false);
}

void CBst003::AskNumber() {
    {
        // Not beside a command of the server's: its answer would be taken for this one's.
        std::lock_guard lock(m_lock);
        if (!m_answerSet) return;
    }
    // Keeps the time of the first question, so that asking again does not push the limit back.
    if (!m_numberAsked) m_numberAsked = std::chrono::steady_clock::now();
    SendFrame(std::string(1, char(kBstInfo)), 0, false);
}

bool CBst003::ServedWithoutNumber() {
    // Looked at only when a request comes. With a wait of 3 s, a request at 0 s asks, one at 3 s
    // counts a miss and asks anew, and one at 6 s counts the second and is served without a
    // number.
    if (m_numberAsked && std::chrono::steady_clock::now() - *m_numberAsked >= AnswerWait()) {
        ++m_asksUnanswered;
        m_numberAsked.reset();
    }
    // Two in a row: one left unanswered may be of a register that was off then.
    if (m_asksUnanswered < 2) return false;
    m_asksUnanswered = 0;
    Identified("");
    return true;
}

void CBst003::TakeNoNumber() {
    NumberAnswered();
    // A known register's short answer to the server's own question changes nothing of who it is.
    if (Awaiting()) Identified("");
}

void CBst003::NumberAnswered() {
    m_numberAsked.reset();
    m_asksUnanswered = 0;
}

void CBst003::TakeAnswer(int result, const std::string* data, const std::string* factory, uint16_t word) {
    if (factory) {
        NumberAnswered();
        // Padding is no part of the number; zeros are none (the register's is not set).
        const std::string number = NormalIdentity(*factory);
        Identified(number);
        // The number is taken in even when no command is waiting, since AskNumber sends its
        // question without claiming the answer slot.
        auto talk = Talk().Lock();
        talk->factoryNumber = number;
        talk->factoryWord = word;
    }
    std::lock_guard lock(m_lock);
    // If the flag is already set nobody waits: the answer is late or belongs to AskNumber, and
    // must not touch the result or a buffer.
    if (!m_answerSet) {
        m_result = result;
        if (data && m_answerBuffer) *m_answerBuffer = *data;
        m_answerSet = true;
    }
    m_changed.notify_all();
}

int CBst003::Command(std::string_view data, std::string* answer) {
    return m_answers.Keep(Ask(data, answer), {kBst003Timeout}, {kBst003LineBusy});
}

int CBst003::Ask(std::string_view data, std::string* answer) {
    std::unique_lock lock(m_lock);
    // One command at a time: the next waits for the answer (or time-out) of the one before.
    if (!m_changed.wait_for(lock, LineWait(), [&] { return m_answerSet; })) return kBst003LineBusy;
    // False marks the slot as taken and the answer as outstanding; true means both answered and
    // free for the next caller.
    m_answerSet = false;
    m_result = 0;
    m_answerBuffer = answer;
    // The lock is released for sending because TakeAnswer needs it to deliver the answer.
    lock.unlock();
    const bool sent = SendFrame(data, 0, false);
    lock.lock();
    if (!sent || !m_changed.wait_for(lock, AnswerWait(), [&] { return m_answerSet; })) {
        // Frees the slot for the next caller and forgets the buffer, which belongs to the caller
        // and may be gone when a late answer comes. A frame that could not be sent ends here at
        // once, with the same code as a time-out.
        m_answerSet = true;
        m_answerBuffer = nullptr;
        m_changed.notify_all();
        return kBst003Timeout;
    }
    m_answerBuffer = nullptr;
    return m_result;
}

int CBst003::SetValue29(uint16_t value) {
    std::string d(1, char(kBstResetCounter));
    // The value goes low byte first, so 0x1234 is sent as 34 12; four zero bytes complete the
    // seven.
    d.push_back(char(value & 0xFF));
    d.push_back(char(value >> 8));
    d.append(4, '\0');
    return Command(d);
}

// The texts are literals, so the caller may keep the pointer and frees nothing. Numbers without an
// entry, such as 32 or 37, get the general text and never null.
const char* CBst003::GetErrorText(int code) {
    switch (code) {
    case 0: return "OK";
    case 21: return "Аппаратная ошибка";
    case 22: return "Нет установленной памяти";
    case 23: return "Память не инициализирована";
    case 24: return "Инициализация запрещена";
    case 25: return "Отсутствует ФП";
    case 26: return "Ошибка соединения";
    case 27: return "Отсутствие бумаги";
    case 28: return "Чек не открыт";
    case 29: return "Некорректное значение";
    case 30: return "Чек открыт";
    case 31: return "Неверное количество";
    case 33: return "Сумма клиента меньше итога чека";
    case 34: return "Введена скидка/наценка";
    case 35: return "Операция запрещена в таблице";
    case 36: return "24 часа смены истекли";
    case 38: return "Переполнение регистра остатка товара";
    case 40: return "Нарушение контроля наличности";
    case 41: return "Открыта смена";
    case 46: return "Некорректный вид оплаты";
    case 47: return "КСА не фискализирован";
    case 48: return "Последняя запись в ФП некорректна";
    case 49: return "Повторный ввод точки не возможен";
    case 50: return "Нажата несекционная клавиша";
    case 51: return "Переполнение 10 десятичных разрядов";
    case 52: return "Отсутствует внутренний товар";
    case 53: return "Неверный номер секции";
    case 54: return "Ошибка ОЗУ";
    case 55: return "Переполнение ФП";
    case 59: return "Авария ФП";
    case 62: return "Не установлена микросхема КЛ";
    case 63: return "Не инициализирована микросхема КЛ";
    case 64: return "Нет свободных записей в буфере КЛ";
    case 65: return "Неверный параметр при записи КЛ";
    case 66: return "Смена не открыта";
    case 67: return "Нет переполнения КЛ";
    case 68: return "Переполнение сторно";
    case 129: return "Некорректный номер регистра";
    case 130: return "Некорректный номер таблицы";
    case 131: return "Некорректный номер ряда";
    case 132: return "Некорректный номер поля";
    case 133: return "Некорректный номер устройства";
    case 134: return "Некорректный номер блока данных";
    case 135: return "Некорректный номер флага";
    case 136: return "Некорректный номер порта";
    case 137: return "Некорректное значение скорости";
    case 138: return "Команда не реализована в данной версии ПО";
    case 139: return "Некорректный тип поля";
    case 140: return "Некорректное значение параметра";
    case 141: return "Сеть занята";
    case 201: return "Команда не поддерживается данным устройством";
    case 202: return "Формат команды не соответствует протоколу";
    case 203: return "Некорректные параметры команды для данного устройства";
    case 204: return "Не выполнена синхронизация устройств";
    case 205: return "Ошибка сервера";
    case 206: return "Не найден (товар или скидка)";
    case 253: return "Неверная длина параметра";
    case 254: return "Неверная длина ответа";
    case 255: return "Тайм-аут";
    default: return "Неизвестная ошибка";
    }
}

/*
 * Exchanges checksummed frames with a register on a serial port, in both directions: the register
 * sends requests that are answered here, and commands sent from here wait for its reply. OnReceive
 * assembles frames and HandleFrame sorts them: a poll reply frees the line, a request goes to the
 * lookup and event hooks, and anything else becomes the reply a waiting command gets. OnTimeout
 * drives the idle side by identifying the register first and then polling it. Both sides share
 * m_lineFree and m_answerSet under m_lock, with m_changed waking the command; m_answerSet is true
 * whenever no command is waiting.
 */
#include "server/registers/kasbi/kasbi.h"

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout(kKasbiEventTimeout, 100ms); }
// How long a command waits for the register to free the line.
std::chrono::milliseconds LineWait() { return Timeout(kKasbiLineTimeout, 1000ms); }

// A code field of decimal digits (at most 13 are read); 0 when it holds none.
uint64_t CodeField(std::string_view data, size_t pos, size_t width) {
    // The length test comes first because substr throws when pos lies beyond the data. A field
    // that the data does not hold in full gives 0, the same as one without digits.
    uint64_t v = 0;
    if (data.size() < pos + width || !devkit::ParseDigits(data.substr(pos, std::min<size_t>(width, 13)), v)) return 0;
    return v;
}

// Day, month, two-digit year, hour and minute in packed decimal.
SysTime BcdDateTime(std::string_view data, size_t pos) {
    // Five bytes from pos: 31 12 24 18 05 in hex give 31.12.2024 18:05. The century is fixed at
    // 2000.
    SysTime t;
    t.day = CKasbi::FromBcd(Byte(data, pos));
    t.month = CKasbi::FromBcd(Byte(data, pos + 1));
    t.year = uint16_t(2000 + CKasbi::FromBcd(Byte(data, pos + 2)));
    t.hour = CKasbi::FromBcd(Byte(data, pos + 3));
    t.minute = CKasbi::FromBcd(Byte(data, pos + 4));
    return t;
}

// A 40-bit value: the low 32 bits and the high byte as the hooks take them.
uint64_t Read40(std::string_view data, size_t pos) { return devkit::ReadBigEndian(data, pos, 5); }

// Gives exactly width bytes, cutting longer text and filling shorter, because the answers built
// from it have fixed-width fields.
std::string Padded(std::string_view text, size_t width, char pad) {
    std::string s(text.substr(0, std::min(text.size(), width)));
    s.resize(width, pad);
    return s;
}

}  // namespace

std::chrono::milliseconds CKasbi::AnswerTimeout() { return Timeout(kKasbiAnswerTimeout, 1000ms); }

uint32_t CKasbi::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

// The high half of the byte holds the tens and the low half the units: 0x59 gives 5 * 10 + 9 = 59.
uint16_t CKasbi::FromBcd(uint8_t b) { return uint16_t((b >> 4) * 10 + (b & 0x0F)); }

// The last two decimal digits of the net number become the two hex digits of the byte, so 27 gives
// 7 + 2 * 16 = 0x27. Hundreds are dropped: 127 gives 0x27 too.
uint8_t CKasbi::StartByte(uint8_t netNumber) { return uint8_t(netNumber % 10 + (netNumber / 10 % 10) * 16); }

CKasbi::CKasbi(CSerial& port, uint8_t netNumber, bool online)
    : start(StartByte(netNumber)), polling(online), m_port(port) {}

std::string CKasbi::ToWire(std::string_view text) const { return oem ? devkit::ToOem(text) : std::string(text); }
std::string CKasbi::FromWire(std::string_view text) const { return oem ? devkit::FromOem(text) : std::string(text); }

// Takes the conversation's own lock. OnTimeout calls this while holding m_lock, so the order is
// m_lock first; taking m_lock with the conversation locked could deadlock.
std::string CKasbi::RegisterNumber() { return Talk().Lock()->registerNumber; }

void CKasbi::SetNumber(std::string number) { Talk().Lock()->registerNumber = std::move(number); }

void CKasbi::ForgetRegisterNumber() {
    std::lock_guard lock(m_lock);
    Forget();
}

// Takes no lock itself, since OnTimeout calls it with m_lock already held; other callers go
// through ForgetRegisterNumber.
void CKasbi::Forget() { TalkHold().Forget(); }

// A frame is the start byte, the data length, the code, the data and a checksum over everything
// before it, so it is four bytes longer than its data. Oversized data is refused before anything
// is written.
bool CKasbi::SendFrame(uint8_t code, std::string_view data) {
    if (data.size() > kMaxData) return false;
    std::string frame;
    frame.push_back(char(start));
    frame.push_back(char(data.size()));
    frame.push_back(char(code));
    frame.append(data);
    frame.push_back(char(devkit::InvertedSum8(frame)));
    return m_port.Write(frame.data(), frame.size());
}

// ---- receiving ----------------------------------------------------------------------------------

void CKasbi::OnReceive(const char* bytes, size_t length) {
    {
        // The lock is confined to this block because HandleFrame takes m_lock again below. Until
        // the register is heard, incoming bytes do not reset the silence count, so OnTimeout still
        // gets to ask who it is.
        std::lock_guard lock(m_lock);
        if (TalkHold().Heard()) m_silence = 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(bytes[i]);
        // Between frames, bytes are skipped until one equals the start byte. An unfinished frame
        // stays in m_rx and goes on with the next call.
        if (m_rx.empty() && b != start) continue;
        m_rx.push_back(char(b));
        // The length byte is checked as soon as it arrives, so a wrong one does not keep the
        // reader waiting for data. Giving up drops the rest of this delivery as well.
        if (m_rx.size() > kMaxData || (m_rx.size() >= 2 && Byte(m_rx, 1) > kMaxData)) {
            m_rx.clear();
            return;
        }
        // The length byte counts only the data: with 2 there, the frame is complete at 6 bytes.
        if (m_rx.size() < 2 || m_rx.size() < size_t(Byte(m_rx, 1)) + 4) continue;
        const std::string_view body(m_rx.data(), m_rx.size() - 1);
        if (devkit::InvertedSum8(body) != Byte(m_rx, m_rx.size() - 1)) {
            m_rx.clear();
            return;
        }
        HandleFrame();
        m_rx.clear();
    }
}

void CKasbi::HandleFrame() {
    TalkHold().Spoke();
    const uint8_t code = Byte(m_rx, 2);
    // A view into m_rx, which therefore must stay unchanged until HandleFrame returns.
    const std::string_view data = std::string_view(m_rx).substr(3, Byte(m_rx, 1));
    std::unique_lock lock(m_lock);
    if (code == kKasbiIdentify && data.size() == kNumberWidth) {
        // Every number the register gives says who it is: the conversation goes on only with the
        // register it belongs to.
        // A number that starts with a zero byte is none: the register is served without a past.
        // Padding is no part of it, zeros are none.
        const std::string number = NormalIdentity(devkit::FieldText(data));
        // Released so that OnRegisterHeard can call methods that take m_lock, such as
        // ForgetRegisterNumber. The next check must precede Answered and SetNumber, which change
        // the state it reads.
        lock.unlock();
        // Its answer to being asked again: the register this device went on serving without one.
        const bool askedAgain = TalkHold().Heard() && RegisterNumber().empty();
        TalkHold().Answered(number);
        SetNumber(number);
        OnRegisterHeard(number, askedAgain);
        lock.lock();
    }
    // A poll reply only frees the line and is not stored, so it cannot pass for the answer to a
    // waiting command.
    if (code == kKasbiPoll) {
        m_lineFree = true;
        m_changed.notify_all();
        return;
    }
    // The hooks run without m_lock, so a slow lookup does not block threads that need the lock.
    lock.unlock();
    const bool taken = HandleRequest(code, data);
    lock.lock();
    if (taken) {
        m_lineFree = true;
    } else if (!m_answerSet) {
        // Reached only while a command waits. A late or unasked frame finds m_answerSet true and
        // is dropped. An identify frame arrives here too, after its number was recorded above.
        m_answerCode = code;
        m_answer.assign(data);
        m_answerSet = true;
    }
    m_changed.notify_all();
}

// Returns true when the code is a request of the register, even if its size is wrong: such a
// request gets no answer, but it must not be taken for a command's reply.
bool CKasbi::HandleRequest(uint8_t code, std::string_view d) {
    switch (code) {
    case kKasbiGoods:
    case kKasbiGoods2: {
        if (d.size() != 17) return true;
        uint64_t goods = CodeField(d, 0, 13);
        uint32_t quantity = uint32_t(devkit::ReadBigEndian(d, 13, 4));
        uint8_t department = 0;
        uint32_t price = 0;
        std::string name;
        const uint8_t r = LookupGoods(goods, quantity, department, price, name);
        if (r != kKasbiFound) {
            {
                // The failed lookup also clears the code of the previous one, so the next sale
                // line cannot inherit it.
                auto talk = Talk().Lock();
                talk->goodsCode = 0;
                talk->lineDue = false;
            }
            Answer(code, std::string(1, char(r)));
            return true;
        }
        std::string a;
        devkit::PutBigEndian(a, price, 4);
        a += ToWire(Padded(name, kNameWidth, ' '));
        a.push_back(char(department));
        devkit::PutBigEndian(a, quantity, 4);
        {
            // Recorded before the answer goes out, so the state is in place when the register
            // reports the sale. The block ends first, so the conversation is not locked while
            // answering.
            auto talk = Talk().Lock();
            talk->goodsCode = goods;
            talk->lineDue = true;
        }
        Answer(code, a);
        return true;
    }
    case kKasbiSale: {
        if (d.size() != 48) return true;
        // Acknowledged before the hook runs, so the register does not wait for OnSale and its
        // outcome cannot alter the reply.
        Answer(code, std::string(1, '\0'));
        KasbiSale s;
        s.kind = Byte(d, 0);
        s.byte1 = Byte(d, 1);
        s.quantity = uint32_t(devkit::ReadBigEndian(d, 2, 4));
        s.price = uint32_t(devkit::ReadBigEndian(d, 6, 4));
        s.number = uint16_t(devkit::ReadBigEndian(d, 10, 2));
        s.byte12 = Byte(d, 12);
        s.sum = uint32_t(devkit::ReadBigEndian(d, 13, 4));
        s.code = CodeField(d, 18, 13);
        s.position = Byte(d, 31);
        s.name = FromWire(devkit::FieldText(d.substr(32, 16)));
        // A line whose code is not the one looked up last carries the looked-up code, once.
        {
            auto talk = Talk().Lock();
            // Example: after a lookup of 500, a line with code 7 is reported as 500 and the stored
            // code becomes 0. A line with code 500 keeps its code and leaves the stored one for
            // further lines.
            if (s.code != talk->goodsCode) {
                s.code = talk->goodsCode;
                talk->goodsCode = 0;
            }
            talk->lineDue = false;
        }
        OnSale(s);
        return true;
    }
    case kKasbiShiftReport: {
        if (d.size() != 27) return true;
        Answer(code, std::string(1, '\0'));
        KasbiShiftReport r;
        r.byte0 = Byte(d, 0);
        r.number = uint16_t(devkit::ReadBigEndian(d, 1, 2));
        r.when = BcdDateTime(d, 5);
        r.byte10 = Byte(d, 10);
        r.byte11 = Byte(d, 11);
        r.amount40 = Read40(d, 12);
        r.amount32 = uint32_t(devkit::ReadBigEndian(d, 18, 4));
        OnShiftReport(r);
        return true;
    }
    case kKasbiMessage28:
    case kKasbiMessage32: {
        if (d.size() != 12) return true;
        Answer(code, std::string(1, '\0'));
        const SysTime when = BcdDateTime(d, 2);
        if (code == kKasbiMessage28)
            OnMessage28(when, Read40(d, 7));
        else
            OnMessage32(when, Read40(d, 7));
        return true;
    }
    case kKasbiClientNumber:
    case kKasbiClientNumber2:
    case kKasbiClientText:
    case kKasbiClientText2: {
        const bool numeric = code == kKasbiClientNumber || code == kKasbiClientNumber2;
        if (numeric && d.size() != 17) return true;
        KasbiClientAnswer out;
        uint8_t r = kKasbiRefused;
        // A text request too short to hold the four-byte amount skips the lookup and is answered
        // as refused.
        if (d.size() >= 4) {
            const uint32_t amount = uint32_t(devkit::ReadBigEndian(d, 0, 4));
            if (numeric) {
                r = LookupClient(CodeField(d, 4, 13), amount, nullptr, out);
            } else {
                const std::string track = FromWire(devkit::FieldText(d.substr(4)));
                r = LookupClient(0, amount, &track, out);
            }
        }
        switch (r) {
        case kKasbiFound: {
            // The first byte of a positive answer depends on which request of the pair was sent: 1
            // for the plain code, 0 for its second variant.
            std::string a(1, char(code == kKasbiClientNumber || code == kKasbiClientText ? 1 : 0));
            devkit::PutBigEndian(a, out.value, 2);
            for (const std::string& line : out.lines) a += ToWire(Padded(line, kClientLine, '\0'));
            Answer(code, a);
            break;
        }
        case kKasbiRefused: Answer(code, std::string(1, '\x01')); break;
        case kKasbiNotFound: Answer(code, "\x04" + ToWire(Padded("Клиент не найден", kNameWidth, ' '))); break;
        case kKasbiNoCredit: Answer(code, "\x04" + ToWire(Padded("   Нет кредита  ", kNameWidth, ' '))); break;
        // Any other lookup result sends no answer at all.
        default: break;
        }
        return true;
    }
    default: return false;
    }
}

// ---- silence ------------------------------------------------------------------------------------

void CKasbi::OnTimeout() {
    if (!polling) return;
    std::lock_guard lock(m_lock);
    if (++m_silence > kForgetAfter) {
        Forget();
        m_silence = 11;
    }
    // A device identifies the register before it polls, whatever the line's conversation knows:
    // the register may have been replaced.
    if (!TalkHold().Heard()) {
        if (m_silence > kIdentifyEvery) {
            m_silence = 0;
            SendFrame(kKasbiIdentify, {});
        }
        return;
    }
    // One that gave no number is served, and asked again as often, between polls.
    if (RegisterNumber().empty() && m_lineFree && m_answerSet && ++m_sinceAsked > kIdentifyEvery) {
        m_sinceAsked = 0;
        SendFrame(kKasbiIdentify, {});
        return;
    }
    // The last poll went unanswered for a whole timeout. The line is given up as free and a
    // waiting command is woken; polling resumes at the next timeout, so a command gets its turn in
    // between.
    if (!m_lineFree) {
        m_lineFree = true;
        m_changed.notify_all();
        return;
    }
    // A command is waiting for its reply, and a poll now would cut into that exchange.
    if (!m_answerSet) return;
    m_lineFree = false;
    SendFrame(kKasbiPoll, {});
}

// ---- commands -----------------------------------------------------------------------------------

int CKasbi::SendCommand(uint8_t code, std::string_view data, std::chrono::milliseconds limit, std::string& answer) {
    return m_answers.Keep(Ask(code, data, limit, answer), {kKasbiNoAnswer});
}

int CKasbi::Ask(uint8_t code, std::string_view data, std::chrono::milliseconds limit, std::string& answer) {
    // Held for the whole exchange, since there is only one answer slot. Both waits release m_lock,
    // which lets the receiving side deliver the frame.
    std::lock_guard one(m_commandLock);
    answer.clear();
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, LineWait(), [&] { return m_lineFree && m_answerSet; })) return kKasbiNoAnswer;
    m_answerSet = false;
    m_answer.clear();
    m_answerCode = 0;
    if (!SendFrame(code, data) || !m_changed.wait_for(lock, limit, [&] { return m_answerSet; })) {
        // Closes the slot again: otherwise polling would stay stopped, later commands would time
        // out, and a late reply would be stored.
        m_answer.clear();
        m_answerSet = true;
        m_changed.notify_all();
        return kKasbiNoAnswer;
    }
    if (m_answerCode != code) return kKasbiOtherAnswer;
    answer = m_answer;
    return kKasbiOk;
}

int CKasbi::GetRegisterNumber(std::string& number) {
    std::string a;
    const int r = SendCommand(kKasbiIdentify, {}, AnswerTimeout(), a);
    if (r != kKasbiOk) return r;
    if (a.size() != kNumberWidth) return kKasbiBadLength;
    // HandleFrame has already put the normalised number of this same frame into the conversation;
    // the caller gets the field text as sent.
    number = devkit::FieldText(a);
    return kKasbiOk;
}

int CKasbi::GetDateTime(SysTime& when) {
    std::string a;
    const int r = SendCommand(kKasbiFirstSaleDate, {}, AnswerTimeout(), a);
    if (r != kKasbiOk) return r;
    if (a.size() != 6) return kKasbiBadLength;
    when = BcdDateTime(a, 0);
    // The sixth byte follows the five of date and time and is stored one higher, so 0 becomes 1.
    when.dayOfWeek = uint16_t(Byte(a, 5) + 1);
    return kKasbiOk;
}

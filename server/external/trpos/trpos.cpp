/*
 * Builds the request messages, carries one exchange over a TCP client socket and decodes the
 * tagged answer. Exchange connects, sends and sleeps on a condition variable, while OnReceive
 * gathers the bytes and OnClose reports a hang-up. ParseTRPosAnswer then fills a TRPosAnswer,
 * which the caller judges with TRPosAnswerFits and CheckTRPosAnswer. The receive state is shared
 * under m_lock, and bytes count only while m_waiting is set, so it must be set before the request
 * is sent.
 */
#include "server/external/trpos/trpos.h"

#include <chrono>
#include <cstdlib>

#include "common/format.h"
#include "common/logger.h"
#include "common/shutdown.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

namespace {

// The length rule of one answer tag: exactly `exact` bytes, or up to `most` (0: any length).
struct TagRule {
    uint16_t tag;
    size_t exact;
    size_t most;
};

// Where exact is 0 the last number is the limit: 0x81 must have 3 bytes, 0x50 may have 0 to 32.
constexpr TagRule kRules[] = {
    {0x50, 0, 32}, {0x81, 3, 0},  {0x83, 10, 0}, {0x84, 12, 0}, {0x89, 0, 19}, {0x8A, 4, 0},  {0x8B, 6, 0},
    {0x8C, 6, 0},  {0x8D, 4, 0},  {0x8E, 4, 0},  {0x8F, 0, 8},  {0x90, 0, 15}, {0x91, 6, 0},  {0x92, 3, 0},
    {0x93, 2, 0},  {0x94, 1, 0},  {0x95, 10, 0}, {0x98, 12, 0}, {0x99, 6, 0},  {0x9B, 2, 0},  {0x9D, 0, 8},
    {0xA0, 0, 40}, {0xA1, 1, 0},  {0xA2, 12, 0}, {0x9F06, 0, 16}, {0x9F26, 16, 0},
};

// The parser leans on these lengths: the four bytes of a date or time make its substr calls valid,
// and the one byte of the approval makes v[0] exist.
bool LengthFits(uint16_t tag, size_t length) {
    if (tag == kTagAnswerTerminal) return length == 1 || length == 2;
    if (tag == kTagSlip) return true;
    for (const TagRule& r : kRules)
        if (r.tag == tag) return r.exact ? length == r.exact : length <= r.most;
    return true;   // a tag the server does not read
}

// Reading stops at the first character that is no digit, without an error: "12x" gives 12 and "ab"
// gives 0.
uint64_t Digits(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

struct CodeText {
    const char* code;
    const char* text;
};

constexpr CodeText kCodes[] = {
    {"00", "Успешное завершение"}, {"Y1", "Успешное завершение"}, {"Y3", "Успешное завершение"},
    {"01", "Отказано"}, {"CE", "Ошибка связи"}, {"LC", "Потеря связи"}, {"TO", "Нет ответа"},
    {"ND", "Ошибка доставки"}, {"NA", "Нет связи"}, {"NX", "Операция отменена"}, {"IM", "Ошибка MAC"},
    {"IR", "Ошибка в ответе"}, {"BH", "Ошибка профиля"}, {"UN", "Ошибочная транзакция"},
    {"Z1", "Отклонено картой"}, {"Z3", "Отклонено картой"}, {"B0", "Ошибка карты"},
    {"B1", "Карта не разрешена к использованию"}, {"B2", "Нет поддерживаемых приложений"},
    {"B3", "Транзакция заблокирована"}, {"B4", "Неверный номер чека"}, {"B5", "Неизвестная ошибка"},
    {"B6", "Таймаут"}, {"B7", "Fallback"}, {"B8", "Требуется сверка итогов"}, {"FE", "Ошибка формата"},
    {"RT", "Ошибка маршрутизации"}, {"IO", "Ошибка открытия порта"}, {"UC", "Прервано кассиром"},
    {"TT", "Истек таймаут ожидания ответа от терминала"},
};

// Codes are compared whole and with their case; an answer without a code tag has an empty code and
// gets the unknown text too.
const char* CodeTextOf(const std::string& code) {
    for (const CodeText& c : kCodes)
        if (code == c.code) return c.text;
    return kTRPosUnknownAnswer;
}

// Writes only the one-byte length form. A value of 129 bytes would put 0x81 there, which the
// format reads as "one more length byte follows".
void PutItem(std::string& out, uint8_t tag, const std::string& value) {
    out.push_back(char(tag));
    out.push_back(char(value.size()));   // every request value is shorter than 128
    out += value;
}

}  // namespace

// A sale on terminal 7 with ERN 42 and 15000 minor units has items of 5 + 4 + 12 + 14 = 35 bytes,
// so the message starts with 00 23 and is 37 bytes long.
std::string BuildTRPosRequest(const std::string& command, unsigned terminal, uint64_t ern, unsigned flag,
                              uint64_t amount, int& error) {
    error = kTRPosOk;
    if (command.size() != 3) {
        error = kTRPosBadLength;
        return "";
    }
    // These limits keep the fixed widths below true: terminal 100 would make three digits in a
    // two-digit field.
    if (terminal > kTRPosMaxTerminal || ern > kTRPosMaxErn || flag > kTRPosMaxFlag || amount > kTRPosMaxAmount) {
        error = kTRPosBadValue;
        return "";
    }
    std::string items;
    PutItem(items, kTagCommand, command);
    PutItem(items, kTagTerminal, Format("%02u", terminal));
    PutItem(items, kTagErn, Format("%010llu", (unsigned long long)ern));
    if (flag != 0) PutItem(items, kTagFlag, std::string(1, char(flag)));
    if (amount != 0) PutItem(items, kTagAmount, Format("%012llu", (unsigned long long)amount));
    std::string message;
    devkit::PutBigEndian(message, items.size(), 2);
    return message + items;
}

// Fills the answer item by item, so after an error the items before it are already in place and
// the result must be looked at first. An empty body gives kTRPosOk and an answer that
// CheckTRPosAnswer does not approve.
int ParseTRPosAnswer(const std::string& body, unsigned terminal, TRPosAnswer& a) {
    size_t at = 0;
    auto byte = [&](size_t i) { return uint8_t(body[i]); };
    while (at < body.size()) {
        uint16_t tag = byte(at++);
        // 0x9F has all five low bits set, so 9F 06 becomes tag 0x9F06; 0x9B does not and stands
        // alone.
        if ((tag & 0x1F) == 0x1F) {
            if (at >= body.size()) return kTRPosBadTagLength;
            tag = uint16_t(tag << 8 | byte(at++));
        }
        if (at >= body.size()) return kTRPosBadTagLength;
        size_t length = byte(at++);
        if (length == 0x81) {
            if (at + 1 > body.size()) return kTRPosBadTagLength;
            length = byte(at++);
        } else if (length == 0x82) {
            // For example, 82 01 2C is a length of 300.
            if (at + 2 > body.size()) return kTRPosBadTagLength;
            length = size_t(devkit::ReadBigEndian(body, at, 2));
            at += 2;
        } else if (length >= 0x80) {
            return kTRPosBadTagLength;
        }
        // at never exceeds the body's size here, so the subtraction cannot wrap; adding length to
        // at is not needed for the test.
        if (length > body.size() - at || !LengthFits(tag, length)) return kTRPosBadTagLength;
        const std::string v = body.substr(at, length);
        at += length;
        switch (tag) {
        case kTagCommandEcho: a.command = v; break;
        case kTagAnswerTerminal:
            // One byte is the number itself, two bytes are its digits: 0x07 and "07" both give 7.
            a.terminal = length == 1 ? uint8_t(v[0]) : unsigned(Digits(v));
            a.hasTerminal = true;
            if (a.terminal != terminal) return kTRPosWrongTerminal;
            break;
        case kTagAnswerErn:
            a.ern = Digits(v);
            a.hasErn = true;
            break;
        case kTagAnswerAmount:
            a.amount = Digits(v);
            a.hasAmount = true;
            break;
        case kTagDayMonth:
            a.day = int(Digits(v.substr(0, 2)));
            a.month = int(Digits(v.substr(2, 2)));
            a.hasDate = true;
            break;
        case kTagHourMinute:
            a.hour = int(Digits(v.substr(0, 2)));
            a.minute = int(Digits(v.substr(2, 2)));
            a.hasTime = true;
            break;
        case kTagAnswerCode: a.code = v; break;
        case kTagSlip:
            a.slip = v;
            a.hasSlip = true;
            break;
        case kTagMessage: a.message = v; break;
        case kTagApproval: a.approval = v[0]; break;
        default: break;
        }
    }
    return kTRPosOk;
}

bool TRPosAnswerFits(const TRPosAnswer& a, uint64_t ern, uint64_t amount) {
    return (!a.hasErn || a.ern == ern) && (amount == 0 || !a.hasAmount || a.amount == amount);
}

// The terminal's own message comes before the table's text. The approval flag outranks the code:
// 'Y' with "TT" approves, and CSTRPos::Payment then asks no journal.
bool CheckTRPosAnswer(const TRPosAnswer& a, bool& timedOut, std::string& text) {
    timedOut = a.code == "TT";
    text = (a.message.empty() ? std::string(CodeTextOf(a.code)) : a.message).substr(0, 199);
    if (a.approval == 'Y') return true;
    if (a.approval == 'N') return false;
    return a.code == "00" || a.code == "Y1" || a.code == "Y3";
}

CTRPos::CTRPos(uint8_t terminalNumber, int timeout) : terminal(terminalNumber), timeoutSeconds(timeout) {}

// Not left to the base class: its destructor runs when m_lock and the buffers that OnReceive and
// OnClose use are already destroyed.
CTRPos::~CTRPos() { Destroy(); }

int CTRPos::Exchange(const std::string& request, TRPosAnswer& answer) {
    answer = TRPosAnswer{};
    // Cleared before the connection is tried, so a failed one leaves RequestSent false.
    m_sent = false;
    if (state != kConnected && !Connect()) {
        Disconnect();
        return kTRPosLinkError;
    }
    {
        std::lock_guard lock(m_lock);
        // Set before Send, because the answer may arrive at once and OnReceive drops whatever
        // comes while nobody waits.
        m_waiting = true;
        m_complete = m_closed = m_haveLength = false;
        m_head.clear();
        m_body.clear();
        m_expected = 0;
    }
    int result = kTRPosOk;
    // Set before the result of Send is known: a failed Send may still have put a part on the line.
    m_sent = true;
    if (!Send(request.data(), request.size())) {
        result = kTRPosLinkError;
    } else {
        // With timeoutSeconds of 60 and the 10000 ms given here the wait lasts 70 seconds.
        const auto limit = std::chrono::milliseconds(int64_t(timeoutSeconds) * 1000) +
                           Timeout("trpos.answer_margin", std::chrono::milliseconds(10000));
        // The process's stop cuts the wait as the terminal's own time-out would.
        CStopWake wake([this] {
            { std::lock_guard lock(m_lock); }
            // Taking and leaving m_lock first closes the gap between the waiter's check and its
            // sleep, where a notification would be lost.
            m_done.notify_all();
        });
        std::unique_lock lock(m_lock);
        if (!WaitCutByStop(m_done, lock, std::chrono::steady_clock::now() + limit, StopCut::Exchange,
                           [&] { return m_complete || m_closed; }))
            result = kTRPosTimeout;
        else if (!m_complete)
            result = kTRPosLinkError;   // the terminal hung up before its answer was whole
        else
            result = ParseTRPosAnswer(m_body, terminal, answer);
        m_waiting = false;
    }
    {
        // Reached after a failed Send too. With m_waiting off, late bytes are dropped and the
        // close that follows is not taken for a hang-up.
        std::lock_guard lock(m_lock);
        m_waiting = false;
        m_body.clear();
    }
    // Called with m_lock free, because OnClose takes it.
    Disconnect();
    return result;
}

// TCP may cut the message anywhere, even between the two length bytes, so the length is gathered
// in m_head across calls. A length of 0 completes at once with an empty body.
void CTRPos::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    if (!m_waiting || m_complete) return;
    size_t i = 0;
    while (!m_haveLength && i < length) {
        m_head.push_back(data[i++]);
        if (m_head.size() == 2) {
            m_expected = size_t(devkit::ReadBigEndian(m_head, 0, 2));
            m_haveLength = true;
        }
    }
    if (!m_haveLength) return;
    // Only the missing bytes are taken: with 35 expected and 30 held, 5 of 10 new ones are kept
    // and the rest dropped.
    m_body.append(data + i, std::min(length - i, m_expected - m_body.size()));
    if (m_body.size() >= m_expected) {
        m_complete = true;
        m_done.notify_all();
    }
}

void CTRPos::OnClose(int index) {
    // Only the end of the live connection counts, not a late notice of an earlier one.
    const bool wasConnected = state == kConnected;
    CClientSocket::OnClose(index);
    std::lock_guard lock(m_lock);
    if (index == 0 && wasConnected && state == kDisconnected && m_waiting && !m_complete) {
        m_closed = true;
        m_done.notify_all();
    }
}

void CTRPos::OnError(const char* text) { LogPrint("[ПТ \"TR-POS32\"] %s", text); }

/*
 * Speaks the Orion register's protocol in one of two modes, fixed at construction. On-Line, the
 * port thread gathers bytes into a message, checks it, passes it to the hook of its letter and
 * writes the hook's result back; when the line falls silent it polls. Off-Line, Request writes a
 * command and sleeps until ReceiveAnswer, on the port thread, has put a whole answer into m_rx.
 * Both modes keep their input in m_rx under m_lock. That lock stays held while a hook runs, so a
 * hook must not call Request, which takes it again.
 */
#include "server/registers/orion/orion.h"

#include <ctime>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout("orion.event", 300ms); }
std::chrono::milliseconds AnswerLimit() { return Timeout("orion.answer", 1000ms); }
// While a message is partly in, this many silences pass before the poll gives it up.
constexpr int kPatience = 10;

int32_t Int32(std::string_view m, size_t at) { return int32_t(uint32_t(devkit::ReadLittleEndian(m, at, 4))); }

std::string Le32(int32_t v) {
    std::string s;
    devkit::PutLittleEndian(s, uint32_t(v), 4);
    return s;
}

std::string Text(std::string_view m, size_t at, size_t width) {
    std::string s(m.substr(at, width));
    // Without a NUL, find gives npos and the minimum leaves the text whole. Trailing spaces go
    // next, so "12" followed by spaces reads as "12".
    s.resize(std::min(s.size(), s.find('\0')));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

// Lengths run from the start byte to the second sum byte: 'T' is 7, made of start, letter, two
// bytes, end and sum. DispatchMessage reads at fixed offsets and relies on these lengths.
size_t OrionMessageLength(uint8_t letter) {
    switch (letter) {
    case 'A': case 'B': return 26;
    case 'D': return 21;
    case 'F': case 'G': return 17;
    case 'K': case 'L': case 'M': case 'N': return 12;
    case 'O': case 'P': case 'T': return 7;
    case 'R': return 28;
    case 'V': case 'W': case 'Z': return 11;
    case 'X': return 35;
    default: return 0;
    }
}

std::string OrionSum16(std::string_view bytes) {
    uint16_t sum = 0;
    // The cast matters where char is signed: byte E0 must add 224, not take away 32.
    for (char c : bytes) sum = uint16_t(sum + uint8_t(c));
    return std::string{char(sum & 0xFF), char(sum >> 8)};
}

C1C::C1C(CSerial& port, uint32_t netNumber, bool online) : netNumber(netNumber), online(online), port(port) {}

uint32_t C1C::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

std::string C1C::Address() const {
    std::string s;
    devkit::PutLittleEndian(s, netNumber, 4);
    return s;
}

void C1C::SendMessage(std::string_view answer) {
    std::string f{char(kOrionAnswerStart), char(kOrionStation)};
    f += Address();
    f += answer;
    f.push_back(char(kOrionEnd));
    // The sum covers everything from the start byte to the end byte, as does the check in
    // ReceiveMessages.
    f += OrionSum16(f);
    port.Write(f.data(), f.size());
}

void C1C::OnReceive(const char* data, size_t length) {
    std::lock_guard lock(m_lock);
    if (online)
        ReceiveMessages(data, length);
    else
        ReceiveAnswer(data, length);
}

void C1C::ReceiveAnswer(const char* data, size_t length) {
    // Nobody waits: an answer that came after its time-out is not kept for the next command.
    if (m_answerIn) return;
    size_t i = 0;
    if (m_rx.empty()) {
        while (i < length && uint8_t(data[i]) != kOrionAnswer) ++i;
        if (i == length) return;
    }
    // An answer too long for the buffer is dropped without a signal, so Request runs into its
    // time-out.
    if (m_rx.size() + (length - i) > kOrionMaxBuffer) {
        m_rx.clear();
        return;
    }
    m_rx.append(data + i, length - i);
    // The second byte, L, counts what follows it, so a frame is whole at L + 2 bytes.
    if (m_rx.size() < 2 || m_rx.size() < size_t(Byte(m_rx, 1)) + 2) return;
    // The least L is 3: letter, result and check. The frame is then 5 bytes, with the sum over
    // bytes 2-3 and the check in byte 4.
    const size_t l = Byte(m_rx, 1);
    // The check is the last of the L bytes: the sum of those before it.
    const bool good = l >= 3 && devkit::Sum8(std::string_view(m_rx).substr(2, l - 1)) == Byte(m_rx, l + 1);
    m_rx.resize(l + 2);
    if (!good) {
        m_rx.clear();
        m_answerBad = true;
    }
    // A bad answer is signalled as well, so Request fails at once instead of waiting out its
    // limit.
    m_answerIn = true;
    m_answered.notify_all();
}

void C1C::ReceiveMessages(const char* data, size_t length) {
    m_idle = 0;
    // Going byte by byte lets one read finish a message begun earlier and hold several more. An
    // unknown letter or a failed check drops the rest of the read.
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = uint8_t(data[i]);
        if (m_rx.empty() && b != kOrionMessage) continue;
        m_rx.push_back(char(b));
        if (m_rx.size() > kOrionMaxBuffer) {
            m_rx.clear();
            return;
        }
        if (m_rx.size() < 2) continue;
        const size_t need = OrionMessageLength(Byte(m_rx, 1));
        if (need == 0) {
            m_rx.clear();
            return;
        }
        if (m_rx.size() < need) continue;
        // The copy outlives the dispatch, which only views it, and leaves m_rx empty for the next
        // message.
        const std::string m = m_rx;
        m_rx.clear();
        if (Byte(m, need - 3) != kOrionEnd || OrionSum16(std::string_view(m).substr(0, need - 2)) != m.substr(need - 2))
            return;
        DispatchMessage(m);
    }
}

void C1C::DispatchMessage(std::string_view m) {
    const uint8_t letter = Byte(m, 1);
    // The answer opens with the message's letter in lower case, 'A' giving 'a'.
    const uint8_t reply = uint8_t(letter + ('a' - 'A'));
    std::string a(1, char(reply));
    switch (letter) {
    case 'A':
    case 'B': {
        // Quantities come in thousandths: 1500 is 1.5, which 'B' turns into -1.5.
        double q = double(Int32(m, 19)) / 1000;
        if (letter == 'B') q = -q;
        OrionGoods g;
        const int r = FindPlu(Text(m, 5, 14), g, &q, true);
        a.push_back(char(r));
        // Goods data follows only a result of 0; otherwise the answer is just the letter and the
        // code.
        if (r == 0) {
            a += devkit::FitText(devkit::ToOem(g.name), 40, '\0') + Le32(g.price) + std::string(1, char(g.department));
            a.append(2, '\0');
        }
        break;
    }
    case 'D': {
        OrionGoods g;
        const double none = 0;
        const int r = FindPlu(Text(m, 4, 14), g, &none, false);
        a.push_back(char(r));
        if (r == 0) {
            a += devkit::FitText(devkit::ToOem(g.name), 40, '\0') + Le32(g.price) + std::string(1, char(g.department));
            a.append(2, '\0');
            a += Le32(0);
        }
        break;
    }
    case 'F':
    case 'G': {
        // Unlike 'A' and 'B', the quantity goes to the hook as the raw integer, with 'G' only
        // changing its sign.
        int32_t q = Int32(m, 5);
        if (letter == 'G') q = -q;
        a.push_back(char(OnFreeSale(q, Int32(m, 9), Byte(m, 13))));
        break;
    }
    case 'K': case 'L': case 'M': case 'N': {
        int32_t v = Int32(m, 5);
        // Sign and flag vary separately: 'K' is negative and true, 'L' positive and true, 'M'
        // negative and false, 'N' positive and false.
        if (letter == 'K' || letter == 'M') v = -v;
        a.push_back(char(OnDiscount(Byte(m, 4) == '0', v, letter == 'K' || letter == 'L')));
        break;
    }
    case 'O':
    case 'P':
        a.push_back(char(OnCancel(letter == 'O')));
        break;
    case 'R': {
        int discount = 0;
        const int r = OnClientRequest(Byte(m, 4), Text(m, 5, 20), discount);
        a.push_back(char(r));
        // Low byte first: 500 (01F4 hex) goes out as F4 01.
        a.push_back(char(discount & 0xFF));
        a.push_back(char((discount >> 8) & 0xFF));
        break;
    }
    case 'T': {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        a.push_back(0);
        // Month first, then day and two-digit year (tm_year 124 gives 24). A zero byte ends this
        // text and the time after it.
        a += Format("%02u/%02u/%02u", unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned((t.tm_year + 1900) % 100));
        a.push_back(0);
        a += Format("%02u:%02u:%02u", unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec));
        a.push_back(0);
        break;
    }
    case 'V':
        a.push_back(char(OnReceiptClose(Int32(m, 4))));
        break;
    case 'W':
    case 'Z': {
        int32_t v = Int32(m, 4);
        if (letter == 'W') v = -v;
        a.push_back(char(OnCashInOut(v)));
        break;
    }
    case 'X':
        a.push_back(char(OnPayment(Byte(m, 4), Int32(m, 5), uint16_t(devkit::ReadLittleEndian(m, 9, 2)))));
        break;
    // Every letter with a length has a case above. One added to OrionMessageLength alone would end
    // here and get no answer.
    default:
        return;
    }
    SendMessage(a);
}

void C1C::OnTimeout() {
    if (!online) return;
    std::lock_guard lock(m_lock);
    // A half-received message holds the poll back for ten silences in a row; the eleventh drops it
    // and polls. Any received bytes start the count again.
    if (!m_rx.empty() && ++m_idle <= kPatience) return;
    m_rx.clear();
    m_idle = 0;
    SendMessage(std::string(1, char(kOrionPoll)));
}

int C1C::Request(std::string_view command, std::string* answer) {
    if (command.empty()) return kOrionFailed;
    std::lock_guard one(m_requestLock);
    std::unique_lock lock(m_lock);
    // Opens the gate in ReceiveAnswer. The lock is held from here until the wait releases it, so
    // even a quick answer cannot be handled before the waiting starts.
    m_answerIn = m_answerBad = false;
    m_rx.clear();
    // The length byte counts the 4-byte number, the command and the check, so a 1-byte command
    // gives 6. It is one byte wide, which limits a command to 250 bytes.
    std::string f{char(kOrionCommand), char(command.size() + 5)};
    f += Address();
    f += command;
    f.push_back(char(devkit::Sum8(std::string_view(f).substr(2))));
    port.Write(f.data(), f.size());
    if (!m_answered.wait_for(lock, AnswerLimit(), [&] { return m_answerIn; })) {
        // Shuts the gate again, so that a late answer is ignored.
        m_answerIn = true;
        m_rx.clear();
        return kOrionNoAnswer;
    }
    if (m_answerBad || m_rx.size() < 4) {
        m_rx.clear();
        return kOrionFailed;
    }
    const std::string got = m_rx;
    m_rx.clear();
    // Byte 2 must echo the command's letter; byte 3 is the register's result, returned as it came.
    if (Byte(got, 2) != Byte(command, 0)) return kOrionBadEcho;
    if (answer) *answer = got;
    return Byte(got, 3);
}

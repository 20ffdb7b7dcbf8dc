/*
 * Drives the serial conversation with a register, byte by byte. OnReceive feeds OnByte, which
 * handles single control bytes between frames and collects a frame from STX to ETX; OnFrame then
 * verifies it, acknowledges it and hands the message to a dispatcher by its first character. An
 * answer is framed, sent and kept so that a NAK can bring it again. The register's polls also pace
 * the question for its identity, whose outcome reaches OnIdentity whether the register tells it or
 * refuses.
 */
#include "server/registers/elektronika/elektronika.h"

#include <utility>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"

using namespace std::chrono_literals;

namespace {

std::chrono::milliseconds EventTimeout() { return Timeout("elektronika.event", 1000ms); }
constexpr int kMaxNaks = 9;
constexpr int kMaxTimeouts = 3;
const char* const kPendingText = ":000000000";
// A register that gave no identity is asked again at this pace of its polls.
constexpr int kPollsBetweenAsks = 10;
constexpr size_t kIdentityAt = 9, kIdentityWidth = 8;

// Each half of the sum is moved to 0x30..0x3F, so a check character can never be taken for a
// control byte: a sum of 0xAF gives ':' and '?'.
std::string CheckChars(std::string_view text) {
    const uint8_t sum = devkit::Sum8(text);
    return std::string{char((sum >> 4) + 0x30), char((sum & 0x0F) + 0x30)};
}

}  // namespace

// Fixed positions: department digit at 5, twelve characters of code from 6, sign at 18, quantity
// in thousandths from 19. Digits 0001500 give 1.5, or -1.5 when the sign is '8'. A code of zeros
// alone becomes empty.
std::optional<std::string> CE92PluDispatcher::Dispatch(std::string_view m) {
    refund = !m.empty() && m[0] == '3';
    department = m.size() > 5 ? uint8_t(m[5] - '0') : 0;
    code = m.size() > 6 ? std::string(m.substr(6, 12)) : std::string();
    code.erase(0, code.find_first_not_of('0'));
    uint64_t number = 0;
    if (m.size() > 19) devkit::ParseDigits(m.substr(19), number);
    quantity = double(number) / 1000;
    if (m.size() > 18 && m[18] == '8') quantity = -quantity;
    return BuildAnswer();
}

std::optional<std::string> CE92InfoDispatcher::Dispatch(std::string_view m) {
    // A field cut short names no register: two such would share one past. Padding is no part of
    // the number, a blank or zero one is none.
    std::string identity;
    if (m.size() >= kIdentityAt + kIdentityWidth) identity = NormalIdentity(m.substr(kIdentityAt, kIdentityWidth));
    owner->OnIdentity(identity);
    return std::nullopt;
}

CElektronika::CElektronika(CSerial& port, uint32_t netNumber)
    : port(port), identityRequest(std::string{0x05, 0x02} + Format("%04u", netNumber % 10000)),
      pluDispatcher(std::make_unique<CE92PluDispatcher>(this)),
      historyDispatcher(std::make_unique<CE92HistoryDispatcher>(this)),
      infoDispatcher(std::make_unique<CE92InfoDispatcher>(this)) {}

void CElektronika::OnIdentity(const std::string& number) {
    // Read before the calls below store the new answer, which would hide that the register had
    // been served without a number.
    const bool askedAgain = TalkHold().Heard() && FactoryNumber().empty();
    TalkHold().Answered(number);
    SetFactoryNumber(number);
    m_pollsSinceAsked = 0;
    OnRegisterHeard(number, askedAgain);
}

bool CElektronika::IdentityWanted() {
    if (!TalkHold().Heard()) return true;
    // Served without a past meanwhile; asked again now and then, not at every poll.
    return FactoryNumber().empty() && ++m_pollsSinceAsked >= kPollsBetweenAsks;
}

uint32_t CElektronika::EventTimeoutMs() { return uint32_t(EventTimeout().count()); }

std::string CElektronika::Frame(std::string_view text) {
    if (text.size() > kMaxText) text = text.substr(0, kMaxText);
    std::string f;
    // A leading 0x04 or 0x05 and the byte after it replace the STX and stay out of the check
    // characters, as in the identity request.
    if (text.size() >= 2 && (text[0] == 0x04 || text[0] == 0x05)) {
        f = std::string(text.substr(0, 2));
        text = text.substr(2);
    } else {
        f.push_back(char(kStx));
    }
    f += text;
    f += CheckChars(text);
    f.push_back(char(kEtx));
    return f;
}

void CElektronika::SendText(std::string_view text) {
    const std::string f = Frame(text);
    port.Write(f.data(), f.size());
}

void CElektronika::SendByte(uint8_t b) {
    const char c = char(b);
    port.Write(&c, 1);
}

void CElektronika::OnReceive(const char* data, size_t length) {
    m_timeouts = 0;
    for (size_t i = 0; i < length; ++i) OnByte(uint8_t(data[i]));
}

void CElektronika::OnTimeout() {
    // A half-received frame must go, or OnByte would take the next control bytes for its contents.
    m_rx.clear();
    m_lastAnswer.clear();
    // Any received byte resets the count, so it takes a fourth silent timeout in a row to forget
    // the register.
    if (++m_timeouts > kMaxTimeouts) {
        // A register that went away may come back as another one.
        TalkHold().Forget();
        m_timeouts = 0;
    }
    m_pending.clear();
    m_identityPending = false;
    SendByte(kPoll);
}

void CElektronika::OnByte(uint8_t b) {
    if (m_rx.empty()) {
        switch (b) {
        case kPoll:
            TalkHold().Spoke();
            if (IdentityWanted()) {
                SendText(identityRequest);
                // Held back until the register acknowledges the request; the ACK case sends it.
                m_pending = kPendingText;
                m_identityPending = true;
            } else {
                SendByte(kPoll);
            }
            return;
        case kAck:
            m_lastAnswer.clear();
            if (m_identityPending) SendText(m_pending);
            m_naks = 0;
            return;
        case kNak:
            if (++m_naks > kMaxNaks) {
                const bool identity = std::exchange(m_identityPending, false);
                m_lastAnswer.clear();
                m_pending.clear();
                m_naks = 0;
                // A register that refuses to tell its identity is served as one without it, and
                // asked again at the pace of its polls rather than at every one.
                if (identity) OnIdentity("");
            } else if (m_identityPending) {
                SendText(m_pending);
            } else if (!m_lastAnswer.empty()) {
                SendText(m_lastAnswer);
            }
            return;
        case kStx:
            m_rx.push_back(char(b));
            return;
        default:
            return;
        }
    }
    // A new STX abandons the unfinished frame. A full buffer is also cut back to a lone STX, and
    // what follows must pass the check characters as a frame of its own.
    if (b == kStx || m_rx.size() >= kMaxText) {
        m_rx.assign(1, char(kStx));
        return;
    }
    m_rx.push_back(char(b));
    // Four bytes are the smallest frame, with an empty message; OnFrame subtracts that many from
    // the size.
    if (b == kEtx && m_rx.size() >= 4) {
        OnFrame();
    }
}

void CElektronika::OnFrame() {
    const std::string frame = std::move(m_rx);
    // A moved-from string has no guaranteed content, and OnByte recognises control bytes only
    // while this buffer is empty.
    m_rx.clear();
    // STX, the message, two check characters, ETX.
    const std::string_view message = std::string_view(frame).substr(1, frame.size() - 4);
    if (frame.substr(frame.size() - 3, 2) != CheckChars(message)) {
        SendByte(kNak);
        return;
    }
    SendByte(kAck);
    TalkHold().Spoke();
    IElektronikaDispatcher* d = nullptr;
    switch (message.empty() ? 0 : message[0]) {
    case '1':
    case '3': d = pluDispatcher.get(); break;
    case '9':
        // The same message type serves two purposes: it is the identity only while a request is
        // open, otherwise history.
        if (m_identityPending) {
            m_identityPending = false;
            d = infoDispatcher.get();
        } else {
            d = historyDispatcher.get();
        }
        break;
    case '6':
    case '7':
    case '8':
    case ':':
    case ';':
    case '<': d = historyDispatcher.get(); break;
    default: break;
    }
    if (!d) {
        SendByte(kPoll);
        return;
    }
    const std::optional<std::string> answer = d->Dispatch(message);
    if (answer) {
        // Kept until the register's ACK, so that a NAK gets the same answer without dispatching
        // the message twice.
        m_lastAnswer = *answer;
        SendText(*answer);
    }
    SendByte(kPoll);
    m_naks = 0;
    m_identityPending = false;
}

/*
 * Runs the command exchange with the printer over a serial port, split between two threads. The
 * command thread puts a message in m_send, announces it with ENQ and waits on m_answered; the port
 * thread sends the frame when NAK arrives, takes the answer apart and wakes it. m_mutex guards the
 * buffers and the result between them. Execute needs its command sent beforehand and repeats it
 * while the printer cannot take it. The status methods copy answer bytes into the public state
 * fields.
 */
#include "server/peripherals/shtrihfr/shtrihfr.h"

#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "common/timeouts.h"
#include "server/devkit/codec.h"
#include "server/devkit/device_text.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/money.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kTextWidth = 40;

// Byte i of a message, 0 beyond its end (the answer buffer is zero-filled behind the message).
uint8_t At(const std::string& m, size_t i) { return i < m.size() ? static_cast<uint8_t>(m[i]) : 0; }

// Builds the number from its high byte down: 34 12 (hex) gives 0x12, then 0x1234. Bytes missing
// from a short answer count as 0.
uint64_t Le(const std::string& m, size_t pos, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | At(m, pos + i);
    return v;
}

// The checksum starts from the length, so it covers LEN too: the message 10 01 00 00 00 (hex) goes
// as 02 05 10 01 00 00 00 14.
std::string Frame(const std::string& message) {
    std::string f(1, char(kShtrihStx));
    f.push_back(char(message.size()));
    f += message;
    f.push_back(char(devkit::Xor8(message, uint8_t(message.size()))));
    return f;
}

}  // namespace

// The owner's port is constructed after this base, so nothing may be called on it here.
CShtrihFR::CShtrihFR(CSerial& port, long password) : port(port), m_password(password) {}

uint32_t CShtrihFR::EventTimeoutMs() { return uint32_t(Timeout(kShtrihSilence, 1000ms).count()); }

int CShtrihFR::Result() const {
    std::lock_guard lock(m_mutex);
    return m_result;
}

void CShtrihFR::SetResult(int code) {
    std::lock_guard lock(m_mutex);
    m_result = code;
}

// Returns a copy, because the port thread can replace m_answer as soon as the lock is released.
std::string CShtrihFR::Answer() const {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

void CShtrihFR::Send(uint8_t code, long password, std::string_view data) {
    std::string message(1, char(code));
    if (code != kShtrihErrorText) devkit::PutLittleEndian(message, uint32_t(password == -1 ? m_password : password), 4);
    message += data;
    {
        std::lock_guard lock(m_mutex);
        // LEN is one byte, so a longer message could not be framed; code and password leave 250
        // bytes for data. The copy in m_lastCommand outlives m_send, which the answer empties.
        m_send = message.substr(0, kMaxMessage);
        m_lastCommand = m_send;
    }
    SendEnq();
}

// Call it without m_mutex held: on a failed write Finish locks that mutex itself, and the waiting
// thread gets kResultNoLink at once.
void CShtrihFR::SendEnq() {
    if (devkit::SerialUsable(port)) {
        // Reset comes before the write: the answer may arrive on the port thread right after it,
        // and a later reset would wipe out its signal.
        m_answered.Reset();
        const char enq = char(kShtrihEnq);
        if (port.Write(&enq, 1)) return;
    }
    Finish(kResultNoLink);
}

// Ends the pending exchange (port or command thread).
void CShtrihFR::Finish(int result) {
    {
        std::lock_guard lock(m_mutex);
        m_result = result;
        m_rx.clear();
        m_send.clear();
    }
    m_answered.Set();
}

int CShtrihFR::WaitAnswer() {
    // Giving up also empties m_send, so an answer that comes after this is acknowledged and
    // dropped by OnReceive.
    if (!m_answered.Wait(Timeout(kShtrihAnswerWait, 10000ms))) Finish(kResultNoLink);
    return Result();
}

// Runs inside OnReceive, which already holds m_mutex, so it must not lock. A NAK with nothing
// pending sends nothing.
void CShtrihFR::SendPending() {
    if (m_send.empty()) return;
    m_answered.Reset();
    const std::string frame = Frame(m_send);
    port.Write(frame.data(), frame.size());
}

void CShtrihFR::OnReceive(const char* data, size_t length) {
    std::unique_lock lock(m_mutex);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = static_cast<uint8_t>(data[i]);
        if (m_rx.empty()) {
            if (c == kShtrihNak) {
                // Ten NAKs each get the frame; the eleventh in a row without an answer ends the
                // exchange as refused. The ending is written out here because Finish would lock
                // the mutex this thread already holds.
                if (m_naks < kNakLimit) {
                    SendPending();
                    ++m_naks;
                } else {
                    m_result = kResultRefused;
                    m_rx.clear();
                    m_send.clear();
                    m_naks = 0;
                    m_answered.Set();
                }
                return;
            }
            // Outside a frame, bytes other than NAK and STX are skipped, among them the printer's
            // ACK. A frame cut between two calls goes on growing in m_rx.
            if (c != kShtrihStx) continue;
        }
        m_rx.push_back(char(c));
        // LEN is the second byte; every LEN from 0 to 255 makes a whole frame at LEN + 3 bytes.
        if (m_rx.size() < 2 || m_rx.size() < size_t(At(m_rx, 1)) + 3) continue;
        const std::string message = m_rx.substr(2, At(m_rx, 1));
        const uint8_t lrc = At(m_rx, m_rx.size() - 1);
        m_rx.clear();
        // A damaged frame leaves m_send in place, so the exchange stays pending and a repeated
        // answer can still end it.
        if (devkit::Xor8(message, uint8_t(message.size())) != lrc) {
            const char nak = char(kShtrihNak);
            port.Write(&nak, 1);
            return;
        }
        const char ack = char(kShtrihAck);
        port.Write(&ack, 1);
        // Only the answer to the pending command ends its exchange: a frame with another code
        // (or with no error byte) is a late answer to an earlier one.
        if (m_send.empty() || message.size() < 2 || message[0] != m_send[0]) continue;
        m_result = At(message, 1);
        // A device error empties the answer, so data of an earlier command is not taken for this
        // one's.
        m_answer = m_result == 0 ? message : std::string();
        m_send.clear();
        m_naks = 0;
        m_answered.Set();
    }
}

void CShtrihFR::OnTimeout() {
    // Silence matters only while an answer is awaited; an idle port stays quiet.
    if (!m_answered.IsSet()) SendEnq();
}

int CShtrihFR::Execute() {
    // The send buffer may already be empty: the answer can come before this runs.
    std::string kept;
    {
        std::lock_guard lock(m_mutex);
        // Taken before the loop, because the short status sent inside it overwrites m_lastCommand.
        kept = m_lastCommand;
    }
    // The device may refuse a command for as long as it prints or lacks paper: the retries end
    // with its first error once the print wait has passed.
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kShtrihPrintWait, 60000ms);
    for (;;) {
        const int first = WaitAnswer();
        if (first == 0) return 0;
        Send(kShtrihShortStatus, -1);
        const int status = WaitAnswer();
        if (status != 0) return status;
        ReadShortStatus(Answer());
        // The submode tells a passing hindrance from a real error. Error 0x58 with submode 3 gets
        // continue-print and the command again; another error with submode 0 is returned at once,
        // except 0x50, which is retried. SetResult puts the error back, since the status exchange
        // has replaced it with 0.
        switch (submode) {
        case 1:
        case 2: OnStalled(); break;
        case kSubmodeContinue: ContinuePrint(); break;
        case 5: break;
        default:
            if (first != kShtrihStillPrinting) {
                SetResult(first);
                return first;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            SetResult(first);
            return first;
        }
        {
            std::lock_guard lock(m_mutex);
            m_naks = 0;
            m_send = kept;
        }
        SendEnq();
    }
}

// Bytes 0 and 1 are the code and the error byte, so data starts at 2. The full status has the same
// fields at other offsets.
void CShtrihFR::ReadShortStatus(const std::string& a) {
    operatorNumber = At(a, 2);
    flags = uint16_t(Le(a, 3, 2));
    deviceMode = At(a, 5);
    submode = At(a, 6);
}

// Fields are filled only after a good answer; on failure they keep their earlier values.
int CShtrihFR::GetStatus(long password) {
    Send(kShtrihStatus, password);
    const int r = WaitAnswer();
    if (r != 0) return r;
    const std::string a = Answer();
    operatorNumber = At(a, 2);
    documentNumber = int(Le(a, 11, 2));
    flags = uint16_t(Le(a, 13, 2));
    deviceMode = At(a, 15);
    submode = At(a, 16);
    // Day, month and year arrive in that order and are turned round. The time needs no turning:
    // bytes 9, 5, 30 give "090530".
    dateText = Format("20%02u%02u%02u", At(a, 27), At(a, 26), At(a, 25));
    timeText = Format("%02u%02u%02u", At(a, 28), At(a, 29), At(a, 30));
    // A number above 99999999 prints longer than eight digits and keeps its first eight.
    factoryNumber = Format("%08u", unsigned(Le(a, 32, 4))).substr(0, 8);
    lastShift = int(Le(a, 36, 2));
    return 0;
}

int CShtrihFR::GetShortStatus(long password) {
    Send(kShtrihShortStatus, password);
    const int r = WaitAnswer();
    if (r == 0) ReadShortStatus(Answer());
    return r;
}

// Uses plain WaitAnswer, because Execute calls this method in its own recovery.
int CShtrihFR::ContinuePrint() {
    Send(kShtrihContinuePrint, -1);
    return WaitAnswer();
}

int CShtrihFR::PrintString(long password, uint8_t printFlags, std::string_view text) {
    std::string data(1, char(printFlags));
    data += devkit::FitText(devkit::PrintableText(text.substr(0, std::min(text.size(), kTextWidth))), kTextWidth, '\0');
    Send(kShtrihPrintString, password, data);
    return Execute();
}

// The sign only picks the command and the magnitude goes in five bytes: -150 is a cash-out of 150,
// and 0 counts as cash in.
int CShtrihFR::CashInOut(long password, int penny, double amount) {
    std::string data;
    devkit::PutLittleEndian(data, uint64_t(devkit::MoneyToUnits(std::fabs(amount), penny != 0)), 5);
    Send(amount >= 0 ? kShtrihCashIn : kShtrihCashOut, password, data);
    return Execute();
}

// Sends no print command again, unlike Execute; it only polls. The deadline is checked after a
// poll, so the state is read at least once.
bool CShtrihFR::WaitPrinted(long password) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout(kShtrihPrintWait, 60000ms);
    for (;;) {
        if (GetShortStatus(password) != 0) return false;
        if (submode == 0) return true;
        if (submode == kSubmodeContinue && ContinuePrint() != 0) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            SetResult(kShtrihStillPrinting);
            return false;
        }
    }
}

std::string CShtrihFR::ResultText(int code) {
    switch (code) {
    case 0: return "OK";
    case kResultCloseShift: return "Необходимо закрыть смену";
    case kResultShiftClosed: return "Смена уже закрыта";
    case kResultDayOver: return "Время изменилось более чем на 24 часа";
    case kResultRefused: return "Нераспознанная команда";
    case kResultNoLink: return "Нет связи с КСА";
    default: break;
    }
    if (code < 1 || code > 255) return "Неизвестная ошибка";
    const int kept = Result();
    // This is an exchange of its own, so no other may be pending. The message is two bytes, 0x6B
    // and the code, without a password.
    Send(kShtrihErrorText, 0, std::string(1, char(code)));
    const int r = WaitAnswer();
    const std::string a = Answer();
    // Asking for the text does not change what failed.
    SetResult(kept);
    // The link's own failures count here too: 511 and 510 leave 0xFF and 0xFE in the low byte.
    if ((r & 0xFF) != 0) return "Сбой чтения описания ошибки";
    const std::string text = a.size() > 2 ? a.substr(2) : std::string();
    return text.substr(0, std::min(text.find('\0'), size_t(511)));
}

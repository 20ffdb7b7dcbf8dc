#include "server/registers/pos6200/pos6200.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "server/device/conversation.h"
#include "server/devkit/codec.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/devkit/serial_link.h"

using namespace std::chrono_literals;
using devkit::Byte;

namespace {

constexpr uint8_t kLengthBias = 40;
constexpr size_t kFrameOverhead = 7;        // EOT, length, two header bytes, STX, check, ETX
constexpr size_t kCodeSize = 4;             // class letter, two digits, one spare byte
constexpr size_t kFirstPayloadByte = 4;

std::chrono::milliseconds FiscalTimeout() { return Timeout("pos6200.fiscal", 10000ms); }
std::chrono::milliseconds GreetingTimeout() { return Timeout("pos6200.greeting", 3000ms); }
std::chrono::milliseconds PendingTimeout() { return Timeout("pos6200.pending", 10000ms); }
// How long a fiscal command gives the register to acknowledge the answer sent before it.
std::chrono::milliseconds AnswerAckTimeout() { return Timeout("pos6200.answer_ack", 1000ms); }

int Number(const std::vector<std::string>& f, size_t i, int missing = 0) {
    return i < f.size() ? std::atoi(f[i].c_str()) : missing;
}

// A code the tables have a place for: class 'A' to 'D', number within its table.
bool InTables(char cls, int number) {
    return cls >= 'A' && cls <= 'D' && number >= 0 && size_t(number) < CPos6200::kTableSizes[cls - 'A'];
}

// "%02.2s": at most two characters, padded on the left to two.
std::string Two(std::string_view s) {
    std::string t(s.substr(0, 2));
    while (t.size() < 2) t.insert(t.begin(), ' ');
    return t;
}

}  // namespace

std::vector<std::string> Pos6200Fields(std::string_view text, bool keepEmpty) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (keepEmpty || end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string Pos6200Field(const std::vector<std::string>& fields, size_t i) { return devkit::FieldAt(fields, i); }

long Pos6200Number(const std::vector<std::string>& fields, size_t i) {
    return devkit::DecimalNumber(Pos6200Field(fields, i));
}

double Pos6200Quantity(const std::vector<std::string>& fields, size_t i) {
    std::string t = Pos6200Field(fields, i);
    for (char& c : t)
        if (c == ',') c = '.';
    return devkit::DecimalFraction(t);
}

std::string Pos6200Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (uint8_t(c) > 0x7F) c = char(uint8_t(c) - 0x10);
    return out;
}

std::string Pos6200Raise(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (uint8_t(c) > 0x6F) c = char(uint8_t(uint8_t(c) + 0x10));
    return out;
}

uint8_t Pos6200Check(std::string_view upToStx) { return uint8_t((devkit::Xor8(upToStx) & 0x7F) + 0x28); }

std::string Pos6200Frame(std::string_view header, std::string_view payload) {
    std::string f(1, char(kPosEot));
    f.push_back(char(uint8_t(payload.size() + kFrameOverhead + kLengthBias)));
    f += header.substr(0, 2);
    f += payload;
    f.push_back(char(kPosStx));
    f.push_back(char(Pos6200Check(f)));
    f.push_back(char(kPosEtx));
    return f;
}

// ---- dispatchers --------------------------------------------------------------------------------

void IPos6200Dispatcher::Keep(std::string_view text) { payload.assign(text.substr(0, kPayloadSize)); }

std::string IPos6200Dispatcher::Dispatch(std::string_view text) {
    Keep(text);
    return BuildAnswer();
}

std::string CHelloDispatcher::Dispatch(std::string_view text) {
    Pos6200Greeting g;
    size_t colons = 0;
    for (char c : text) colons += c == ':';
    const std::vector<std::string> f = Pos6200Fields(text, false);
    size_t i = 0;
    for (int32_t& n : g.numbers) n = Number(f, i++);
    if (colons >= 7) {
        g.modeBits = Number(f, i++);
        g.modeReported = true;
    }
    if (i < f.size()) {
        const std::string& dt = f[i];
        auto part = [&](size_t at) { return at < dt.size() ? std::string_view(dt).substr(at, 2) : std::string_view(); };
        g.date = "20" + Two(part(4)) + Two(part(2)) + Two(part(0));
        g.time = Two(part(6)) + ":" + Two(part(8));
    }
    i += 3;
    // A field of blanks or zeros names no register, as a missing one does. Rows carry its first 8
    // characters; the whole field tells registers apart (numbers may share those 8).
    if (i < f.size()) {
        g.identity = NormalIdentity(f[i].substr(0, 8));
        if (!g.identity.empty()) g.whole = NormalIdentity(f[i]);
    }
    owner->TakeGreeting(g);
    Keep(text);
    return BuildAnswer();
}

std::string CFRDispatcher::Dispatch(std::string_view text) {
    const std::vector<std::string> f = Pos6200Fields(text, true);
    answerNumber = Number(f, 2);
    answerFlag = Number(f, 5);
    owner->TakeFiscalAnswer(Number(f, 4, kPosNoLink));
    return std::string(1, char(kPosAck));
}

void CFRDispatcher::Complete(int code) {
    resultCode = code;
    resultEvent.Set();
}

// ---- the link -----------------------------------------------------------------------------------

CPos6200::CPos6200(CSerial& port, bool fiscal) : port(port), m_fiscal(fiscal) {
    SetDispatcher('A', 1, std::make_unique<CHelloDispatcher>(this));
    SetDispatcher('B', 1, std::make_unique<CPluDispatcher>());
    SetDispatcher('B', 2, std::make_unique<CInteractiveDispatcher>());
    SetDispatcher('B', 3, std::make_unique<CCustomerDispatcher>());
    SetDispatcher('B', 4, std::make_unique<CMultiFunctionDispatcher>());
    for (int n = 10; n <= 49; ++n) SetDispatcher('B', n, std::make_unique<CInteractiveDispatcher>());
    for (int n = 50; n <= 89; ++n) SetDispatcher('B', n, std::make_unique<CProgrammDispatcher>());
    SetDispatcher('B', 90, std::make_unique<CConnectionDispatcher>());
    SetDispatcher('C', 0, std::make_unique<CHistoryDispatcher>());
    SetDispatcher('C', 1, std::make_unique<CHistoryDispatcher>());
    for (int n = 2; n <= 78; ++n) SetDispatcher('C', n, std::make_unique<CReportDispatcher>());
    auto fr = std::make_unique<CFRDispatcher>(this);
    m_fr = fr.get();
    SetDispatcher('D', 1, std::move(fr));
}

uint32_t CPos6200::EventTimeoutMs() { return uint32_t(Timeout("pos6200.event", 1000ms).count()); }

IPos6200Dispatcher* CPos6200::GetDispatcher(char cls, int number) const {
    if (!InTables(cls, number)) return nullptr;
    return m_tables[size_t(cls - 'A')][size_t(number)].get();
}

void CPos6200::SetDispatcher(char cls, int number, std::unique_ptr<IPos6200Dispatcher> dispatcher) {
    if (InTables(cls, number)) m_tables[size_t(cls - 'A')][size_t(number)] = std::move(dispatcher);
}

Pos6200Greeting CPos6200::Greeting() const {
    std::lock_guard lock(m_lock);
    return m_greeting;
}

std::string CPos6200::Identity() const {
    std::lock_guard lock(m_lock);
    return m_greeting.identity;
}

std::string CPos6200::WholeIdentity() const {
    std::lock_guard lock(m_lock);
    return m_greeting.whole;
}

void CPos6200::TakeGreeting(const Pos6200Greeting& g) {
    {
        std::lock_guard lock(m_lock);
        m_greeting = g;
    }
    m_fiscal = g.modeReported && (g.modeBits & 0x10) != 0;
    m_greetingArrived = true;
}

bool CPos6200::LinkUsable() { return port.valid && devkit::SerialUsable(port); }

void CPos6200::WriteRaw(uint8_t b) {
    const char c = char(b);
    port.Write(&c, 1);
}

bool CPos6200::SendFrame(std::string_view text) {
    if (text.empty() || text.size() > kMaxText) return false;
    if (text.size() == 1 && text[0] != '*') {
        WriteRaw(uint8_t(text[0]));
        return true;
    }
    // A longer text would wrap the length byte and the register could not read the frame.
    if (text.size() > kMaxAnswer) return false;
    std::string header;
    {
        std::lock_guard lock(m_lock);
        header = m_header;
    }
    const std::string f = Pos6200Frame(header, Pos6200Lower(text));
    return port.Write(f.data(), f.size());
}

void CPos6200::TakeFiscalAnswer(int code) { m_fiscalAnswer = code; }

void CPos6200::CompleteFiscalAnswer(int code) {
    if (m_fiscalWaiting) m_fr->Complete(code);
    FaultPoint("pos6200.fiscal_answer");   // a test holds the port here, the command let go
}

void CPos6200::CompleteFiscal(int code) {
    // Only a command that waits takes the byte: an ACK of an ordinary answer is not its result.
    if (m_fiscal && m_fiscalWaiting) m_fr->Complete(code);
}

void CPos6200::HandleFirstByte(uint8_t b) {
    // An ACK or NAK right after a framed answer is about that answer; only otherwise is it the
    // result of a fiscal command (the register acknowledges both the same way).
    bool aboutAnswer = false, pendingAck = false;
    std::string again;
    std::unique_lock takenLock(m_takenLock, std::defer_lock);
    if (b == kPosAck) takenLock.lock();
    {
        std::lock_guard lock(m_lock);
        aboutAnswer = m_answerOutstanding;
        if (b != kPosCan) {
            m_answerOutstanding = false;
            m_answerSettled.Set();
        }
        if (b == kPosAck && aboutAnswer) {
            m_lastAnswer.clear();
            if (m_pendingSent && !m_pendingDone.IsSet()) {
                m_pendingSent = false;
                pendingAck = true;
            }
        }
        if (b == kPosNak && aboutAnswer) again = m_lastAnswer;
    }
    if (b == kPosAck) {
        if (pendingAck) {
            m_pendingTaken = true;
            if (m_taken) std::exchange(m_taken, nullptr)();
            m_pendingDone.Set();
        }
        takenLock.unlock();
        if (!pendingAck && !aboutAnswer) CompleteFiscal(kPosOk);
    } else if (b == kPosNak) {
        if (!again.empty()) {
            {
                std::lock_guard lock(m_lock);
                m_answerOutstanding = true;
                m_answerSettled.Reset();
            }
            SendFrame(again);
        } else {
            CompleteFiscal(kPosNakResult);
        }
    } else if (b == kPosCan) {
        CompleteFiscal(kPosCanResult);
    }
}

void CPos6200::OnReceive(const char* data, size_t length) {
    if (!data) return;
    m_linkFailed = false;
    std::string_view chunk(data, length);
    // Single bytes outside a frame may come several in one read (an answer's ACK and a fiscal
    // command's ACK together): each is taken.
    while (m_rx.empty() && !chunk.empty()) {
        const uint8_t first = Byte(chunk, 0);
        if (first != kPosAck && first != kPosNak && first != kPosCan) break;
        Spoke();
        HandleFirstByte(first);
        chunk.remove_prefix(1);
    }
    const size_t eot = chunk.find(char(kPosEot));
    if (m_rx.empty()) {
        if (eot == std::string_view::npos) return;
        chunk.remove_prefix(eot);
    }
    if (m_rx.size() + chunk.size() > kMaxFrame || (!m_rx.empty() && eot != std::string_view::npos)) {
        m_rx.clear();
        WriteRaw(kPosNak);
        return;
    }
    m_rx.append(chunk);
    const size_t etx = m_rx.find(char(kPosEtx));
    if (etx == std::string::npos) return;
    m_rx.resize(etx + 1);
    HandleFrame();
    m_rx.clear();
}

void CPos6200::HandleFrame() {
    const size_t stx = m_rx.find(char(kPosStx));
    // The length byte is read unsigned: frames up to the buffer's size are accepted.
    const bool good = m_rx.size() >= kFrameOverhead && Byte(m_rx, 1) >= kLengthBias &&
                      m_rx.size() == size_t(Byte(m_rx, 1) - kLengthBias) && stx != std::string::npos &&
                      stx + 2 < m_rx.size() && Byte(m_rx, stx + 1) == Pos6200Check(std::string_view(m_rx).substr(0, stx + 1));
    if (!good) {
        WriteRaw(kPosNak);
        return;
    }
    idle.Reset();
    Spoke();
    std::string payload = m_rx.substr(kFirstPayloadByte, stx - kFirstPayloadByte);
    {
        std::lock_guard lock(m_lock);
        m_header = m_rx.substr(2, 2);
    }
    // The greeting and the answers to fiscal commands are no requests of a conversation.
    if (Awaiting() && !payload.empty() && payload[0] != 'A' && payload[0] != 'D') {
        WriteRaw(kPosNak);
        WriteRaw(kPosDle);
        idle.Set();
        return;
    }
    IPos6200Dispatcher* d = nullptr;
    if (payload.size() >= 3 && std::isdigit(uint8_t(payload[1])) && std::isdigit(uint8_t(payload[2])))
        d = GetDispatcher(payload[0], (payload[1] - '0') * 10 + (payload[2] - '0'));
    payload = Pos6200Raise(payload);
    std::string answer;
    {
        std::lock_guard lock(m_lock);
        m_lastAnswer.clear();
    }
    if (d) {
        // A dispatcher's fault ends this message only: the port thread goes on serving.
        try {
            answer = d->Dispatch(payload.size() > kCodeSize ? std::string_view(payload).substr(kCodeSize)
                                                           : std::string_view());
        } catch (const std::exception& e) {
            LogPrint("[Pos6200] %s", e.what());
            answer.clear();
        }
    }
    if (!answer.empty()) {
        {
            std::lock_guard lock(m_lock);
            if (!m_pendingDone.IsSet() && !m_pending.empty() && d->CanCarryPending() &&
                answer.size() + m_pending.size() <= kMaxAnswer) {
                answer += m_pending;
                m_pendingSent = true;
            }
            m_lastAnswer = answer;
            m_answerOutstanding = answer.size() > 1 || answer == "*";
            if (m_answerOutstanding) m_answerSettled.Reset();
        }
        SendFrame(answer);
    }
    // A greeting counts once its answer is out: what the waiting command sends comes after it.
    if (m_greetingArrived.exchange(false)) {
        ++m_greetings;
        m_greeted.Set();
    }
    // So does a fiscal answer: the register takes a frame that comes before the ACK of its D01
    // for the answer to it, and acknowledges that frame in the D01's stead.
    if (m_fiscalAnswer) CompleteFiscalAnswer(*std::exchange(m_fiscalAnswer, std::nullopt));
    idle.Set();
}

void CPos6200::OnTimeout() {
    if (Identity().empty()) WriteRaw(kPosDle);
    if (idle.IsSet()) m_rx.clear();
    if (!m_pendingDone.IsSet()) WriteRaw(kPosDle);
}

// ---- the server's side --------------------------------------------------------------------------

int CPos6200::SendFiscalCommand(const std::string& text) {
    if (text.empty()) return kPosNoAnswer;
    if (!LinkUsable()) return kPosNoLink;
    if (!m_fiscal) return kPosNotFiscal;
    // The register's ACK of the answer before must not be taken for this command's result; a
    // register that does not acknowledge it in time is not waited for any longer.
    if (!m_answerSettled.Wait(AnswerAckTimeout())) {
        std::lock_guard lock(m_lock);
        m_answerOutstanding = false;
        m_answerSettled.Set();
    }
    m_fr->resultEvent.Reset();
    m_fr->resultCode = kPosNoAnswer;
    m_fiscalWaiting = true;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{m_fiscalWaiting};
    if (!SendFrame(text)) return kPosNoLink;
    if (!m_fr->resultEvent.Wait(FiscalTimeout())) {
        m_fiscalWaiting = false;
        m_fr->resultCode = kPosNoAnswer;
        m_fr->resultEvent.Set();
        return kPosNoAnswer;
    }
    return m_fr->resultCode;
}

int CPos6200::PrintFiscalText(const std::string& text) {
    return SendFiscalCommand(Format("%%S$%-.30s$%s", text.c_str(), "a"));
}

bool CPos6200::WakeUp() {
    if (m_aborted) return false;
    m_greeted.Reset();
    // A link failure ends the wait too, and any byte read after it (noise, the rest of a read
    // under way) clears the failure before the wait is judged: only a greeting answers.
    const uint64_t greetings = m_greetings;
    WriteRaw(kPosDle);
    const bool ended = m_greeted.Wait(GreetingTimeout());
    FaultPoint("pos6200.woken");   // a test has the line heard again before the wait is judged
    if (!ended || m_greetings == greetings || m_aborted || m_linkFailed) {
        m_greeted.Set();
        if (!m_aborted) m_answers.Set(false);
        return false;
    }
    m_answers.Set(true);
    return true;
}

bool CPos6200::SendPending(const std::string& text, std::function<void()> taken) {
    if (text.empty() || text.size() > kMaxText || m_aborted || m_linkFailed) return false;
    {
        std::lock_guard lock(m_lock);
        m_pendingSent = false;
    }
    // The register's frame under way is answered first; the wait is bounded by the one below.
    if (!idle.Wait(PendingTimeout())) return false;
    {
        std::lock_guard takenLock(m_takenLock);
        std::lock_guard lock(m_lock);
        m_taken = std::move(taken);
        m_pendingTaken = false;
        m_pending = text;
        m_pendingDone.Reset();
    }
    if (WakeUp()) m_pendingDone.Wait(PendingTimeout());
    // An acknowledgement that comes as the wait runs out counts: it has run `taken`.
    bool came = false;
    {
        std::lock_guard takenLock(m_takenLock);
        std::lock_guard lock(m_lock);
        came = m_pendingTaken;
        m_taken = nullptr;
        m_pendingSent = false;
        m_pending.clear();
    }
    m_pendingDone.Set();
    return came && !m_aborted && !m_linkFailed;
}

void CPos6200::LinkFailed() {
    m_linkFailed = true;
    // What GET_INFO answers without a word while the device is held (the watchdog reopening the
    // port) must not be the greeting of a register that has gone.
    m_answers.Set(false);
    m_greeted.Set();
    m_pendingDone.Set();
}

void CPos6200::Abort() {
    m_aborted = true;
    m_greeted.Set();
    m_pendingDone.Set();
    m_fr->Complete(kPosNoLink);
}

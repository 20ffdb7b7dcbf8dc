#include "link/sclient_socket.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <system_error>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"

const char* const kLinkErrorText = "ERROR:Ошибка связи с Ravl сервером";
const char* const kPendingErrorText = "ERROR:Необходимо дождаться выполнения предыдущей команды";
const char* const kReplyTimeoutText = "ERROR:Превышено время ожидания ответа от сервера";
const char* const kWaitErrorText = "ERROR:Ошибка ожидания ответа от сервера";
const char* const kLinkLostText = "ERROR:Связь с Ravl сервером прервана";
const char* const kOverflowText = "ERROR:Переполнение буфера приема";
const char* const kBadDataText = "ERROR:Приняты ошибочные данные";
const char* const kLineTooLongText = "ERROR:Длина команды превышает допустимую";
const char* const kLineBadCharText = "ERROR:Недопустимый символ в команде";
const char* const kGivenUpText = "ERROR:Ожидание ответа от сервера отменено";

namespace {
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
}  // namespace

int ReadReplyNumber(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

CSClientSocket::CSClientSocket() = default;

CSClientSocket::~CSClientSocket() { Destroy(); }

bool CSClientSocket::Open() { return Create(kModeTcp); }

bool CSClientSocket::SetTcpPeer(const char* host, int port) {
    bool resolved = CClientSocket::SetTcpPeer(host, port);
    std::lock_guard step(m_closeStep);
    return resolved;
}

bool CSClientSocket::FormatCommand(std::string& line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = VFormatBounded(line, kCommandSize, fmt, ap);
    va_end(ap);
    return ok;
}

bool CSClientSocket::CheckLine(std::string_view line, std::string& reply) const {
    if (line.size() >= kCommandSize) {
        reply = kLineTooLongText;
        return false;
    }
    // One command is one line: a CR anywhere but at its end would make a second command.
    size_t cr = line.find('\r');
    if (cr == std::string_view::npos || cr + 1 != line.size() || line.find('\0') != std::string_view::npos) {
        reply = kLineBadCharText;
        return false;
    }
    return true;
}

bool CSClientSocket::Fail(const char* text, std::string& reply) {
    std::lock_guard lock(m_replyLock);
    // A connect or send cut short by GiveUp failed because of it.
    CompleteLocked(m_givenUp ? kGivenUpText : text);
    reply = m_reply;
    return false;
}

bool CSClientSocket::SendCommand(std::string_view line, bool wait, std::string& reply) {
    m_sent = false;
    if (!CheckLine(line, reply)) return false;
    {
        std::lock_guard lock(m_replyLock);
        if (m_givenUp) {
            reply = kGivenUpText;
            return false;
        }
    }
    if (state != kConnected) {
        // Address 0 is an unresolved host or none given yet: no peer at all (on Linux it
        // would reach this very host).
        if (!created || !(mode & kModeTcp) || TcpPeer().sin_addr.s_addr == 0) return Fail(kLinkErrorText, reply);
        SetConnecting(std::this_thread::get_id());
        // A test holds the link here to give the command up as its connect begins.
        FaultPoint("link.connect");
        Connect();
        SetConnecting(std::thread::id());
        if (state != kConnected) return Fail(kLinkErrorText, reply);
    }
    {
        std::lock_guard lock(m_replyLock);
        if (!m_idle) {
            reply = kPendingErrorText;
            return false;
        }
        // Given up while it connected: nothing goes out.
        if (m_givenUp) {
            reply = kGivenUpText;
            return false;
        }
        m_reply.clear();
        m_line.clear();
        m_idle = false;
    }
    if (!Send(line.data(), line.size())) return Fail(kLinkErrorText, reply);
    m_sent = true;
    if (!wait) {
        reply.clear();
        return true;
    }
    bool answered;
    try {
        answered = WaitIdle(Timeout("link.reply", std::chrono::milliseconds(300000)));
    } catch (const std::system_error&) {
        Abandon(kWaitErrorText);
        reply = Reply();
        return false;
    }
    if (!answered) {
        Abandon(kReplyTimeoutText);
        reply = Reply();
        return false;
    }
    reply = Reply();
    return true;
}

std::string CSClientSocket::Reply() const {
    std::lock_guard lock(m_replyLock);
    return m_reply;
}

bool CSClientSocket::IsPending() const {
    std::lock_guard lock(m_replyLock);
    return !m_idle;
}

std::string CSClientSocket::ProgressText() const {
    std::string text;
    FormatBounded(text, kProgressSize, "PROGRESS:%d\t%d", m_done.load(), m_total.load());
    return text;
}

bool CSClientSocket::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_replyLock);
    return m_replyCv.wait_for(lock, limit, [this] { return m_idle; });
}

void CSClientSocket::Abandon(const char* text) { AbandonWith(text, false); }

void CSClientSocket::AbandonWith(const char* text, bool reset) {
    // First the connection goes, then the text: nothing of the old command can arrive between,
    // and the event thread's notice of that same close finds the link already closed.
    std::lock_guard step(m_closeStep);
    DropConnection(reset);
    std::lock_guard lock(m_replyLock);
    if (!m_idle) CompleteLocked(text);
}

void CSClientSocket::GiveUp() {
    {
        std::lock_guard lock(m_replyLock);
        m_givenUp = true;
    }
    // A connect under way ends too: the close signals its wait (one about to start is refused,
    // ConnectStopped).
    AbandonWith(kGivenUpText, true);
}

bool CSClientSocket::ConnectStopped() const {
    // Read where the connect starts: a give-up after this look finds the connect under way and
    // ends it by its close, one before it never lets the connect start.
    std::lock_guard lock(m_replyLock);
    return m_givenUp;
}

void CSClientSocket::AllowCommands() {
    std::lock_guard lock(m_replyLock);
    m_givenUp = false;
}

void CSClientSocket::SetConnecting(std::thread::id who) {
    std::lock_guard step(m_closeStep);
    m_connecting = who;
}

void CSClientSocket::DropConnection(bool reset) {
    // The base close replaces the socket without the "connection lost" outcome of ours.
    reset ? ResetTcp() : CClientSocket::OnClose(0);
}

void CSClientSocket::CompleteLocked(const std::string& text) {
    m_reply = text;
    m_line.clear();
    m_idle = true;
    m_replyCv.notify_all();
}

void CSClientSocket::OnReceive(const char* data, size_t length) {
    if (!data || length == 0) return;
    bool overflow = false;
    {
        std::lock_guard lock(m_replyLock);
        if (m_idle) {
            m_line.clear();
            return;
        }
        for (size_t i = 0; i < length; ++i) {
            if (m_line.size() > kLineMax) {
                overflow = true;
                break;
            }
            if (data[i] != '\r') {
                m_line += data[i];
                continue;
            }
            TakeLineLocked();
            // Bytes after a final line belong to no command.
            if (m_idle) break;
        }
    }
    // The rest of the over-long line is still on its way; it must not become the next reply, so
    // the connection goes before the request completes.
    if (overflow) Abandon(kOverflowText);
}

void CSClientSocket::TakeLineLocked() {
    std::string line;
    line.swap(m_line);
    ++m_lines;
    if (StartsWith(line, "PROGRESS:")) {
        size_t tab = line.find('\t');
        std::string doneText = line.substr(9, tab == std::string::npos ? std::string::npos : tab - 9);
        m_done = ReadReplyNumber(doneText.c_str());
        if (tab != std::string::npos) m_total = ReadReplyNumber(line.c_str() + tab + 1);
        return;
    }
    if (StartsWith(line, "ERROR:") || StartsWith(line, "OK:")) {
        CompleteLocked(line);
        return;
    }
    CompleteLocked(kBadDataText);
}

void CSClientSocket::OnClose(int index) {
    // One step for the waiters: the fresh socket and the outcome are there together.
    std::lock_guard step(m_closeStep);
    // While this link connects, a close from another thread (the event thread) is the late
    // notice of the socket given up before: the attempt under way is not its to end.
    if (m_connecting != std::thread::id() && m_connecting != std::this_thread::get_id()) return;
    // A close that finds the link closed already (a late notice of a connection given up
    // here) has nothing to report and must not replace that outcome.
    bool open = state != kDisconnected;
    CClientSocket::OnClose(index);
    if (!open) return;
    std::lock_guard lock(m_replyLock);
    CompleteLocked(kLinkLostText);
}

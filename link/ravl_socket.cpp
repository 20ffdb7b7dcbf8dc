/*
 * Sends UTF-8 command lines in code page 1251 through the base request layer and turns the replies
 * back into UTF-8. Execute blocks until the final line and goes through the waiter when one is
 * set, while Follow polls on the caller's thread. Both end in SendAndWait, which loops while the
 * text at hand is a progress line.
 */
#include "link/ravl_socket.h"

#include "common/format.h"
#include "common/text.h"
#include "common/timeouts.h"

CRavlSocket::~CRavlSocket() { Destroy(); }

void CRavlSocket::SetServer(const std::string& host, int port) {
    m_host = host;
    m_port = port;
    SetTcpPeer(Utf8ToCp1251(host).c_str(), port);
}

bool CRavlSocket::CheckErrorReply(const std::string& reply, bool show) {
    if (reply.compare(0, 5, "ERROR") != 0) return false;
    // "ERROR:Busy" shows "Busy"; a bare "ERROR" shows an empty text.
    if (show && m_errorBox && reply != Cp1251ToUtf8(kGivenUpText))
        m_errorBox->ShowError(reply.size() > 6 ? reply.substr(6) : std::string());
    return true;
}

bool CRavlSocket::Waited(const std::function<bool()>& request) {
    if (!m_waiter) return request();
    // Clears an earlier give-up, which would make SendCommand refuse this request. Done before the
    // wait starts, so it cannot erase a give-up of this one.
    AllowCommands();
    const std::string note = Cp1251ToUtf8("Ожидание ответа Ravl сервера ") + m_host + ":" + std::to_string(m_port);
    return m_waiter->WaitForServer(note, request, [this] { GiveUp(); });
}

// "PROGRESS:30\t200" sets the range 0 to 200, then position 30. A malformed progress line still
// returns true, so the caller keeps waiting.
bool CRavlSocket::UpdateProgress(const std::string& reply) {
    if (reply.compare(0, 8, "PROGRESS") != 0) return false;
    if (!m_progress) return true;
    size_t colon = reply.find(':');
    if (colon == std::string::npos) return true;
    size_t tab = reply.find('\t', colon + 1);
    if (tab == std::string::npos) return true;
    int done = ReadReplyNumber(reply.substr(colon + 1, tab - colon - 1).c_str());
    int total = ReadReplyNumber(reply.c_str() + tab + 1);
    m_progress->SetRange(0, total);
    m_progress->SetPos(done);
    return true;
}

std::string CRavlSocket::NextWorkingText(uint64_t& lines, std::chrono::steady_clock::time_point& lastLine) {
    auto poll = Timeout("link.follow_poll", std::chrono::milliseconds(100));
    if (!WaitIdle(poll)) {
        // A command that stays silent with the connection open is given up after the reply limit.
        auto now = std::chrono::steady_clock::now();
        // Any new line restarts the silence limit, even one that repeats the same numbers.
        if (LinesReceived() != lines) {
            lines = LinesReceived();
            lastLine = now;
        } else if (now - lastLine >= Timeout("link.reply", std::chrono::milliseconds(300000))) {
            Abandon(kReplyTimeoutText);
        }
    }
    // While the command is pending this is a progress line built from the latest counts, which
    // keeps SendAndWait looping.
    return Cp1251ToUtf8(IsPending() ? ProgressText() : Reply());
}

bool CRavlSocket::SendAndWait(std::string& reply, bool show) {
    if (CheckErrorReply(reply, show)) return false;
    std::string working = reply;
    uint64_t lines = LinesReceived();
    auto lastLine = std::chrono::steady_clock::now();
    while (UpdateProgress(working)) {
        working = NextWorkingText(lines, lastLine);
        if (CheckErrorReply(working, show)) return false;
    }
    reply = working.size() > 3 ? working.substr(3) : std::string();
    return true;
}

bool CRavlSocket::Execute(const std::string& line, std::string& reply, bool show) {
    return Waited([&] { return ExecuteNow(line, reply, show); });
}

bool CRavlSocket::ExecuteNow(const std::string& line, std::string& reply, bool show) {
    std::string sent;
    SendCommand(Utf8ToCp1251(line), true, sent);
    reply = Cp1251ToUtf8(sent);
    return SendAndWait(reply, show);
}

bool CRavlSocket::Follow(const std::string& line, std::string& reply, bool show) {
    std::string sent;
    // The made-up progress line starts the loop in SendAndWait; a refused send passes its error
    // text instead.
    reply = SendCommand(Utf8ToCp1251(line), false, sent) ? "PROGRESS:0\t100" : Cp1251ToUtf8(sent);
    return SendAndWait(reply, show);
}

bool CRavlSocket::GetLogFile(std::string& text, bool show, int maxChunks) {
    text.clear();
    // One wait for all the chunks.
    return Waited([&] {
        for (int n = 0; n < maxChunks; ++n) {
            std::string chunk;
            // ExecuteNow, because a nested Execute would call AllowCommands and cancel a give-up
            // made between chunks.
            if (!ExecuteNow(Format("GET_LOGFILE:%d\r", n), chunk, show)) return false;
            std::erase(chunk, '\t');
            if (chunk.empty()) return true;
            text += chunk;
        }
        return true;
    });
}

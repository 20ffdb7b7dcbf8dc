#pragma once
// The client side of the control protocol: one command line at a time, connect on demand, reply
// lines assembled on the event thread, progress lines followed, a fixed error text for each
// failure. Shared by the manager's server link and the automation library. Lines and replies
// are 8-bit text (code page 1251), as on the wire.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/client_socket.h"

// Local error lines of the request layer.
extern const char* const kLinkErrorText;        // no connection, or the line could not be sent
extern const char* const kPendingErrorText;     // a command is still pending
extern const char* const kReplyTimeoutText;     // no final line in time
extern const char* const kWaitErrorText;        // the wait for the reply itself failed
extern const char* const kLinkLostText;         // the connection closed
extern const char* const kOverflowText;         // a reply line longer than the buffer
extern const char* const kBadDataText;          // a line that is no reply line
extern const char* const kLineTooLongText;      // the line does not fit the command buffer
extern const char* const kLineBadCharText;      // a carriage return inside the line
extern const char* const kGivenUpText;          // the user gave the wait for the reply up

// A number of a reply line as the protocol reads it: leading blanks, a sign and digits (clamped
// to int); a text that is no number reads as 0.
int ReadReplyNumber(const char* text);

class CSClientSocket : public CClientSocket {
public:
    static constexpr size_t kCommandSize = 256;   // command buffer, terminating zero included
    static constexpr size_t kLineMax = 4096;      // characters of one reply line
    static constexpr size_t kProgressSize = 100;

    CSClientSocket();
    ~CSClientSocket() override;

    // TCP only: no UDP socket, no reachability check.
    bool Open() override;
    // Also waits until the close of the old connection has its outcome in the reply buffer.
    bool SetTcpPeer(const char* host, int port) override;

    // Formats a command line within the command buffer. False (line empty, runtime error logged)
    // when it does not fit; such a line is never sent cut.
    static bool FormatCommand(std::string& line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Sends one command line, its final CR included. With wait, returns after the final line.
    // True: the line went out and, when waiting, a final line (possibly a server error line)
    // arrived; reply then holds it (empty for a line sent without waiting). False: reply holds
    // the "ERROR:" text that says why. A refusal while another command is pending leaves that
    // command and its reply alone.
    bool SendCommand(std::string_view line, bool wait, std::string& reply);

    // Whether the last command's line went out whole: a reply lost or given up after that leaves
    // unknown whether the server took it; before, it surely did not.
    bool LineSent() const { return m_sent.load(); }
    // The reply buffer: the last final line or local error line (empty before the first command).
    std::string Reply() const;
    bool IsPending() const;
    int Done() const { return m_done.load(); }
    int Total() const { return m_total.load(); }
    void ResetDone() { m_done = 0; }
    // "PROGRESS:%d\t%d" from the latest done and total.
    std::string ProgressText() const;
    // Lines received so far; a following sender tells a live command from a silent one by it.
    uint64_t LinesReceived() const { return m_lines.load(); }

    // Waits up to limit for the pending command to end; true when none is pending.
    bool WaitIdle(std::chrono::milliseconds limit);
    // Gives the pending command up with text as its outcome. The connection is dropped, so a late
    // reply of the command can never be read as the answer of a later one.
    void Abandon(const char* text);
    // The user gives up the command in hand (from another thread than the one that sends it): it
    // ends at once with kGivenUpText, whether it connects, is sent or waits for its reply, and no
    // command is sent until AllowCommands. The connection is dropped as by Abandon, with a reset
    // (ResetTcp): the server drops a settings save of it not yet stored.
    void GiveUp();
    void AllowCommands();

protected:
    void OnReceive(const char* data, size_t length) override;
    void OnClose(int index) override;
    bool ConnectStopped() const override;

private:
    bool CheckLine(std::string_view line, std::string& reply) const;
    bool Fail(const char* text, std::string& reply);
    void CompleteLocked(const std::string& text);
    void TakeLineLocked();
    void DropConnection(bool reset);
    void AbandonWith(const char* text, bool reset);
    void SetConnecting(std::thread::id who);

    std::mutex m_closeStep;      // the fresh socket and the close outcome come as one step
    std::thread::id m_connecting;   // the thread that connects, while it does (under m_closeStep)
    mutable std::mutex m_replyLock;
    std::condition_variable m_replyCv;
    bool m_idle = true;          // the reply event: signalled while no command is pending
    bool m_givenUp = false;      // GiveUp until AllowCommands
    std::string m_reply;         // the final line, or a local error line
    std::string m_line;          // the line being assembled
    std::atomic<int> m_done{0};
    std::atomic<int> m_total{0};
    std::atomic<uint64_t> m_lines{0};
    std::atomic<bool> m_sent{false};
};

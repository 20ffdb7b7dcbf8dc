/*
 * Connects to a port on the loopback address, sends bytes and cuts what comes back into lines at
 * each CR. Command sends and then waits in Final, which, like Silent, reads through ReadLine;
 * bytes past a line's CR stay in m_buffer for the next read. An m_fd of -1 means closed: sending
 * then does nothing, and only lines already buffered can still be read.
 */
#include "tests/support/line_client.h"
#include "tests/sim/harness/test_scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LineClient::LineClient(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection throws nothing; the test learns of it from Connected().
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    int one = 1;
    if (m_fd >= 0) ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LineClient::~LineClient() { Close(); }

void LineClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void LineClient::SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a write to a closed peer into an error instead of a SIGPIPE that would end the
        // test process.
        ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

bool LineClient::ReadLine(std::string& line, std::chrono::milliseconds limit) {
    // One deadline covers the whole line, so bytes that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + sim::Scaled(limit);
    for (;;) {
        size_t cr = m_buffer.find('\r');
        if (cr != std::string::npos) {
            line = m_buffer.substr(0, cr);
            // With "A\rB\r" buffered, this call gives "A" and leaves "B\r" for the next.
            m_buffer.erase(0, cr + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_fd < 0 || left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        m_buffer.append(buf, size_t(n));
    }
}

std::string LineClient::Final(std::vector<std::string>* progress) {
    std::string line;
    while (ReadLine(line)) {
        // Whatever lacks this prefix counts as the final line.
        if (line.rfind("PROGRESS:", 0) == 0) {
            if (progress) progress->push_back(line);
            continue;
        }
        return line;
    }
    return "<no reply>";
}

std::string LineClient::Command(const std::string& cmd, std::vector<std::string>* progress) {
    SendRaw(cmd + "\r");
    return Final(progress);
}

// Only a complete line breaks the silence, and it is consumed. A closed connection gives true
// without waiting.
bool LineClient::Silent(std::chrono::milliseconds quiet) {
    std::string line;
    return !ReadLine(line, quiet);
}

void LineClient::ShutdownSend() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

void LineClient::Reset() {
    if (m_fd < 0) return;
    const linger now{1, 0};   // closed at once, with a reset
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
}

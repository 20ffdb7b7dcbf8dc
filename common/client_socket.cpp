#include "common/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/timeouts.h"

namespace {
constexpr size_t kReadSize = 4096;
}

CClientSocket::CClientSocket() = default;

CClientSocket::~CClientSocket() {
    StopEvents();
    std::lock_guard lock(m_closeLock);
    CloseSocketLocked();
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
    m_created = false;
    m_state = Disconnected;
}

bool CClientSocket::Open() { return Create(ModeTcp | ModeUdp | ModePing); }

bool CClientSocket::Create(int mode) {
    if (m_created) return true;
    m_mode = mode;
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        ReportErrno(errno);
        return false;
    }
    if (mode & ModeTcp) {
        std::lock_guard lock(m_closeLock);
        if (!MakeSocketLocked()) {
            ::close(m_wake);
            m_wake = -1;
            return false;
        }
    }
    m_stop = false;
    try {
        m_thread = std::thread(&CClientSocket::EventThread, this);
    } catch (const std::system_error&) {
        OnError("Ошибка создания потока на обработку событий");
        std::lock_guard lock(m_closeLock);
        CloseSocketLocked();
        ::close(m_wake);
        m_wake = -1;
        return false;
    }
    m_created = true;
    return true;
}

bool CClientSocket::SetTcpPeer(const std::string& host, int port) {
    if (!Disconnect()) return false;
    m_peerPort = htons(uint16_t(port));
    m_peerAddr = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    m_peerAddr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    return true;
}

bool CClientSocket::Connect() {
    std::lock_guard connectLock(m_connectLock);
    if (!m_created || !(m_mode & ModeTcp)) return false;
    if (m_state == Connected) return true;
    if (!Disconnect()) return false;
    int fd;
    {
        std::lock_guard lock(m_closeLock);
        // Every attempt gets a fresh socket: a socket whose connect failed is not reused.
        if (!MakeSocketLocked()) return false;
        m_state = Connecting;
        fd = m_socket;
        SetConnectSignal(false);
    }
    if (m_peerAddr == 0) {
        // An unresolved peer (address 0) would reach this host on Linux; it is no peer at all.
        OnClose(0);
        ReportErrno(EADDRNOTAVAIL);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = m_peerPort;
    addr.sin_addr.s_addr = m_peerAddr;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        OnConnect(0);
    } else if (errno == EINPROGRESS) {
        Wake();
        std::unique_lock lock(m_eventMutex);
        bool done = m_eventCv.wait_for(lock, Timeout("client.connect", std::chrono::milliseconds(60000)),
                                       [this] { return m_connectSignalled; });
        lock.unlock();
        if (!done) OnClose(0);
    } else {
        int error = errno;
        OnClose(0);
        ReportErrno(error);
        return false;
    }
    std::lock_guard closeLock(m_closeLock);
    return m_state == Connected;
}

bool CClientSocket::Disconnect() {
    std::lock_guard connectLock(m_connectLock);
    if (m_state == Disconnected) return true;
    {
        std::lock_guard lock(m_closeLock);
        SetConnectSignal(false);
        m_state = Closing;
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_WR);
    }
    Wake();
    std::unique_lock lock(m_eventMutex);
    bool done = m_eventCv.wait_for(lock, Timeout("client.disconnect", std::chrono::milliseconds(10000)),
                                   [this] { return m_connectSignalled; });
    lock.unlock();
    if (!done) OnClose(0);
    // The close handling of a derived class finishes under the close lock.
    std::lock_guard closeLock(m_closeLock);
    return m_state == Disconnected;
}

bool CClientSocket::Send(const char* data, size_t length) {
    std::unique_lock sendLock(m_sendLock);
    int fd;
    {
        std::lock_guard lock(m_closeLock);
        if (!m_created || !(m_mode & ModeTcp) || m_state != Connected || m_socket < 0) return false;
        fd = m_socket;
    }
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        int error = errno;
        sendLock.unlock();
        ReportErrno(error);
        Disconnect();
        return false;
    }
    return true;
}

void CClientSocket::OnError(const std::string&) {}
void CClientSocket::OnReceive(const char*, size_t) {}
void CClientSocket::OnTimeout() {}

void CClientSocket::OnConnect(int error) {
    {
        std::lock_guard lock(m_closeLock);
        m_state = error == 0 ? Connected : Disconnected;
        SetConnectSignal(true);
    }
    Wake();
}

// Set under the close lock together with the state, so a connect that starts right after a
// close never sees that close's signal as its own outcome.
void CClientSocket::SetConnectSignal(bool on) {
    {
        std::lock_guard lock(m_eventMutex);
        m_connectSignalled = on;
    }
    if (on) m_eventCv.notify_all();
}

void CClientSocket::OnRead(int index) {
    if (index != 0) return;
    int fd;
    {
        std::lock_guard lock(m_closeLock);
        fd = m_socket;
    }
    if (fd < 0) return;
    std::vector<char> buffer(kReadSize);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
        OnReceive(buffer.data(), size_t(n));
    } else if (n == 0) {
        OnClose(0);
    } else if (errno != EAGAIN && errno != EINTR) {
        ReportErrno(errno);
        OnClose(0);
    }
}

void CClientSocket::OnClose(int index) {
    if (index != 0) return;
    {
        std::lock_guard lock(m_closeLock);
        if (m_state == Disconnected) return;
        m_state = Closing;
        MakeSocketLocked();
        m_state = Disconnected;
        SetConnectSignal(true);
    }
    Wake();
}

void CClientSocket::ReportErrno(int error) {
    if (error != 0) OnError(std::strerror(error));
}

bool CClientSocket::MakeSocketLocked() {
    CloseSocketLocked();
    ++m_generation;
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        ReportErrno(errno);
        return false;
    }
    return true;
}

void CClientSocket::CloseSocketLocked() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

void CClientSocket::Wake() {
    if (m_wake < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
}

void CClientSocket::StopEvents() {
    if (!m_thread.joinable()) return;
    m_stop = true;
    Wake();
    m_thread.join();
}

void CClientSocket::EventThread() {
    while (!m_stop) {
        int fd;
        uint64_t generation;
        short interest = 0;
        {
            std::lock_guard lock(m_closeLock);
            fd = m_socket;
            generation = m_generation;
            State s = m_state;
            if (s == Connecting) interest = POLLOUT;
            else if (s == Connected || s == Closing) interest = POLLIN;
        }
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {interest ? fd : -1, interest, 0}};
        int n = ::poll(fds, 2, m_waitTimeoutMs);
        if (m_stop) break;
        if (n == 0) {
            OnTimeout();
            continue;
        }
        if (n < 0) continue;   // EINTR
        if (fds[0].revents) {
            uint64_t value;
            [[maybe_unused]] ssize_t r = ::read(m_wake, &value, sizeof value);
        }
        if (fds[1].revents) HandleEvents(fd, fds[1].revents, generation);
    }
}

void CClientSocket::HandleEvents(int fd, short revents, uint64_t generation) {
    std::lock_guard lock(m_closeLock);
    // Notices of a socket that was replaced meanwhile belong to no connection any more.
    if (generation != m_generation || fd != m_socket) return;
    if (m_state == Connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error == 0 && !(revents & POLLOUT)) error = ECONNREFUSED;
        OnConnect(error);
        return;
    }
    OnRead(0);
}

#include "common/client_socket.h"

#include "common/logger.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "platform/icmp.h"
#include "platform/socket_send.h"
#include "platform/system_error.h"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {
const char* const kThreadFailed = "Ошибка создания потока на обработку событий";
const char* const kIcmpSkipped =
    "[ClientSocket] Проверка доступности по ICMP пропущена: процессу не разрешен ICMP-сокет.";
constexpr size_t kMaxErrorText = 2047;

// The designed send waited without limit; a peer that stops reading must not hold the sender.
SendDeadline SendLimit() { return std::chrono::steady_clock::now() + Timeout("clientsocket.send", 60000ms); }

bool SameSender(const sockaddr_in& from, const sockaddr_in& peer) {
    if (peer.sin_addr.s_addr == htonl(INADDR_BROADCAST)) return true;  // answers come from the hosts
    return from.sin_addr.s_addr == peer.sin_addr.s_addr && from.sin_port == peer.sin_port;
}

// The TCP socket whose notice this thread is delivering, and for which object. Another thread
// may replace that socket at any moment of the notice, so the base operations it reaches act on
// this socket only and not at all once it is no longer the current one.
struct TcpNotice {
    const CClientSocket* owner = nullptr;
    std::shared_ptr<UniqueFd> socket;
};
thread_local TcpNotice t_notice;

class NoticeScope {
public:
    NoticeScope(const CClientSocket* owner, std::shared_ptr<UniqueFd> socket) : m_saved(std::move(t_notice)) {
        t_notice = {owner, std::move(socket)};
    }
    ~NoticeScope() { t_notice = std::move(m_saved); }
    NoticeScope(const NoticeScope&) = delete;
    NoticeScope& operator=(const NoticeScope&) = delete;

private:
    TcpNotice m_saved;
};
}  // namespace

CClientSocket::CClientSocket() = default;

CClientSocket::~CClientSocket() { Destroy(); }

bool CClientSocket::Open() { return Create(kModeTcp | kModeUdp | kModeIcmp); }

void CClientSocket::OnError(const char*) {}
void CClientSocket::OnReceive(const char*, size_t) {}
void CClientSocket::OnReceiveFrom(const char*, size_t) {}
void CClientSocket::OnTimeout() {}

void CClientSocket::OnConnect(int error) {
    SocketPtr notice = TakeNotice();
    {
        std::lock_guard lock(m_socketLock);
        // The outcome of a connect given up meanwhile must not answer the attempt after it.
        if (notice && (notice != m_tcp || !m_connectPending)) return;
        m_connectPending = false;
        state = error == 0 ? kConnected : kDisconnected;
    }
    SignalConnectEvent();
}

// Once per notice: what a callback does after it (a Connect from OnReceive) acts on the current
// socket as usual.
CClientSocket::SocketPtr CClientSocket::TakeNotice() const {
    if (t_notice.owner != this) return nullptr;
    t_notice.owner = nullptr;
    return std::move(t_notice.socket);
}

bool CClientSocket::IsCurrentTcp(const SocketPtr& tcp) const {
    std::lock_guard lock(m_socketLock);
    return tcp == m_tcp;
}

bool CClientSocket::Create(int newMode) {
    Destroy();
    m_eventGate.Reopen();
    mode = newMode;
    ResetConnectEvent();
    if (!m_wakeup.Valid()) {
        ReportSystemError(m_wakeup.Error());
        return false;
    }
    if (((newMode & kModeTcp) && !MakeTcpSocket()) || ((newMode & kModeUdp) && !MakeUdpSocket())) {
        std::lock_guard lock(m_socketLock);
        m_tcp.reset();
        m_udp.reset();
        return false;
    }
    stop = false;
    {
        std::lock_guard lock(m_socketLock);
        m_claimed = m_aside = false;
    }
    try {
        eventThread = std::thread([this] { RunGuarded("[ClientSocket]", [this] { EventThread(); }); });
        m_eventThreadId = eventThread.get_id();
    } catch (const std::system_error&) {
        OnError(kThreadFailed);
        std::lock_guard lock(m_socketLock);
        m_tcp.reset();
        m_udp.reset();
        return false;
    }
    created = true;
    return true;
}

void CClientSocket::Destroy() {
    if (eventThread.joinable()) {
        state = kDisconnecting;
        if (auto tcp = CurrentTcp()) ::shutdown(tcp->Get(), SHUT_WR);
        stop = true;
        m_wakeup.Signal();
        if (eventThread.get_id() == std::this_thread::get_id())
            eventThread.detach();  // destroyed from its own callback: it ends on return
        else
            eventThread.join();
    }
    std::lock_guard lock(m_socketLock);
    m_tcp.reset();
    m_udp.reset();
    m_connectPending = false;
    created = false;
    state = kDisconnected;
}

bool CClientSocket::MakeTcpSocket() {
    auto s = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!*s) {
        ReportSystemError(errno);
        return false;
    }
    std::lock_guard lock(m_socketLock);
    m_tcp = std::move(s);
    m_tcpUsed = false;
    m_connectPending = false;
    return true;
}

bool CClientSocket::MakeUdpSocket() {
    auto s = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!*s || ::setsockopt(s->Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ReportSystemError(errno);
        return false;
    }
    std::lock_guard lock(m_socketLock);
    m_udp = std::move(s);
    return true;
}

CClientSocket::SocketPtr CClientSocket::CurrentTcp() const {
    std::lock_guard lock(m_socketLock);
    return m_tcp;
}

sockaddr_in CClientSocket::TcpPeer() const {
    std::lock_guard lock(m_socketLock);
    return m_tcpPeer;
}

sockaddr_in CClientSocket::UdpPeer() const {
    std::lock_guard lock(m_socketLock);
    return m_udpPeer;
}

bool CClientSocket::SetTcpPeer(const char* host, int port) {
    if (!Disconnect()) return false;
    return SetPeer(m_tcpPeer, host, port, SOCK_STREAM);
}

bool CClientSocket::SetUdpPeer(const char* host, int port) { return SetPeer(m_udpPeer, host, port, SOCK_DGRAM); }

bool CClientSocket::SetPeer(sockaddr_in& peer, const char* host, int port, int socketType) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socketType;
    addrinfo* found = nullptr;
    bool resolved = host && ::getaddrinfo(host, nullptr, &hints, &found) == 0 && found;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (resolved) address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found) ::freeaddrinfo(found);
    std::lock_guard lock(m_socketLock);
    peer = address;
    return resolved;
}

bool CClientSocket::FinishEvents(std::chrono::steady_clock::time_point deadline) {
    m_eventGate.Close();
    return m_eventGate.WaitIdle(deadline);
}

void CClientSocket::SignalConnectEvent() {
    std::lock_guard lock(m_eventLock);
    m_connectSignalled = true;
    m_eventCv.notify_all();
}

void CClientSocket::ResetConnectEvent() {
    std::lock_guard lock(m_eventLock);
    m_connectSignalled = false;
}

bool CClientSocket::WaitConnectEvent(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_eventLock);
    return m_eventCv.wait_for(lock, limit, [this] { return m_connectSignalled; });
}

bool CClientSocket::Connect() {
    std::lock_guard guard(connectLock);
    if (!created || !(mode & kModeTcp)) return false;
    if (state == kConnected) return true;
    if (!Disconnect()) return false;
    state = kConnecting;
    bool present, used;
    {
        std::lock_guard lock(m_socketLock);
        present = m_tcp != nullptr;
        used = m_tcpUsed;
    }
    if (!present || used) {
        OnClose(0);  // makes a fresh socket; one whose connect failed is not used again
        if (!present) return false;
        state = kConnecting;
    }
    ResetConnectEvent();
    int error = StartConnect();
    if (error != 0 && error != EINPROGRESS) {
        OnClose(0);
        if (error != ECANCELED) ReportSystemError(error);
        return false;
    }
    m_wakeup.Signal();
    if (!WaitConnectEvent(Timeout("clientsocket.connect", 60000ms))) OnClose(0);
    return state == kConnected;
}

int CClientSocket::StartConnect() {
    std::lock_guard lock(m_socketLock);
    if (!m_tcp) return ENOTSOCK;
    // Address 0 is an unresolved host; Linux would take it for this very host.
    if (m_tcpPeer.sin_addr.s_addr == htonl(INADDR_ANY)) return EDESTADDRREQ;
    if (ConnectStopped()) return ECANCELED;
    m_tcpUsed = true;
    int error = ::connect(m_tcp->Get(), reinterpret_cast<const sockaddr*>(&m_tcpPeer), sizeof m_tcpPeer) == 0 ? 0 : errno;
    m_connectPending = error == 0 || error == EINPROGRESS;
    return error;
}

bool CClientSocket::Disconnect() {
    std::lock_guard guard(connectLock);
    if (state == kDisconnected) return true;
    ResetConnectEvent();
    state = kDisconnecting;
    if (auto tcp = CurrentTcp()) ::shutdown(tcp->Get(), SHUT_WR);
    m_wakeup.Signal();
    if (!WaitConnectEvent(Timeout("clientsocket.disconnect", 10000ms))) OnClose(0);
    return state == kDisconnected;
}

void CClientSocket::OnClose(int index) {
    if (index == 0) CloseTcp(false);
}

void CClientSocket::ResetTcp() { CloseTcp(true); }

void CClientSocket::CloseTcp(bool reset) {
    SocketPtr notice = TakeNotice();
    std::lock_guard guard(closeLock);
    if (state == kDisconnected) return;
    // Only a close replaces the socket, and closes are one at a time: the check holds to the end.
    SocketPtr old = CurrentTcp();
    if (notice && notice != old) return;  // the notice of a socket replaced meanwhile
    state = kDisconnecting;
    // A connect to no address dissolves a TCP connection at once, with a reset and no FIN first.
    const sockaddr none{AF_UNSPEC, {}};
    if (old && reset) ::connect(old->Get(), &none, sizeof none);
    if (old) ::shutdown(old->Get(), SHUT_RDWR);
    auto fresh = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int error = *fresh ? 0 : errno;
    {
        std::lock_guard lock(m_socketLock);
        m_tcp = *fresh ? std::move(fresh) : nullptr;
        m_tcpUsed = false;
        m_connectPending = false;
    }
    if (error) ReportSystemError(error);
    state = kDisconnected;
    SignalConnectEvent();
    m_wakeup.Signal();
}

bool CClientSocket::Send(const char* data, size_t length) {
    if (!created || !(mode & kModeTcp) || state != kConnected || (!data && length)) return false;
    auto tcp = CurrentTcp();
    if (!tcp) return false;
    int error;
    {
        std::lock_guard lock(m_sendLock);
        error = SendStream(tcp->Get(), data, length, SendLimit());
    }
    if (error) {
        ReportSystemError(error);
        Disconnect();
        return false;
    }
    tracer.TraceWrite("TCP", data, length);
    return true;
}

bool CClientSocket::SendTo(const char* data, size_t length) {
    if (!created || !(mode & kModeUdp) || !m_udp || (!data && length)) return false;
    sockaddr_in peer = UdpPeer();
    if (int error = SendDatagram(m_udp->Get(), data, length, peer, SendLimit())) {
        ReportSystemError(error);
        return false;
    }
    tracer.TraceWrite("UDP", data, length);
    return true;
}

bool CClientSocket::Ping(bool useUdpPeer) {
    if (!created || !(mode & kModeIcmp)) return false;
    uint32_t target = (useUdpPeer ? UdpPeer() : TcpPeer()).sin_addr.s_addr;
    IcmpResult result = IcmpEcho(target, Timeout("clientsocket.ping", 1000ms));
    switch (result.status) {
    case IcmpStatus::Reply:
        return true;
    case IcmpStatus::Unavailable: {
        static std::once_flag logged;
        std::call_once(logged, [] { WriteLog(kIcmpSkipped); });
        return true;
    }
    case IcmpStatus::Failed:
        ReportSystemError(result.error);
        return false;
    default:
        return false;
    }
}

void CClientSocket::ReportError(const char* text) {
    if (!text) return;
    std::string copy(text, strnlen(text, kMaxErrorText));
    while (!copy.empty() && (copy.back() == '\r' || copy.back() == '\n')) copy.pop_back();
    OnError(copy.c_str());
}

void CClientSocket::ReportSystemError(int error) {
    std::string text = SystemErrorText(error);
    if (!text.empty()) ReportError(text.c_str());
}

void CClientSocket::OnRead(int index) {
    if (index == 0)
        ReadTcp();
    else if (index == 1)
        ReadUdp();
}

void CClientSocket::ReadTcp() {
    SocketPtr notice = TakeNotice();
    SocketPtr tcp = notice ? notice : CurrentTcp();
    if (!tcp || !IsCurrentTcp(tcp)) return;
    char buffer[kReadSize];
    ssize_t n = ::recv(tcp->Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    TakeTcpRead(tcp, buffer, n, errno);
}

void CClientSocket::TakeTcpRead(const SocketPtr& tcp, const char* data, ssize_t n, int error) {
    // What a socket given up meanwhile still yields belongs to no connection of ours.
    if (!IsCurrentTcp(tcp)) return;
    if (n == 0) {
        // The peer closed: no bytes to pass on, the close follows as its own notice.
        NoticeScope lost(this, tcp);
        OnClose(0);
        return;
    }
    if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        ReportSystemError(error);
        NoticeScope lost(this, tcp);
        OnClose(0);
        return;
    }
    tracer.TraceRead("TCP", data, size_t(n));
    if (CWorkGate::Pass pass = m_eventGate.Enter()) OnReceive(data, size_t(n));
}

// Datagrams of any sender but the UDP peer are dropped: only the configured device speaks here.
void CClientSocket::ReadUdp() {
    if (!m_udp) return;
    char buffer[kReadSize];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(m_udp->Get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
            ReportSystemError(errno);
            OnClose(1);
        }
        return;
    }
    if (n == 0 || !SameSender(from, UdpPeer())) return;
    tracer.TraceRead("UDP", buffer, size_t(n));
    if (CWorkGate::Pass pass = m_eventGate.Enter()) OnReceiveFrom(buffer, size_t(n));
}

void CClientSocket::DispatchTcp(const SocketPtr& tcp, short revents) {
    bool pending;
    {
        std::lock_guard lock(m_socketLock);
        if (tcp != m_tcp) return;  // replaced meanwhile: the old socket's events are void
        pending = m_connectPending;
    }
    NoticeScope notice(this, tcp);
    if (pending) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(tcp->Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        OnConnect(error);
        return;
    }
    // One read takes what has come whole; a read of nothing is the peer's close (ReadTcp).
    if (revents & POLLIN)
        OnRead(0);
    else if (revents & (POLLHUP | POLLERR))
        OnClose(0);
}

// While a caller has claimed the sockets, the thread still carries a connect and a close under
// way (their callers wait for it) but reads nothing else.
void CClientSocket::EventThread() {
    while (!stop) {
        SocketPtr tcp;
        pollfd fds[3] = {{m_wakeup.Fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        bool claimed;
        {
            std::lock_guard lock(m_socketLock);
            int s = state;
            claimed = m_claimed;
            if (m_tcp && (m_connectPending || (!claimed && s == kConnected) || s == kDisconnecting)) {
                tcp = m_tcp;
                fds[1] = {tcp->Get(), short(m_connectPending ? POLLOUT : POLLIN), 0};
            }
            if (m_udp && !claimed) fds[2] = {m_udp->Get(), POLLIN, 0};
            if (claimed && !m_aside) {
                m_aside = true;
                m_asideCv.notify_all();
            }
        }
        int n = ::poll(fds, 3, int(waitTimeout.load()));
        if (stop) break;
        if (n == 0) {
            // The caller's reads are the link's events meanwhile.
            const auto quiet = std::chrono::steady_clock::now().time_since_epoch() -
                               std::chrono::nanoseconds(m_directEvent.load(std::memory_order_relaxed));
            if (!claimed || quiet >= std::chrono::milliseconds(waitTimeout.load())) {
                if (CWorkGate::Pass pass = m_eventGate.Enter()) OnTimeout();
            }
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            ReportSystemError(errno);
            OnClose(0);
            continue;
        }
        if (fds[0].revents) m_wakeup.Clear();
        if (tcp && fds[1].revents) DispatchTcp(tcp, fds[1].revents);
        if (fds[2].revents & POLLIN) OnRead(1);
    }
}

// ---- a caller reads for itself -----------------------------------------------------------------

bool CClientSocket::ClaimReading() {
    if (!created || std::this_thread::get_id() == m_eventThreadId) return false;
    {
        std::lock_guard lock(m_socketLock);
        if (m_claimed) return false;
        m_claimed = true;
        m_aside = false;
    }
    m_wakeup.Signal();
    if (WaitAside()) return true;
    ReleaseReading();
    return false;
}

// The event thread is out of its poll on the sockets once it has built its next set without them.
bool CClientSocket::WaitAside() {
    std::unique_lock lock(m_socketLock);
    return m_asideCv.wait_for(lock, Timeout("clientsocket.claim", 1000ms), [this] { return m_aside || stop; }) &&
           m_aside;
}

void CClientSocket::ReleaseReading() {
    {
        std::lock_guard lock(m_socketLock);
        if (!m_claimed) return;
    }
    // Only the claiming thread releases: the socket is still its own here.
    EndBlockingReads();
    {
        std::lock_guard lock(m_socketLock);
        m_claimed = m_aside = false;
    }
    m_wakeup.Signal();
}

DirectRead CClientSocket::ReceiveDirect(std::chrono::steady_clock::time_point deadline) {
    SocketPtr tcp, udp;
    {
        std::lock_guard lock(m_socketLock);
        if (!m_claimed || !m_aside) return DirectRead::Unavailable;
        if (m_tcp && !m_connectPending && state == kConnected) tcp = m_tcp;
        udp = m_udp;
    }
    if (!tcp && !udp) return DirectRead::Unavailable;
    if (tcp && !udp) return ReceiveTcpDirect(tcp, deadline);
    pollfd fds[2] = {{tcp ? tcp->Get() : -1, POLLIN, 0}, {udp ? udp->Get() : -1, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(fds, 2, int(std::max<int64_t>(left.count(), 0)));
        if (n > 0) break;
        if (n == 0) return DirectRead::TimedOut;
        if (errno != EINTR) {
            ReportSystemError(errno);
            return DirectRead::Unavailable;
        }
    }
    m_directEvent.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (fds[1].revents & POLLIN) ReadUdp();
    if (tcp && fds[0].revents) {
        if (fds[0].revents & POLLIN) {
            NoticeScope notice(this, tcp);
            ReadTcp();
        } else {
            NoticeScope lost(this, tcp);
            OnClose(0);
        }
    }
    return DirectRead::Received;
}

// A load waits for each answer in one blocking receive with the socket's receive time-out, as a
// plain blocking client would, instead of a poll and a receive: one system call less a record.
// The other reads and sends of the socket say MSG_DONTWAIT themselves, so the socket being
// blocking meanwhile changes nothing for them. The time-out is set again only when the time
// left differs from it by more than a millisecond (each answer of a load gets the same time).
DirectRead CClientSocket::ReceiveTcpDirect(const SocketPtr& tcp, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const int fd = tcp->Get();
    if (m_blockingTcp.lock() != tcp) {
        EndBlockingReads();
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            ReportSystemError(errno);
            return DirectRead::Unavailable;
        }
        m_blockingTcp = tcp;
        m_receiveTimeout = microseconds(0);
    }
    char buffer[kReadSize];
    for (;;) {
        const auto left = ceil<microseconds>(deadline - steady_clock::now());
        int flags = 0;
        if (left <= microseconds(0)) {
            flags = MSG_DONTWAIT;
        } else if (left - m_receiveTimeout > milliseconds(1) || m_receiveTimeout - left > milliseconds(1)) {
            // A time-out a little short ends the receive a little early: the loop waits the rest.
            timeval tv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
                ReportSystemError(errno);
                return DirectRead::Unavailable;
            }
            m_receiveTimeout = left;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, flags);
        const int error = errno;
        if (n < 0 && error == EINTR) continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (flags == MSG_DONTWAIT || steady_clock::now() >= deadline) return DirectRead::TimedOut;
            continue;
        }
        m_directEvent.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        NoticeScope notice(this, tcp);
        TakeTcpRead(tcp, buffer, n, error);
        return DirectRead::Received;
    }
}

// The socket the claiming thread made blocking is non-blocking again (when it is still in use).
void CClientSocket::EndBlockingReads() {
    if (SocketPtr tcp = m_blockingTcp.lock(); tcp && IsCurrentTcp(tcp)) {
        const int flags = ::fcntl(tcp->Get(), F_GETFL);
        if (flags >= 0) ::fcntl(tcp->Get(), F_SETFL, flags | O_NONBLOCK);
    }
    m_blockingTcp.reset();
}

#include "server/transport/server_socket.h"

#include "common/fault_point.h"
#include "common/format.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "platform/socket_send.h"
#include "platform/system_error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

using namespace std::chrono_literals;

namespace {
const char* const kThreadFailed = "Ошибка создания потока на обработку событий";
const char* const kNoPorts = "Внимание. Не установлен ни один порт для прослушивания";
const char* const kUdpBack = "Связь восстановлена";
constexpr size_t kMaxErrorText = 1023;
constexpr int kSlotBits = 6;
constexpr uint32_t kMaxGeneration = (1u << (31 - kSlotBits)) - 1;
// Tags of the event thread's own sockets; a connection's tag is its id (always >= 64).
constexpr uint64_t kWakeTag = 0, kListenerTag = 1, kUdpTag = 2;
constexpr int kEventsPerWait = CServerSocket::kSlots + 1;

// How soon the event thread reads for a connection whose reader is busy with a command.
constexpr auto kWatchTick = 20ms;
// A reader thread's connection and its hold on it, for ResumeReading from inside OnReceive.
thread_local std::unique_lock<std::mutex>* t_readHold = nullptr;
thread_local int t_reading = 0;
// The reader's connection: its own look-ups need no lock shared with every other reader.
thread_local std::shared_ptr<void> t_readConnection;

// The designed send waited without limit; a client that stops reading must not hold the sender.
SendDeadline SendLimit() { return std::chrono::steady_clock::now() + Timeout("serversocket.send", 60000ms); }

// A refused caller gets a reset at once instead of a connection that goes nowhere.
void Refuse(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

sockaddr_in AnyAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    return a;
}
}  // namespace

namespace {
// The events of a socket nobody listens to.
IServerSocketEvents& NoServerEvents() {
    static IServerSocketEvents none;
    return none;
}
}  // namespace

CServerSocket::CServerSocket(int tcp, int udp, IServerSocketEvents* events, Concurrency concurrency)
    : tcpPort(tcp),
      udpPort(udp),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_events(events ? *events : NoServerEvents()),
      m_concurrency(concurrency) {
    // Kept for Create, which tells it: errno then is another call's.
    m_setupError = !m_epoll ? errno : m_wakeup.Error();
    Watch(m_wakeup.Fd(), EPOLLIN, kWakeTag);
}

void CServerSocket::Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, fd, &e) != 0 && errno == EEXIST)
        ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, fd, &e);
}

void CServerSocket::Unwatch(int fd) { ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr); }

CServerSocket::~CServerSocket() { Stop(); }

bool CServerSocket::Open() { return Create(tcpPort, udpPort); }

void IServerSocketEvents::OnReceive(int, const char*, size_t) {}
void IServerSocketEvents::OnReceiveFrom(const sockaddr_in*, socklen_t, const char*, size_t) {}
void IServerSocketEvents::OnTimeout() {}
void IServerSocketEvents::OnError(const char*) {}
void IServerSocketEvents::OnUdpOpened(int) {}
bool IServerSocketEvents::AcceptFilter(const sockaddr_in*) { return true; }
bool IServerSocketEvents::OnPeerFinished(int) { return false; }

bool CServerSocket::PeerAllowed(const sockaddr_in& caller) const {
    const uint32_t peer = allowedPeer;
    return peer == 0 || caller.sin_addr.s_addr == peer;
}

int CServerSocket::SlotOf(int connection) {
    if (connection < 0) return -1;
    int slot = connection & ((1 << kSlotBits) - 1);
    return slot >= kFirstConnection && slot < kSlots ? slot : -1;
}

namespace {
// "Error %u: %s" with the system's text for errno `error`; empty without a text.
std::string ErrorLine(int error) {
    std::string text = SystemErrorText(error);
    if (text.empty()) return text;
    std::string line = Format("Error %u: %s", unsigned(error), text.c_str());
    if (line.size() > kMaxErrorText) line.resize(kMaxErrorText);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}
}  // namespace

void CServerSocket::ReportError(int error) {
    const std::string line = ErrorLine(error);
    if (!line.empty()) m_events.OnError(line.c_str());
}

bool CServerSocket::Create(int tcp, int udp) {
    Stop();
    if (!m_wakeup.Valid() || !m_epoll) {
        ReportError(m_setupError);
        return false;
    }
    if ((tcp && !OpenListener(tcp)) || (udp && !OpenUdp(udp))) {
        CloseAll();
        return false;
    }
    if (!tcp && !udp) {
        m_events.OnError(kNoPorts);
        return true;
    }
    stopping = false;
    m_eventGate.Reopen();
    try {
        m_eventThread = std::thread([this] { RunGuarded("[ServerSocket]", [this] { EventThread(); }); });
    } catch (const std::system_error&) {
        m_events.OnError(kThreadFailed);
        CloseAll();
        return false;
    }
    open = true;
    return true;
}

// The listener may take its port again at once after a restart (TIME_WAIT connections of the
// last run would block the bind for a minute otherwise).
bool CServerSocket::OpenListener(int port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in a = AnyAddress(port);
    if (!s || ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.Get(), kMaxConnections) != 0) {
        ReportError(errno);
        return false;
    }
    Watch(s.Get(), EPOLLIN, kListenerTag);
    std::lock_guard lock(m_lock);
    m_listener = std::move(s);
    return true;
}

bool CServerSocket::OpenUdp(int port) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = AnyAddress(port);
    int on = 1;
    if (s && shareUdpPort && ::setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ReportError(errno);
        return false;
    }
    if (!s || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ReportError(errno);
        return false;
    }
    m_events.OnUdpOpened(s.Get());
    Watch(s.Get(), EPOLLIN, kUdpTag);
    std::lock_guard lock(m_lock);
    m_udp = std::make_shared<const UniqueFd>(std::move(s));
    return true;
}

void CServerSocket::Stop() {
    StopEvents();
    CloseAll();
    open = false;
}

void CServerSocket::StopEvents() {
    stopping = true;
    m_wakeup.Signal();
    if (m_eventThread.joinable()) {
        if (m_eventThread.get_id() == std::this_thread::get_id())
            m_eventThread.detach();  // stopped from its own callback: it ends on return
        else
            m_eventThread.join();
    }
    EndReaders();
}

bool CServerSocket::FinishEvents(std::chrono::steady_clock::time_point deadline) {
    m_eventGate.Close();
    return m_eventGate.WaitIdle(deadline);
}

// The readers stop reading (their receiving halves are shut) and end after what they are doing,
// which may be an owner's long work; the connections still take sends.
void CServerSocket::EndReaders() {
    std::list<Reader> readers;
    {
        std::lock_guard lock(m_readerLock);
        readers.swap(m_readers);
    }
    if (readers.empty()) return;
    {
        std::shared_lock lock(m_lock);
        for (auto& c : m_slots)
            if (c) ::shutdown(c->fd.Get(), SHUT_RD);
    }
    // From here the stop waits for the owners' work still under way on the readers.
    FaultPoint("serversocket.readers");
    for (Reader& r : readers) {
        if (!r.thread.joinable()) continue;
        if (r.thread.get_id() == std::this_thread::get_id())
            r.thread.detach();
        else
            r.thread.join();
    }
}

bool CServerSocket::OnReaderThread() { return t_reading != 0; }

void CServerSocket::EndResume(int connection) {
    if (connection != t_reading || !t_readHold || t_readHold->owns_lock()) return;
    if (ConnectionPtr c = FindHere(connection)) EndWatch(*c);
}

// Most commands end within microseconds: the connection is only marked here, and the event
// thread starts watching it at its next tick if the work still goes on (see WatchBusy).
void CServerSocket::ResumeReading(int connection) {
    if (connection != t_reading || !t_readHold || !t_readHold->owns_lock()) return;
    ConnectionPtr c = FindHere(connection);
    if (!c) return;
    c->watch = Watch::kWanted;
    t_readHold->unlock();
}

void CServerSocket::EndWatch(Connection& c) {
    if (c.watch.exchange(Watch::kNone) == Watch::kOn) Unwatch(c.fd.Get());
}

// The event thread's tick: connections whose readers are still busy are read here from now on.
void CServerSocket::WatchBusy() {
    std::shared_lock lock(m_lock);
    for (const ConnectionPtr& c : m_slots) {
        if (!c || c->watch != Watch::kWanted) continue;
        Watch(c->fd.Get(), EPOLLIN | EPOLLONESHOT, uint64_t(c->id));
        auto wanted = Watch::kWanted;
        // The reader came back meanwhile and found nothing to undo.
        if (!c->watch.compare_exchange_strong(wanted, Watch::kOn)) Unwatch(c->fd.Get());
    }
}

// Under m_lock. Finished readers are joined here, so that their number stays that of the
// connections.
bool CServerSocket::StartReader(const ConnectionPtr& c) {
    std::lock_guard lock(m_readerLock);
    for (auto it = m_readers.begin(); it != m_readers.end();) {
        // Read once: a reader that ends between two reads would be erased while still joinable.
        if (!it->done) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        it = m_readers.erase(it);
    }
    Reader& r = m_readers.emplace_back();
    try {
        r.thread = std::thread([this, c, &r] { RunGuarded("[ServerSocket]", [&] { ReaderThread(c, &r); }); });
    } catch (const std::system_error&) {
        m_readers.pop_back();
        m_events.OnError(kThreadFailed);
        return false;
    }
    return true;
}

void CServerSocket::ReaderThread(ConnectionPtr c, Reader* self) {
    const int fd = c->fd.Get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);   // sends never block: MSG_DONTWAIT
    std::unique_lock hold(c->readLock);
    t_reading = c->id;
    t_readConnection = c;
    char buffer[kReadSize];
    while (!stopping) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (stopping || c->closed) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ReportError(errno);
            CloseConnection(c->id);
            break;
        }
        if (n == 0) {
            // The client closed, or only finished sending; the event thread may have seen it first.
            if (!c->readClosed.exchange(true) && !m_events.OnPeerFinished(c->id)) CloseConnection(c->id);
            break;
        }
        tracer.TraceRead("TCP", buffer, size_t(n));
        t_readHold = &hold;
        if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceive(c->id, buffer, size_t(n));
        t_readHold = nullptr;
        if (!hold.owns_lock()) {
            // Back from the owner's work: the event thread stops reading for it.
            EndWatch(*c);
            hold.lock();
        }
    }
    t_reading = 0;
    t_readConnection.reset();
    self->done = true;
}

// The event thread reads a connection whose reader is busy in OnReceive; its reader may have
// taken it back meanwhile.
void CServerSocket::ReadWatched(const ConnectionPtr& c) {
    std::unique_lock hold(c->readLock, std::try_to_lock);
    if (!hold || c->watch != Watch::kOn || c->readClosed) return;
    char buffer[kReadSize];
    ssize_t n = ::recv(c->fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ReportError(errno);
            CloseConnection(c->id);
            return;
        }
    } else if (n == 0) {
        c->readClosed = true;
        if (!m_events.OnPeerFinished(c->id)) CloseConnection(c->id);
        return;
    } else {
        tracer.TraceRead("TCP", buffer, size_t(n));
        if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceive(c->id, buffer, size_t(n));
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLONESHOT;
    e.data.u64 = uint64_t(c->id);
    if (c->watch == Watch::kOn) ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_MOD, c->fd.Get(), &e);
}

void CServerSocket::CloseAll() {
    std::array<ConnectionPtr, kSlots> gone;
    {
        std::lock_guard lock(m_lock);
        gone.swap(m_slots);
        m_listener.Reset();
        if (m_udp) Unwatch(m_udp->Get());   // a holder of the handle may keep it open a while
        m_udp.reset();
        connectionCount = 0;
    }
    for (auto& c : gone)
        if (c) {
            c->closed = true;
            Unwatch(c->fd.Get());
            ::shutdown(c->fd.Get(), SHUT_RDWR);
        }  // a sender still blocked in Send fails now
}

std::shared_ptr<const UniqueFd> CServerSocket::UdpSocket() const {
    std::shared_lock lock(m_lock);
    return m_udp;
}

CServerSocket::ConnectionPtr CServerSocket::Find(int connection) const {
    int slot = SlotOf(connection);
    if (slot < 0) return nullptr;
    std::shared_lock lock(m_lock);
    const auto& c = m_slots[size_t(slot)];
    return c && c->id == connection ? c : nullptr;
}

CServerSocket::ConnectionPtr CServerSocket::FindHere(int connection) const {
    if (connection != t_reading || !t_readConnection) return Find(connection);
    auto c = std::static_pointer_cast<Connection>(t_readConnection);
    return c->id == connection && !c->closed ? c : nullptr;
}

bool CServerSocket::IsConnected(int connection) const { return Find(connection) != nullptr; }

bool CServerSocket::ClientWaits(int connection) const {
    ConnectionPtr c = FindHere(connection);
    if (!c) return false;
    // The kernel's state, not the event thread's next read of it: a reset counts from the moment it
    // arrives, before the same client's next connection can be served.
    pollfd p{c->fd.Get(), 0, 0};
    if (::poll(&p, 1, 0) < 0) return true;   // cannot be told: as it was
    return (p.revents & (POLLERR | POLLHUP)) == 0;
}

void CServerSocket::CloseConnection(int connection) {
    int slot = SlotOf(connection);
    if (slot < 0) return;
    ConnectionPtr c;
    {
        std::lock_guard lock(m_lock);
        auto& entry = m_slots[size_t(slot)];
        if (!entry || entry->id != connection) return;
        c = std::move(entry);
        entry.reset();
        c->closed = true;
        --connectionCount;
    }
    // Out of the event thread's set before the shutdown, so its end is not reported as an
    // event; the socket itself closes with its last user (a sender may still hold it).
    Unwatch(c->fd.Get());
    ::shutdown(c->fd.Get(), SHUT_RDWR);
}

// With readers per connection the thread also ticks while there are connections, to read those
// whose readers are busy; OnTimeout still comes after waitTimeout without events.
void CServerSocket::EventThread() {
    const bool readers = m_concurrency == Concurrency::kReaderPerConnection;
    std::array<epoll_event, kEventsPerWait> events;
    auto quietSince = std::chrono::steady_clock::now();
    while (!stopping) {
        const auto wait = std::chrono::milliseconds(waitTimeout.load());
        const bool tick = readers && connectionCount > 0;
        int timeout = int(wait.count());
        if (tick) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(quietSince + wait -
                                                                                   std::chrono::steady_clock::now());
            timeout = int(std::clamp<std::chrono::milliseconds>(left, 0ms, kWatchTick).count());
        }
        int n = ::epoll_wait(m_epoll.Get(), events.data(), int(events.size()), timeout);
        const int waitError = n < 0 ? errno : 0;   // before the look at busy readers makes calls of its own
        if (stopping) break;
        if (tick) WatchBusy();
        if (n == 0) {
            if (!tick || std::chrono::steady_clock::now() >= quietSince + wait) {
                if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnTimeout();
                quietSince = std::chrono::steady_clock::now();
            }
            continue;
        }
        quietSince = std::chrono::steady_clock::now();
        if (n < 0) {
            if (waitError != EINTR) ReportError(waitError);
            continue;
        }
        for (int i = 0; i < n && !stopping; ++i) {
            const uint64_t tag = events[size_t(i)].data.u64;
            if (tag == kWakeTag)
                m_wakeup.Clear();
            else if (tag == kListenerTag)
                Accept();
            else if (tag == kUdpTag)
                ReadUdp();
            else if (ConnectionPtr c = Find(int(tag)))
                m_concurrency == Concurrency::kReaderPerConnection ? ReadWatched(c) : ReadConnection(c);
        }
    }
}

void CServerSocket::Accept() {
    for (;;) {
        sockaddr_in caller{};
        socklen_t callerLength = sizeof caller;
        int fd = ::accept4(m_listener.Get(), reinterpret_cast<sockaddr*>(&caller), &callerLength,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ReportError(errno);
            return;
        }
        if (!Admit(caller, callerLength)) {
            ReportError(ECONNREFUSED);
            Refuse(fd);
            continue;
        }
        Place(fd);
    }
}

// The accept condition: not while stopping, not an empty caller, the filter, at most 50.
bool CServerSocket::Admit(const sockaddr_in& caller, socklen_t callerLength) {
    if (stopping || callerLength == 0 || !PeerAllowed(caller) || !m_events.AcceptFilter(&caller)) return false;
    return connectionCount < kMaxConnections;
}

void CServerSocket::Place(int fd) {
    // Each reply goes out in one write: waiting to join it with a later one only delays it.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Connection>();
    c->fd.Reset(fd);
    std::lock_guard lock(m_lock);
    for (int slot = kFirstConnection; slot < kSlots; ++slot) {
        auto& entry = m_slots[size_t(slot)];
        if (entry) continue;
        m_generation = m_generation >= kMaxGeneration ? 1 : m_generation + 1;
        c->id = int(m_generation << kSlotBits) | slot;
        if (m_concurrency == Concurrency::kOneThread)
            Watch(c->fd.Get(), EPOLLIN, uint64_t(c->id));
        else if (!StartReader(c))
            return;   // closed with `c`
        entry = std::move(c);
        ++connectionCount;
        return;
    }
}


void CServerSocket::ReadConnection(const ConnectionPtr& c) {
    if (c->readClosed) {
        CloseConnection(c->id);  // hang-up or error after the client's half-close
        return;
    }
    char buffer[kReadSize];
    ssize_t n = ::recv(c->fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        ReportError(errno);
        CloseConnection(c->id);
        return;
    }
    if (n == 0) {
        c->readClosed = true;  // the client closed, or only finished sending
        // A half-closed connection is only watched for its end (hang-up, error).
        Watch(c->fd.Get(), 0, uint64_t(c->id));
        if (!m_events.OnPeerFinished(c->id)) CloseConnection(c->id);
        return;
    }
    tracer.TraceRead("TCP", buffer, size_t(n));
    if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceive(c->id, buffer, size_t(n));
}

void CServerSocket::ReadUdp() {
    char buffer[kReadSize];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t n = ::recvfrom(m_udp->Get(), buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                           &senderLength);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) UdpFailed(errno);
        return;
    }
    const uint32_t peer = allowedPeer;
    if (peer != 0 && sender.sin_addr.s_addr != peer) return;
    UdpAnswered();
    tracer.TraceRead("UDP", buffer, size_t(n));
    if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceiveFrom(&sender, senderLength, buffer, size_t(n));
}

bool CServerSocket::Send(int connection, const char* data, size_t length) { return Send(connection, data, length, {}); }

bool CServerSocket::Send(int connection, const char* data, size_t length, const std::function<void()>& first) {
    ConnectionPtr c = FindHere(connection);
    if (!c || (!data && length)) return false;
    int error;
    {
        std::lock_guard lock(c->sendLock);
        if (first) first();
        error = SendStream(c->fd.Get(), data, length, SendLimit(), [] { FaultPoint("serversocket.full"); });
    }
    if (error) {
        ReportError(error);  // ETIMEDOUT: the client stopped reading
        CloseConnection(connection);
        return false;
    }
    tracer.TraceWrite("TCP", data, length);
    return true;
}

bool CServerSocket::SendTo(const sockaddr_in* address, const char* data, size_t length) {
    if (!address || (!data && length)) return false;
    const std::shared_ptr<const UniqueFd> udp = UdpSocket();   // open until the datagram is out
    if (!udp) return false;
    if (int error = SendDatagram(udp->Get(), data, length, *address, SendLimit())) {
        UdpFailed(error);
        return false;
    }
    tracer.TraceWrite("UDP", data, length);
    return true;
}

void CServerSocket::UdpFailed(int error) {
    const std::string line = ErrorLine(error);
    if (line.empty()) return;
    bool due = false;
    {
        std::lock_guard lock(m_udpFailureLock);
        m_udpFailing = true;
        due = m_udpFailure.Due(line);
    }
    if (due) m_events.OnError(line.c_str());
}

void CServerSocket::UdpAnswered() {
    if (!m_udpFailing.load(std::memory_order_relaxed)) return;
    bool told = false;
    {
        std::lock_guard lock(m_udpFailureLock);
        m_udpFailing = false;
        told = m_udpFailure.Succeeded();
    }
    if (told) m_events.OnError(kUdpBack);
}

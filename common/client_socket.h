#pragma once
// TCP client and UDP transport of network devices: at most one TCP connection to the TCP peer
// and one broadcast-capable UDP socket towards the UDP peer, served by one event thread that
// sleeps in poll(). Connect and Disconnect are synchronous with fixed waits; a closed
// connection leaves a fresh socket for the next Connect (the object never reconnects by
// itself). Derived protocol classes override the On* operations, which run on the event thread.
// A notice of a TCP socket that another thread has replaced meanwhile does nothing in the base
// operations it reaches: it can neither end the next connect nor touch the new socket.
// A derived class that overrides any of them calls Destroy() first in its destructor, so the
// event thread has ended before the derived part is gone.
#include "common/work_gate.h"
#include "common/transport_tracer.h"
#include "platform/direct_read.h"
#include "platform/unique_fd.h"
#include "platform/wakeup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <thread>

class CClientSocket {
public:
    // Bits of `mode`.
    static constexpr int kModeTcp = 1;
    static constexpr int kModeUdp = 2;  // with broadcast rights
    static constexpr int kModeIcmp = 4;  // the reachability check is allowed
    // Values of `state`.
    static constexpr int kDisconnected = 0;
    static constexpr int kConnected = 1;
    static constexpr int kDisconnecting = 2;
    static constexpr int kConnecting = 3;
    static constexpr size_t kReadSize = 4096;

    CClientSocket();
    virtual ~CClientSocket();
    CClientSocket(const CClientSocket&) = delete;
    CClientSocket& operator=(const CClientSocket&) = delete;

    virtual bool Open();  // Create(7)
    // Disconnects first (false when that fails); true when the host resolved. An unresolved
    // host leaves the peer address 0.
    virtual bool SetTcpPeer(const char* host, int port);
    virtual bool SetUdpPeer(const char* host, int port);
    virtual void OnError(const char* text);
    virtual void OnReceive(const char* data, size_t length);
    virtual void OnReceiveFrom(const char* data, size_t length);  // datagrams of the UDP peer only
    virtual void OnConnect(int error);  // errno of the connect, 0 on success
    virtual void OnRead(int index);     // 0 TCP, 1 UDP
    virtual void OnClose(int index);    // 0: replaces the TCP socket and marks the link disconnected
    virtual void OnTimeout();

    bool Create(int mode);
    // A peer address of 0 (an unresolved host) is refused with the system's text for EDESTADDRREQ.
    bool Connect();
    bool Disconnect();
    // The whole buffer or false (a failure disconnects).
    bool Send(const char* data, size_t length);
    bool SendTo(const char* data, size_t length);
    // ICMP echo to the TCP peer (or the UDP peer); true only for a reply from that host. Where
    // the process may not send ICMP the check is skipped (true) and that is logged once.
    bool Ping(bool useUdpPeer = false);
    // Text without trailing line ends, at most 2047 characters, to OnError.
    void ReportError(const char* text);
    // The system's text for errno `error`; nothing when it has none.
    void ReportSystemError(int error);

    sockaddr_in TcpPeer() const;
    sockaddr_in UdpPeer() const;

    // A caller's thread reads the sockets itself for a while (a device's load): the event thread
    // stops watching them, save a TCP connect or close under way, until ReleaseReading. False on
    // the event thread, before Create, while claimed already, or when the event thread does not
    // stand aside in time.
    bool ClaimReading();
    void ReleaseReading();
    // While claimed, on any one thread at a time: waits up to `deadline` for what the sockets
    // have and hands it on as the event thread would (OnReceive, OnReceiveFrom of the UDP peer,
    // OnClose on the peer's close or an error).
    DirectRead ReceiveDirect(std::chrono::steady_clock::time_point deadline);
    // The device is ending: nothing more that arrives is handed to OnReceive, OnReceiveFrom or
    // OnTimeout until the next Create, and the hand-over under way (a request being answered)
    // is waited for until `deadline`. True when none is left under way. Not from inside them.
    bool FinishEvents(std::chrono::steady_clock::time_point deadline);

    CClientSocketTracer tracer;
    std::atomic<bool> created{false};
    std::atomic<int> state{kDisconnected};
    std::atomic<int> mode{0};
    std::atomic<uint32_t> waitTimeout{1000};  // ms the event thread waits before OnTimeout

protected:
    // Ends the event thread and closes everything; the destructor calls it too.
    void Destroy();
    // Asked where a connect is started, under the lock a close takes too: true refuses it (Connect
    // fails at once, nothing reported). A derived class that stops connects sets what this reads
    // and then closes: a connect is then either refused here or ended by that close.
    virtual bool ConnectStopped() const { return false; }
    // As OnClose(0), but the connection ends with a reset instead of an orderly close: the peer
    // learns that its client gave up, not only that it has finished sending (which a client that
    // still reads its replies does too).
    void ResetTcp();

private:
    using SocketPtr = std::shared_ptr<UniqueFd>;
    SocketPtr CurrentTcp() const;
    bool IsCurrentTcp(const SocketPtr& tcp) const;
    void CloseTcp(bool reset);
    SocketPtr TakeNotice() const;
    bool MakeTcpSocket();
    bool MakeUdpSocket();
    bool SetPeer(sockaddr_in& peer, const char* host, int port, int socketType);
    void SignalConnectEvent();
    void ResetConnectEvent();
    bool WaitConnectEvent(std::chrono::milliseconds limit);
    int StartConnect();
    void EventThread();
    void DispatchTcp(const SocketPtr& tcp, short revents);
    void ReadTcp();
    // What one receive on `tcp` gave (n bytes, or n < 0 with errno `error`), handed on.
    void TakeTcpRead(const SocketPtr& tcp, const char* data, ssize_t n, int error);
    DirectRead ReceiveTcpDirect(const SocketPtr& tcp, std::chrono::steady_clock::time_point deadline);
    void EndBlockingReads();
    void ReadUdp();
    bool WaitAside();

    mutable std::mutex m_socketLock;  // guards m_tcp, m_connectPending and the peers
    SocketPtr m_tcp;
    SocketPtr m_udp;
    bool m_tcpUsed = false;         // a connect was started on the current TCP socket
    bool m_connectPending = false;  // connect() started, completion not yet seen
    bool m_claimed = false;         // a caller reads the sockets (ClaimReading)
    bool m_aside = false;           // the event thread has stopped watching them for it
    std::condition_variable m_asideCv;
    std::atomic<int64_t> m_directEvent{0};   // steady-clock ns of the caller's last read
    // The claiming thread's own: the TCP socket it made blocking for its receives, and the
    // receive time-out that socket has.
    std::weak_ptr<UniqueFd> m_blockingTcp;
    CWorkGate m_eventGate;   // every hand-over of what arrived (and of the quiet) to the callbacks
    std::chrono::microseconds m_receiveTimeout{0};
    sockaddr_in m_tcpPeer{};
    sockaddr_in m_udpPeer{};

    std::recursive_mutex connectLock;
    std::mutex closeLock;
    std::mutex m_sendLock;
    std::mutex m_eventLock;
    std::condition_variable m_eventCv;
    bool m_connectSignalled = false;

    CWakeup m_wakeup;
    std::thread eventThread;
    std::thread::id m_eventThreadId;
    std::atomic<bool> stop{false};
};

#pragma once
// Listening transport: one TCP listener, one UDP socket and up to 50 accepted connections,
// served by one event thread that sleeps in epoll_wait(). Its owner (the control server, listening
// devices) receives through the IServerSocketEvents it gives and answers with Send.
//
// A socket made with Concurrency::kReaderPerConnection reads each connection on a thread of its
// own instead, as a blocking server would: its owner may do long work inside OnReceive (the
// control server runs its commands there) without holding up the other connections. While it
// does, the event thread reads that connection for it once the owner calls ResumeReading (from
// its next tick, every 20 ms while there are connections, so short work costs no system call).
//
// A connection is named by an id that holds its index (2 to 51, SlotOf) and a generation
// number: an id stays tied to the one client it was given for, so a reply meant for a client
// that has gone is dropped instead of reaching a later client in the same index. The owner holds
// the socket as its last member (or last base): the socket is destroyed first, and its
// destructor ends the event thread, so no event reaches an owner that is partly gone.
#include "common/repeated_failure.h"
#include "common/work_gate.h"
#include "common/transport_tracer.h"
#include "platform/unique_fd.h"
#include "platform/wakeup.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <netinet/in.h>
#include <thread>

// What the event thread reports; each does the default unless overridden.
class IServerSocketEvents {
public:
    virtual ~IServerSocketEvents() = default;
    virtual void OnReceive(int connection, const char* data, size_t length);
    virtual void OnReceiveFrom(const sockaddr_in* sender, socklen_t senderLength, const char* data, size_t length);
    virtual void OnTimeout();
    virtual void OnError(const char* text);
    // The UDP socket is made and bound and nothing reads it yet: the owner sets its options here
    // (a connect to its one peer), once for each socket made.
    virtual void OnUdpOpened(int socket);
    // True (the default) accepts a caller the socket's own allowedPeer lets in.
    virtual bool AcceptFilter(const sockaddr_in* caller);
    // The client will send no more (its half of the connection is shut; it may still read).
    // False (the default) closes the connection now; true when the owner, still owing
    // replies, closes it later.
    virtual bool OnPeerFinished(int connection);
};

class CServerSocket {
public:
    enum class Concurrency { kOneThread, kReaderPerConnection };

    static constexpr int kSlots = 52;           // 0 listener, 1 UDP, 2..51 connections
    static constexpr int kFirstConnection = 2;
    static constexpr int kMaxConnections = 50;
    static constexpr size_t kReadSize = 4096;

    // events: none for a socket whose events nobody needs; it must outlive the socket.
    CServerSocket(int tcpPort, int udpPort, IServerSocketEvents* events = nullptr,
                  Concurrency concurrency = Concurrency::kOneThread);
    ~CServerSocket();
    CServerSocket(const CServerSocket&) = delete;
    CServerSocket& operator=(const CServerSocket&) = delete;

    bool Open();  // Create(tcpPort, udpPort)

    bool Create(int tcpPort, int udpPort);
    // The whole buffer to that connection, or false; a failure or a client that takes nothing
    // within the send time-out closes the connection. False for an id of a closed connection.
    bool Send(int connection, const char* data, size_t length);
    // The same, with `first` called under the connection's send lock just before the write: what
    // it settles happens before any later Send to that connection. Not called when the
    // connection has gone.
    bool Send(int connection, const char* data, size_t length, const std::function<void()>& first);
    bool SendTo(const sockaddr_in* address, const char* data, size_t length);
    void CloseConnection(int connection);
    bool IsConnected(int connection) const;
    // True while the connection is open and its client has not reset it. A client that only shut
    // its sending half (nc -N) still waits for its replies; one that gave its wait up resets the
    // connection (CClientSocket::ResetTcp). Asked from the work for the connection, without waiting.
    bool ClientWaits(int connection) const;
    // "Error %u: %s" with the system's text for errno `error`; nothing without a text.
    void ReportError(int error);
    // From inside OnReceive on a connection's reader: what was received is in the owner's state,
    // and the connection is read by the event thread (whose OnReceive must not wait) until
    // OnReceive returns. Nothing for other sockets and threads.
    void ResumeReading(int connection);
    // The owner's work for the connection is done before OnReceive returns (its reply is going
    // out): the reader will read the next data, not the event thread.
    void EndResume(int connection);
    // True on a connection's reader thread, where OnReceive may take its time.
    static bool OnReaderThread();
    // The index of a connection id (2 to 51), -1 for anything else.
    static int SlotOf(int connection);
    // The UDP socket (for socket options), none when there is none. It stays open while the
    // handle is held, also past a Stop or a new Create: a handle never names another socket that
    // took the same descriptor number meanwhile.
    std::shared_ptr<const UniqueFd> UdpSocket() const;

    std::atomic<bool> stopping{false};
    std::atomic<bool> open{false};
    std::atomic<uint32_t> waitTimeout{1000};  // ms without events before OnTimeout
    std::atomic<int> connectionCount{0};
    CServerSocketTracer tracer;
    // The one caller address (network order) a device's listener takes connections and
    // datagrams from, set by the equipment table from the equipment row; 0 takes any caller.
    std::atomic<uint32_t> allowedPeer{0};
    // Set by a device that serves every caller (a price checker only shows what the shop shows on
    // its shelves): the equipment table then sets no allowedPeer.
    bool anyCaller = false;
    // The UDP port may be shared with other sockets bound to it (several devices that talk from
    // one port number to different peers, each taking only its own peer's datagrams).
    std::atomic<bool> shareUdpPort{false};
    int tcpPort;
    int udpPort;

    // Ends the event thread and closes every socket; the destructor calls it too.
    void Stop();
    // Ends the event thread only: nothing more is accepted or read, while the open connections
    // still take Send until Stop (an owner that stops sends the replies it owes first).
    void StopEvents();
    // The device is ending: nothing more that arrives is handed to the owner until the next
    // Create, and the hand-overs under way (requests being answered) are waited for until
    // `deadline`. True when none is left under way. Not from inside the owner's events.
    bool FinishEvents(std::chrono::steady_clock::time_point deadline);

private:
    enum class Watch { kNone, kWanted, kOn };
    struct Connection {
        UniqueFd fd;
        int id = 0;
        std::atomic<bool> readClosed{false};   // the client shut its sending half
        std::atomic<bool> closed{false};       // out of its slot: sends to it fail
        std::mutex sendLock;
        // Readers per connection: held by whoever reads the connection, its reader or, while
        // its reader is busy and `watch` is on, the event thread.
        std::mutex readLock;
        std::atomic<Watch> watch{Watch::kNone};
    };
    struct Reader {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    bool OpenListener(int port);
    bool OpenUdp(int port);
    void CloseAll();
    ConnectionPtr Find(int connection) const;
    // Find, without the slots' lock on the connection's own reader thread.
    ConnectionPtr FindHere(int connection) const;
    void EventThread();
    void Accept();
    bool Admit(const sockaddr_in& caller, socklen_t callerLength);
    bool PeerAllowed(const sockaddr_in& caller) const;
    void Place(int fd);
    void ReadConnection(const ConnectionPtr& c);
    void ReadWatched(const ConnectionPtr& c);
    void EndWatch(Connection& c);
    void WatchBusy();
    void ReaderThread(ConnectionPtr c, Reader* self);
    bool StartReader(const ConnectionPtr& c);   // under m_lock
    void EndReaders();
    void ReadUdp();
    // A failure of the UDP link (a peer switched off answers every datagram with "port
    // unreachable") is told as a repeated failure: when it begins, once per "log.repeat" while it
    // stays the same, and when a datagram from the peer ends it. Senders and the event thread
    // both meet it.
    void UdpFailed(int error);
    void UdpAnswered();

    void Watch(int fd, uint32_t events, uint64_t tag);
    void Unwatch(int fd);

    // Guards the slots, the sockets and the generation; shared for the lookups of every read
    // and send, exclusive for accepts and closes.
    mutable std::shared_mutex m_lock;
    std::array<ConnectionPtr, kSlots> m_slots{};
    UniqueFd m_listener;
    std::shared_ptr<const UniqueFd> m_udp;
    uint32_t m_generation = 0;
    CWakeup m_wakeup;
    // The registered sockets stay in the kernel's set between wake-ups instead of being listed
    // again on each.
    UniqueFd m_epoll;
    int m_setupError = 0;   // why the wake-up or the epoll set could not be made
    std::thread m_eventThread;
    CWorkGate m_eventGate;   // every call of m_events that hands on what arrived
    IServerSocketEvents& m_events;
    const Concurrency m_concurrency;
    std::mutex m_readerLock;
    std::list<Reader> m_readers;
    std::mutex m_udpFailureLock;
    CRepeatedFailure m_udpFailure;
    std::atomic<bool> m_udpFailing{false};   // read without the lock at every datagram
};

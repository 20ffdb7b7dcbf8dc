#pragma once
// A bound on the waits of one connection that the driver does not bound itself: once its login
// is through, a driver waits for each answer of the database as long as it takes, and a host that
// took the login and then stops answering (a proxy or a link that still takes the bytes, a server
// that hangs) would hold the caller without end. Keepalives and a server-side statement time-out
// do not end that: the peer's TCP stack still acknowledges, and the server never sees the time-out.
//
// Made just before the connection is opened, it watches the TCP sockets the process opens from
// then on to the database's port until the connection is made (the driver does not say which is
// its own; another connection opened in that moment to the same port is watched too). One that has waited `span` for an answer to
// what it last sent is shut, so that the driver's wait ends at once with a lost connection. A
// socket that gets its answers is never touched, whatever its age; the watch ends with the object
// (before the connection closes, so that its descriptor is never taken for another's).
//
// A database reached through a Unix socket (its socket file given) is watched the same way, but
// such a socket keeps no times of what went out and came in: there the bound is on the
// connection's own calls into the driver (its login until Settle, then each Waiting), and the
// sockets opened since the start to that file are shut once one has lasted `span`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class CStallCut {
public:
    // socketFile: the database's Unix socket, empty when it is reached over TCP only.
    CStallCut(int port, std::string socketFile, std::chrono::milliseconds span);
    ~CStallCut();
    CStallCut(const CStallCut&) = delete;
    CStallCut& operator=(const CStallCut&) = delete;

    // From now on only the sockets opened since the start are watched (called once the connection
    // is made: sockets other connections open later are not its own and never cut).
    void Settle();

    // A call of the connection into the driver, for the life of the object (one at a time).
    class Waiting {
    public:
        explicit Waiting(CStallCut* watch);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        CStallCut* m_watch;
    };

    // A wait of the connection was ended by the bound.
    bool Cut() const { return m_cut.load(); }
    std::chrono::milliseconds Span() const { return m_span; }

private:
    void Watch();
    // Shuts the sockets opened since the start that have waited the span.
    void CutStalled();

    const int m_port;
    const std::string m_socketFile;
    const std::chrono::milliseconds m_span;
    // When the connection's call into the driver began (steady-clock ns); 0 between calls.
    std::atomic<int64_t> m_callSince{0};
    std::set<unsigned long> m_before;   // socket inodes open at the start
    std::set<unsigned long> m_only;     // once settled, the only inodes watched
    bool m_settled = false;
    std::atomic<bool> m_cut{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

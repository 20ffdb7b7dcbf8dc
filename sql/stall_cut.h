#pragma once
// A bound on the waits of one connection that the driver does not bound itself: once its login
// is through, a driver waits for each answer of the database as long as it takes, and a host that
// took the login and then stops answering (a proxy or a link that still takes the bytes, a server
// that hangs) would hold the caller without end. Keepalives and a server-side statement time-out
// do not end that: the peer's TCP stack still acknowledges, and the server never sees the time-out.
//
// Made just before the connection is opened, it watches that connection's own sockets, never
// another connection's of the process, whatever host and port they share. The driver does not say
// which socket is its own, so where it can, the connection marks it: a driver told Mark() sets it
// on each TCP socket it opens (as its TCP_USER_TIMEOUT, a value no other socket of the process
// carries), and only the sockets opened since the start that carry it are watched. Elsewhere (a
// database reached through its Unix socket, a driver that takes no mark), of the sockets to the
// database (its socket file, else its port) opened from the start until the connection is made,
// which another connection may have opened too, the connection's own is the one its thread (that
// of its last call) waits on in the driver; none is cut while that thread waits on none of them.
//
// One that has waited `span` for an answer to what it last sent is shut, so that the driver's wait
// ends at once with a lost connection. A socket that gets its answers is never touched, whatever
// its age; the watch ends with the object (before the connection closes, so that its descriptor
// is never taken for another's).
//
// A database reached through a Unix socket (its socket file given) keeps no times of what went out
// and came in: there the bound is on the connection's own calls into the driver (its login until
// Settle, then each Waiting), and its socket is shut once one has lasted `span`.
//
// GiveUp (the connection's owner gave its work up, CSqlCut) shuts the connection's own sockets at
// once, whatever their waits, and any it waits on later; a watch with a zero span does only that.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/types.h>

class CStallCut {
public:
    // port: the database server's TCP port; socketFile: its Unix socket, empty when it is reached
    // over TCP; marked: the connection's driver sets Mark() on its TCP sockets; span: zero for no
    // bound (cut on GiveUp only).
    CStallCut(int port, std::string socketFile, bool marked, std::chrono::milliseconds span);
    ~CStallCut();
    CStallCut(const CStallCut&) = delete;
    CStallCut& operator=(const CStallCut&) = delete;

    // The TCP_USER_TIMEOUT (ms) the connection's sockets are to carry; 0 when not marked. At least
    // sql.silent_peer: it ends a wait only where what was sent goes unacknowledged that long (a
    // host gone silent as a whole), never a wait for a slow answer.
    unsigned Mark() const { return m_mark; }

    // The connection is made: from now on only the sockets it opened are watched (those other
    // connections open later are never its own).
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

    // Ends the connection's waits from now on (any thread): what it waits on is shut at once, and
    // whatever it waits on later as soon as the watch sees it.
    void GiveUp();

    // A wait of the connection was ended by the bound (not by GiveUp).
    bool Cut() const { return m_cut.load(); }
    std::chrono::milliseconds Span() const { return m_span; }

private:
    void Watch();
    // Shuts the connection's sockets that have waited the span.
    void CutStalled();
    // Whether the socket behind `fd`, opened since the start, may be the connection's own.
    bool MayBeOwn(int fd) const;

    const int m_port;
    const std::string m_socketFile;
    const std::chrono::milliseconds m_span;
    const unsigned m_mark;   // 0: none
    // When the connection's call into the driver began (steady-clock ns); 0 between calls.
    std::atomic<int64_t> m_callSince{0};
    std::atomic<pid_t> m_caller{0};   // the thread of the connection's last call
    std::set<unsigned long> m_before;   // socket inodes open at the start
    std::set<unsigned long> m_only;     // once settled, the only inodes watched
    bool m_settled = false;
    std::atomic<bool> m_cut{false};
    bool m_givenUp = false;   // under m_lock
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

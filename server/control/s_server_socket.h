#pragma once
// The control server: a listening TCP socket through which the manager, the automation library
// and other clients drive the server with text commands ending in CR.
//
// Replies are addressed by the listening socket's connection id, which stays tied to one
// client: a reply of a command whose client went away is dropped instead of reaching the next
// client of the same socket index.
// Lines are joined across reads and end at CR (an LF right after the CR belongs to the line end).
// One command runs per connection at a time: a further line waits up to one second for the
// running command and is refused after that. Each connection is read by a thread of its own, and
// a line with nothing queued before it runs there, the common case, with no hand-over; while it
// runs, the socket's event thread reads the connection, and further lines and the refusals go to
// command threads, so that a client that does not read holds up only its own connection. A
// command's reply ends it, so the client's next line finds the connection free. At stop, running
// commands end and send their replies before the connections close.
// Finished command threads stay a while for the next line instead of being made anew.
//
// Each connection's state has a lock of its own, so that the lines of different clients never
// wait for each other; the one lock of the server guards only the queue of the command threads,
// which the common case does not touch. A connection's lock is taken before the server's.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/reg_config.h"
#include "server/control/control_lines.h"
#include "server/transport/server_socket.h"

class CSServerSocket : public IServerSocketEvents {
public:
    static constexpr size_t kCommandBuffer = 4096;   // longest command line with its end
    static constexpr int kNoConnection = -1;

    // config: the process's configuration, read and saved by the configuration commands.
    CSServerSocket(CRegConfig& config, int tcpPort);
    ~CSServerSocket() override;

    bool Open() { return m_socket.Open(); }

    // Replies to a connection: "OK:%s\r", "ERROR:%s\r", "PROGRESS:%d\t%d\r". True when sent,
    // and for kNoConnection (nothing is sent). False when the connection has gone.
    bool SendOk(int connection, const std::string& text);
    bool SendError(int connection, const std::string& text);
    bool SendProgressLine(int connection, int done, int total);

    CRegConfig& Config() { return m_config; }

    // Whether the client of a command still waits for its reply (CServerSocket::ClientWaits); a
    // command without a connection (kNoConnection) has nobody to give it up.
    bool ClientWaits(int connection) const {
        return connection == kNoConnection || m_socket.ClientWaits(connection);
    }

    // Commands taken and not yet ended (waiting for their turn or running).
    size_t RunningCommands();

protected:
    void OnReceive(int connection, const char* data, size_t length) override;
    void OnError(const char* text) override;
    bool OnPeerFinished(int connection) override;

private:
    struct Connection {
        int id = kNoConnection;          // the connection id last seen at this index
        CControlLines lines{kCommandBuffer};
        bool running = false;            // a command runs
        std::deque<uint64_t> waiting;    // lines waiting for the running command, in order
        bool closeWhenDone = false;      // the client finished sending: close after the last reply
        std::deque<std::string> refusals;   // refusals of the event thread waiting to be sent
        bool refusing = false;           // a command thread is sending them
        uint64_t refused = 0;            // refusals queued so far, and sent (or dropped) so far:
        uint64_t refusalsDone = 0;       // a line runs only after those of lines before it
    };
    // One index of the listening socket: the state of its current connection and its lock, on
    // cache lines of its own.
    struct alignas(64) Slot {
        std::mutex mutex;
        std::condition_variable changed;   // a turn may have come, or the connection has gone
        Connection state;
        size_t turnWaiters = 0;            // lines waiting in WaitForTurn
        uint64_t nextTicket = 1;
        // Lines of the slot being carried out; counted per slot, so that the readers of different
        // connections do not count on one shared word.
        std::atomic<size_t> active{0};
    };
    struct Job {
        int id;
        uint64_t ticket;
        std::string line;
        bool refusals = false;           // send the connection's refusals instead of a command
        uint64_t refusedBefore = 0;      // the connection's refusals queued before this line
    };
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    Slot& SlotFor(int id);          // id: a connection id (SlotOf >= 0)
    Connection& StateOf(Slot& s, int id);   // under s.mutex; a new id at an index starts afresh
    // Under the slot's lock: a line is queued or refused.
    // `wakes` counts the idle command threads to wake once the locks are let go.
    void TakeLine(Slot& s, std::string line, bool& close, size_t& wakes);
    void Refuse(Slot& s, const char* text, bool& close, size_t& wakes);
    bool MayRunHere(const Connection& c) const;   // under the slot's lock
    void RunHere(const Job& job, bool turn);
    void SendRefusals(int id);
    bool QueueJob(Slot& s, Job job);         // under the slot's lock; takes m_mutex
    void CommandThread(Worker* self);
    bool RunJob(const Job& job, bool turnTaken);
    bool TakeTurn(Slot& s, const Job& job);  // under s.mutex
    bool WaitForTurn(const Job& job);
    bool EndCommand(Slot& s, int id);        // under s.mutex; true: close the connection
    void NotifyTurns(Slot& s);               // under s.mutex
    void ReapWorkers();
    bool SendLine(int connection, const std::string& line);
    bool SendReply(int connection, const std::string& line);

    CRegConfig& m_config;
    std::array<Slot, CServerSocket::kSlots> m_slots;
    std::mutex m_mutex;              // the command threads' queue and the workers
    std::condition_variable m_jobReady;
    std::deque<Job> m_jobs;          // taken lines no command thread has picked up yet
    size_t m_idle = 0;               // command threads waiting for a line
    std::list<Worker> m_workers;
    std::atomic<size_t> m_finished{0};   // workers ended and not yet joined
    std::atomic<bool> m_stopping{false};
    // Last, so destroyed first: its event thread, which calls into all of the above, has ended
    // before any of it goes.
    CServerSocket m_socket;
};

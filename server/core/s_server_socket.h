#pragma once
// The control server: a listening TCP socket through which the manager, the automation library
// and other clients drive the server with text commands ending in CR.
//
// Every accepted connection gets a connection number that is never reused while the process
// runs; devices and command threads address their replies by it, so a reply of a command whose
// client went away is dropped instead of reaching the next client of the same socket index.
// Lines are joined across reads and end at CR. One command runs per connection at a time: a
// further line waits up to one second for the running command, on its own thread, and is
// refused after that; the event thread never waits, so other connections are not held up.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "common/reg_config.h"
#include "platform/server_socket.h"

class CSServerSocket : public CServerSocket {
public:
    static constexpr size_t kCommandBuffer = 4096;   // longest command line with its end
    static constexpr int kNoConnection = -1;

    // config: the process's configuration, read and saved by the configuration commands.
    CSServerSocket(CRegConfig& config, int tcpPort);
    ~CSServerSocket() override;

    // Replies to a connection: "OK:%s\r", "ERROR:%s\r", "PROGRESS:%d\t%d\r". True when sent,
    // and for kNoConnection (nothing is sent). False when the connection has gone.
    bool SendOk(int connection, const std::string& text);
    bool SendError(int connection, const std::string& text);
    bool SendProgressLine(int connection, int done, int total);

    // The same through the process's control server; true without one when connection is -1.
    static bool SendErrorTo(int connection, const std::string& text);
    static bool SendOkTo(int connection, const std::string& text);

    CRegConfig& Config() { return m_config; }

    // The running commands (for tests and the stop): number of command threads alive.
    size_t RunningCommands();

protected:
    void OnReceive(int index, const char* data, int length) override;
    void OnError(const std::string& text) override;
    void OnAccepted(int index) override;
    void OnClosed(int index) override;

private:
    struct Connection {
        int id = kNoConnection;          // connection number at this index; -1 when free
        std::string partial;             // bytes of a line whose CR has not arrived yet
        bool running = false;            // a command runs
        std::deque<uint64_t> waiting;    // lines waiting for the running command, in order
    };
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void TakeLine(int index, std::string line);
    void StartCommand(int id, int index, std::string line);
    void CommandThread(int id, int index, uint64_t ticket, std::string line, Worker* self);
    bool WaitForTurn(int index, int id, uint64_t ticket);
    void EndCommand(int index, int id);
    void ReapWorkers();
    bool SendLine(int connection, const std::string& line);
    int IndexOf(int connection) const;   // under m_mutex

    CRegConfig& m_config;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::array<Connection, 52> m_connections;
    std::list<Worker> m_workers;
    uint64_t m_nextTicket = 1;
    int m_nextId = 0;
    bool m_stopping = false;
};

// "PROGRESS:%d\t%d\r" to a connection through the process's control server.
bool SendProgress(int connection, int done, int total);

/*
 * Cuts the bytes each client sends into CR-ended command lines and runs every accepted line on a
 * thread of its own, while replies go back by connection id. OnReceive splits the data, TakeLine
 * and StartCommand queue a ticket and start the thread, and CommandThread waits for its turn, runs
 * the command and ends it. One mutex guards the connection table, the tickets and the worker list,
 * and one condition variable announces every change to them that a waiter may depend on. Functions
 * that send a reply take that mutex themselves, so they must be called without it.
 */
#include "server/core/s_server_socket.h"

#include <shared_mutex>

#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "server/core/control_commands.h"

namespace {

// The process's control server, for SendProgress and the routing's refusals.
std::shared_mutex g_serverMutex;
// Null while no server is registered. The static senders hold the mutex shared for the whole send,
// so several can send at once, yet the destructor cannot clear the pointer under them.
CSServerSocket* g_server = nullptr;

const char* const kWaitText = "Необходимо дождаться выполнения предыдущей команды";
const char* const kUnknownCommand = "Неизвестная команда";
// Lines that wait for a running command at once; more are refused without waiting, so a client
// cannot pile up threads.
constexpr size_t kMaxWaiting = 8;

// A reply text ends at its first zero byte (as "%s" does) and carries no CR, which would end
// the reply early and desynchronise the client.
std::string ReplyText(const std::string& text) {
    // Without a zero byte find gives npos, and substr then takes the whole text.
    std::string out = text.substr(0, text.find('\0'));
    for (char& c : out)
        if (c == '\r') c = ' ';
    return out;
}

}  // namespace

CSServerSocket::CSServerSocket(CRegConfig& config, int tcpPort) : CServerSocket(tcpPort, 0), m_config(config) {
    std::unique_lock lock(g_serverMutex);
    g_server = this;
}

CSServerSocket::~CSServerSocket() {
    {
        // Unregistered before the teardown begins: taking the lock exclusively waits for sends in
        // progress, and later static calls find no server. The pointer is left alone if another
        // instance has registered since.
        std::unique_lock lock(g_serverMutex);
        if (g_server == this) g_server = nullptr;
    }
    // Receive nothing more, then let the running commands end.
    Close();
    std::list<Worker> workers;
    {
        // The flag is set under the mutex so that a thread in WaitForTurn cannot test it, miss the
        // notification and sleep on until its deadline.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    for (;;) {
        // Workers are joined with the mutex free, because each still needs it to end its command
        // and mark itself done. Splicing moves the list nodes without copying, so the Worker
        // pointer a thread holds stays valid.
        std::list<Worker> batch;
        {
            std::lock_guard lock(m_mutex);
            if (m_workers.empty()) break;
            batch.splice(batch.end(), m_workers);
        }
        for (Worker& w : batch)
            if (w.thread.joinable()) w.thread.join();
    }
}

// ---- replies ----------------------------------------------------------------------------------

int CSServerSocket::IndexOf(int connection) const {
    if (connection < 0) return -1;
    for (size_t i = 0; i < m_connections.size(); ++i)
        if (m_connections[i].id == connection) return int(i);
    return -1;
}

// A reply to an id no longer in the table returns false. The mutex covers only the lookup, so a
// send does not hold up the other connections' bookkeeping.
bool CSServerSocket::SendLine(int connection, const std::string& line) {
    if (connection == kNoConnection) return true;
    int index;
    {
        std::lock_guard lock(m_mutex);
        index = IndexOf(connection);
    }
    if (index < 0) return false;
    return Send(index, line.data(), int(line.size()));
}

bool CSServerSocket::SendOk(int connection, const std::string& text) {
    return SendLine(connection, "OK:" + ReplyText(text) + "\r");
}

bool CSServerSocket::SendError(int connection, const std::string& text) {
    return SendLine(connection, "ERROR:" + ReplyText(text) + "\r");
}

bool CSServerSocket::SendProgressLine(int connection, int done, int total) {
    return SendLine(connection, Format("PROGRESS:%d\t%d\r", done, total));
}

bool CSServerSocket::SendErrorTo(int connection, const std::string& text) {
    if (connection == kNoConnection) return true;
    std::shared_lock lock(g_serverMutex);
    return g_server && g_server->SendError(connection, text);
}

bool CSServerSocket::SendOkTo(int connection, const std::string& text) {
    if (connection == kNoConnection) return true;
    std::shared_lock lock(g_serverMutex);
    return g_server && g_server->SendOk(connection, text);
}

bool SendProgress(int connection, int done, int total) {
    if (connection == CSServerSocket::kNoConnection) return true;
    std::shared_lock lock(g_serverMutex);
    return g_server && g_server->SendProgressLine(connection, done, total);
}

void CSServerSocket::OnError(const std::string& text) {
    if (!text.empty()) LogPrint("[ServerSocket] %s", text.c_str());
}

// ---- connections and lines -------------------------------------------------------------------

void CSServerSocket::OnAccepted(int index) {
    std::lock_guard lock(m_mutex);
    Connection& c = m_connections[size_t(index)];
    c = Connection{};
    c.id = m_nextId;
    // Ids wrap from INT32_MAX to 0 and so never turn negative, which IndexOf would reject.
    m_nextId = m_nextId == INT32_MAX ? 0 : m_nextId + 1;
}

void CSServerSocket::OnClosed(int index) {
    {
        std::lock_guard lock(m_mutex);
        // The command of a closed connection runs on; its replies find no connection.
        m_connections[size_t(index)] = Connection{};
    }
    // Lines still waiting for this connection wake, see that the id has changed and give up
    // without a reply.
    m_changed.notify_all();
}

void CSServerSocket::OnReceive(int index, const char* data, int length) {
    if (!data || length <= 0 || index < 0 || size_t(index) >= m_connections.size()) return;
    std::vector<std::string> lines;
    bool tooLong = false;
    {
        std::lock_guard lock(m_mutex);
        Connection& c = m_connections[size_t(index)];
        c.partial.append(data, size_t(length));
        size_t start = 0;
        // For "AB\rCD\rE" this yields "AB" and "CD" and leaves start at 6, so "E" stays in partial
        // for the next read to continue.
        for (size_t cr; (cr = c.partial.find('\r', start)) != std::string::npos; start = cr + 1)
            lines.push_back(c.partial.substr(start, cr - start));
        c.partial.erase(0, start);
        // A line that cannot fit the command buffer is dropped up to its CR.
        if (c.partial.size() >= kCommandBuffer) {
            c.partial.clear();
            tooLong = true;
        }
    }
    for (std::string& line : lines) {
        if (line.size() >= kCommandBuffer)
            tooLong = true;
        else
            TakeLine(index, std::move(line));
    }
    if (tooLong) {
        int id;
        {
            std::lock_guard lock(m_mutex);
            id = m_connections[size_t(index)].id;
        }
        SendError(id, kUnknownCommand);
    }
}

void CSServerSocket::TakeLine(int index, std::string line) {
    int id;
    bool refuse = false;
    {
        std::lock_guard lock(m_mutex);
        Connection& c = m_connections[size_t(index)];
        id = c.id;
        if (m_stopping || id == kNoConnection) return;
        // A running command has already given up its ticket, so with one running and 8 waiting the
        // next line is refused.
        refuse = c.waiting.size() >= kMaxWaiting;
    }
    if (refuse) {
        SendError(id, kWaitText);
        return;
    }
    StartCommand(id, index, std::move(line));
}

void CSServerSocket::StartCommand(int id, int index, std::string line) {
    // Called before the lock below, since it takes the same non-recursive mutex.
    ReapWorkers();
    std::lock_guard lock(m_mutex);
    uint64_t ticket = m_nextTicket++;
    // The ticket is queued before the thread exists, and WaitForTurn needs the mutex held here, so
    // the thread always finds its ticket in place.
    m_connections[size_t(index)].waiting.push_back(ticket);
    Worker& w = m_workers.emplace_back();
    try {
        w.thread = std::thread(&CSServerSocket::CommandThread, this, id, index, ticket, std::move(line), &w);
    } catch (const std::system_error& e) {
        // No thread will ever withdraw this ticket, so it is taken back here; left at the front,
        // it would block every later line of the connection.
        m_workers.pop_back();
        auto& waiting = m_connections[size_t(index)].waiting;
        waiting.erase(std::find(waiting.begin(), waiting.end(), ticket));
        LogPrint("[ServerSocket] %s", e.what());
    }
}

void CSServerSocket::ReapWorkers() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), m_workers, it);
            it = next;
        }
    }
    for (Worker& w : finished)
        if (w.thread.joinable()) w.thread.join();
}

size_t CSServerSocket::RunningCommands() {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    // Counts lines still waiting for their turn as well as commands that run.
    for (const Worker& w : m_workers) n += w.done ? 0 : 1;
    return n;
}

// ---- one command -----------------------------------------------------------------------------

// Waits until the line is the connection's next and no command runs, at most one second from
// its arrival. True when it may run (the connection is then marked running).
bool CSServerSocket::WaitForTurn(int index, int id, uint64_t ticket) {
    // Fixed before the mutex is taken, so time spent getting the lock counts towards the limit.
    const auto deadline = std::chrono::steady_clock::now() + Timeout("control.previous_command", std::chrono::milliseconds(1000));
    std::unique_lock lock(m_mutex);
    Connection& c = m_connections[size_t(index)];
    // Only the front ticket qualifies, which keeps a connection's commands in the order their
    // lines arrived.
    auto mine = [&] { return c.id == id && !c.waiting.empty() && c.waiting.front() == ticket; };
    bool turn = m_changed.wait_until(lock, deadline, [&] { return m_stopping || c.id != id || (mine() && !c.running); });
    // Must come before the erase: once the connection is replaced its ticket list is new, and find
    // would return end(), which erase does not accept.
    if (c.id != id || m_stopping) return false;
    c.waiting.erase(std::find(c.waiting.begin(), c.waiting.end(), ticket));
    if (!turn || c.running) {
        // SendError locks the mutex again through SendLine, so it has to be released first.
        lock.unlock();
        m_changed.notify_all();   // the next waiting line may now be first
        SendError(id, kWaitText);
        return false;
    }
    c.running = true;
    return true;
}

void CSServerSocket::EndCommand(int index, int id) {
    {
        std::lock_guard lock(m_mutex);
        Connection& c = m_connections[size_t(index)];
        // The index may already belong to another client, whose running flag must not be cleared
        // by this older command.
        if (c.id == id) c.running = false;
    }
    // All connections share the condition variable, so everyone is woken; notify_one might pick a
    // waiter of another connection.
    m_changed.notify_all();
}

void CSServerSocket::CommandThread(int id, int index, uint64_t ticket, std::string line, Worker* self) {
    if (WaitForTurn(index, id, ticket)) {
        RunControlCommand(*this, id, line);
        EndCommand(index, id);
    }
    std::lock_guard lock(m_mutex);
    // The last use of self: once the mutex is released, ReapWorkers may join this thread and
    // destroy its Worker.
    self->done = true;
}

#include "server/control/s_server_socket.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "server/control/control_commands.h"
#include "server/device/device_hooks.h"

namespace {

// The process's control server, for the routing's refusals.
std::shared_mutex g_serverMutex;
CSServerSocket* g_server = nullptr;

const char* const kWaitText = "Необходимо дождаться выполнения предыдущей команды";
const char* const kCommandFailedText = "Ошибка выполнения команды";
const char* const kUnknownCommand = "Неизвестная команда";
// Lines that may wait for a running command at once; further ones are refused without waiting,
// so that a client cannot pile up threads.
constexpr size_t kMaxWaiting = 8;

// A reply text ends at its first zero byte (as "%s" does) and carries no CR, which would end
// the reply early and leave the rest to be read as the next reply.
std::string ReplyText(const std::string& text) {
    std::string out = text.substr(0, text.find('\0'));
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

}  // namespace

CSServerSocket::CSServerSocket(CRegConfig& config, int tcpPort) : m_config(config), m_socket(tcpPort, 0, this) {
    {
        std::unique_lock lock(g_serverMutex);
        g_server = this;
    }
    SetProgressSender([](int connection, int done, int total) {
        std::shared_lock lock(g_serverMutex);
        return g_server && g_server->SendProgressLine(connection, done, total);
    });
}

CSServerSocket::~CSServerSocket() {
    // Receive nothing more, then let the running commands end; their replies go nowhere.
    m_socket.Stop();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_changed.notify_all();
    m_jobReady.notify_all();
    for (;;) {
        std::list<Worker> batch;
        {
            std::lock_guard lock(m_mutex);
            if (m_workers.empty()) break;
            batch.splice(batch.end(), m_workers);
        }
        for (Worker& w : batch)
            if (w.thread.joinable()) w.thread.join();
    }
    std::unique_lock lock(g_serverMutex);
    if (g_server == this) g_server = nullptr;
}

// ---- replies ----------------------------------------------------------------------------------

bool CSServerSocket::SendLine(int connection, const std::string& line) {
    if (connection == kNoConnection) return true;
    return m_socket.Send(connection, line.data(), line.size());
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

void CSServerSocket::OnError(const char* text) {
    if (text && *text) LogPrint("[ServerSocket] %s", text);
}

// ---- connections and lines -------------------------------------------------------------------

CSServerSocket::Connection& CSServerSocket::StateOf(int id) {
    Connection& c = m_connections[size_t(CServerSocket::SlotOf(id))];
    if (c.id != id) c = Connection{id};
    return c;
}

void CSServerSocket::OnReceive(int connection, const char* data, size_t length) {
    if (!data || length == 0 || CServerSocket::SlotOf(connection) < 0) return;
    std::vector<CControlLines::Line> lines;
    {
        std::lock_guard lock(m_mutex);
        lines = StateOf(connection).lines.Take(data, length);
    }
    for (CControlLines::Line& line : lines) {
        if (line.tooLong)
            SendError(connection, kUnknownCommand);
        else
            TakeLine(connection, std::move(line.text));
    }
}

void CSServerSocket::TakeLine(int id, std::string line) {
    bool refuse = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        refuse = StateOf(id).waiting.size() >= kMaxWaiting;
    }
    if (refuse) {
        SendError(id, kWaitText);
        return;
    }
    StartCommand(id, std::move(line));
}

void CSServerSocket::StartCommand(int id, std::string line) {
    ReapWorkers();
    std::lock_guard lock(m_mutex);
    const uint64_t ticket = m_nextTicket++;
    auto& waiting = StateOf(id).waiting;
    waiting.push_back(ticket);
    m_jobs.push_back(Job{id, ticket, std::move(line)});
    if (m_jobs.size() <= m_idle) {
        m_jobReady.notify_one();
        return;
    }
    Worker& w = m_workers.emplace_back();
    try {
        w.thread = std::thread(&CSServerSocket::CommandThread, this, &w);
    } catch (const std::system_error& e) {
        m_workers.pop_back();
        m_jobs.pop_back();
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
    return m_jobs.size() + m_active;
}

// ---- one command -----------------------------------------------------------------------------

// Waits until the line is its connection's next and no command runs there, at most a second
// from its arrival. True when it may run; the connection is then marked running.
bool CSServerSocket::WaitForTurn(int id, uint64_t ticket) {
    const auto deadline =
        std::chrono::steady_clock::now() + Timeout("control.previous_command", std::chrono::milliseconds(1000));
    std::unique_lock lock(m_mutex);
    Connection& c = m_connections[size_t(CServerSocket::SlotOf(id))];
    auto gone = [&] { return m_stopping || c.id != id; };
    auto turn = [&] { return !c.running && c.waiting.front() == ticket; };
    m_changed.wait_until(lock, deadline, [&] { return gone() || turn(); });
    if (gone()) return false;
    const bool mayRun = turn();
    c.waiting.erase(std::find(c.waiting.begin(), c.waiting.end(), ticket));
    if (mayRun) {
        c.running = true;
        return true;
    }
    lock.unlock();
    m_changed.notify_all();   // the next waiting line may now be first
    SendError(id, kWaitText);
    return false;
}

void CSServerSocket::EndCommand(int id) {
    bool close = false;
    {
        std::lock_guard lock(m_mutex);
        Connection& c = m_connections[size_t(CServerSocket::SlotOf(id))];
        if (c.id == id) {
            c.running = false;
            close = c.closeWhenDone && c.waiting.empty();
        }
    }
    m_changed.notify_all();
    if (close) m_socket.CloseConnection(id);
}

// A client that sends its command and shuts its sending half (nc -N, scripts) still gets the
// replies of the commands it sent; the connection closes after the last one.
bool CSServerSocket::OnPeerFinished(int connection) {
    std::lock_guard lock(m_mutex);
    Connection& c = StateOf(connection);
    if (!c.running && c.waiting.empty()) return false;   // nothing owed: the socket closes it now
    c.closeWhenDone = true;
    return true;
}

void CSServerSocket::RunJob(const Job& job) {
    if (!WaitForTurn(job.id, job.ticket)) return;
    // A command that throws still ends: its caller gets an error and the connection goes on.
    if (!RunGuarded("[ServerSocket]", [&] { RunControlCommand(*this, job.id, job.line); }))
        SendError(job.id, kCommandFailedText);
    EndCommand(job.id);
}

// Carries out lines until none has come for a while (or the server stops).
void CSServerSocket::CommandThread(Worker* self) {
    const auto idleLimit = std::chrono::seconds(30);
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_jobReady.wait_for(lock, idleLimit, [&] { return m_stopping || !m_jobs.empty(); });
        --m_idle;
        if (m_stopping || m_jobs.empty()) break;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_active;
        lock.unlock();
        RunJob(job);
        lock.lock();
        --m_active;
    }
    self->done = true;
}

#include "server/control/s_server_socket.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <string_view>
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
// The command this thread carries out: its connection, and whether its final reply has ended it.
struct RunningCommand {
    int id = 0;
    bool ended = false;
    bool close = false;   // the connection is to be closed once the command has ended
};
thread_local RunningCommand* t_command = nullptr;

// Lines that may wait for a running command at once; further ones are refused without waiting,
// so that a client cannot pile up threads.
constexpr size_t kMaxWaiting = 8;
// Refusals that may wait for a connection that takes no replies; beyond them it is closed.
constexpr size_t kMaxRefusals = 8;

// A reply line: its head, the text up to its first zero byte (as "%s" does) with no CR, which
// would end the reply early and leave the rest to be read as the next reply, and the CR.
std::string ReplyLine(std::string_view head, const std::string& text) {
    const size_t length = std::min(text.find('\0'), text.size());
    std::string out;
    out.reserve(head.size() + length + 1);
    out += head;
    out.append(text, 0, length);
    std::replace(out.begin() + std::ptrdiff_t(head.size()), out.end(), '\r', ' ');
    out += '\r';
    return out;
}

}  // namespace

CSServerSocket::CSServerSocket(CRegConfig& config, int tcpPort) : m_config(config), m_socket(tcpPort, 0, this, CServerSocket::Concurrency::kReaderPerConnection) {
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
    // Receive nothing more; the running commands end and reply on their open connections (a
    // client must know whether its receipt was printed), then every connection closes. Lines
    // not yet started are dropped.
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    for (Slot& slot : m_slots) {
        { std::lock_guard lock(slot.mutex); }   // a waiter has seen the flag or is asleep
        slot.changed.notify_all();
    }
    m_jobReady.notify_all();
    m_socket.StopEvents();   // waits for the commands running on the connections' readers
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
    m_socket.Stop();
    std::unique_lock lock(g_serverMutex);
    if (g_server == this) g_server = nullptr;
}

// ---- replies ----------------------------------------------------------------------------------

bool CSServerSocket::SendLine(int connection, const std::string& line) {
    if (connection == kNoConnection) return true;
    return m_socket.Send(connection, line.data(), line.size());
}

// A command's first OK or ERROR is its last word: the connection's next line may start as soon as
// the reply is on its way, instead of finding the command still marked running when the client,
// who already has the reply, sends it. The reply is written under the connection's send lock, so
// the next command's reply cannot overtake it.
bool CSServerSocket::SendReply(int connection, const std::string& line) {
    RunningCommand* command = t_command;
    if (connection == kNoConnection || !command || command->id != connection || command->ended)
        return SendLine(connection, line);
    return m_socket.Send(connection, line.data(), line.size(), [this, command] {
        Slot& slot = SlotFor(command->id);
        std::lock_guard lock(slot.mutex);
        command->ended = true;
        command->close = EndCommand(slot, command->id);
        m_socket.EndResume(command->id);
    });
}

bool CSServerSocket::SendOk(int connection, const std::string& text) {
    return SendReply(connection, ReplyLine("OK:", text));
}

bool CSServerSocket::SendError(int connection, const std::string& text) {
    return SendReply(connection, ReplyLine("ERROR:", text));
}

bool CSServerSocket::SendProgressLine(int connection, int done, int total) {
    return SendLine(connection, Format("PROGRESS:%d\t%d\r", done, total));
}

void CSServerSocket::OnError(const char* text) {
    if (text && *text) LogPrint("[ServerSocket] %s", text);
}

// ---- connections and lines -------------------------------------------------------------------

CSServerSocket::Slot& CSServerSocket::SlotFor(int id) { return m_slots[size_t(CServerSocket::SlotOf(id))]; }

CSServerSocket::Connection& CSServerSocket::StateOf(Slot& s, int id) {
    if (s.state.id != id) {
        s.state = Connection{id};
        NotifyTurns(s);   // the lines of the client before end their waits
    }
    return s.state;
}

void CSServerSocket::OnReceive(int connection, const char* data, size_t length) {
    if (!data || length == 0 || CServerSocket::SlotOf(connection) < 0) return;
    bool close = false;
    size_t wakes = 0;
    std::optional<Job> now;   // the line runs on this thread
    bool turn = false;
    {
        // One lock for the whole read: the lines are cut, queued or refused together.
        Slot& slot = SlotFor(connection);
        std::lock_guard lock(slot.mutex);
        Connection& c = StateOf(slot, connection);
        std::vector<CControlLines::Line> lines = c.lines.Take(data, length);
        if (lines.size() == 1 && !lines[0].tooLong && MayRunHere(c) && CServerSocket::OnReaderThread()) {
            const uint64_t ticket = slot.nextTicket++;
            c.waiting.push_back(ticket);
            now = Job{c.id, ticket, std::move(lines[0].text), false, c.refused};
            turn = TakeTurn(slot, *now);
            ++slot.active;
        } else {
            for (CControlLines::Line& line : lines) {
                if (m_stopping || close) break;
                if (line.tooLong)
                    Refuse(slot, kUnknownCommand, close, wakes);
                else
                    TakeLine(slot, std::move(line.text), close, wakes);
            }
        }
    }
    // Woken after the lock is let go, so that the command thread does not wake only to wait for it.
    for (; wakes; --wakes) m_jobReady.notify_one();
    if (close) m_socket.CloseConnection(connection);
    if (m_finished > 0) ReapWorkers();
    if (now) RunHere(*now, turn);
}

// The common case, one line with nothing queued before it on its connection, runs on the
// thread that read it instead of being handed to a command thread. When the previous command
// has not quite ended (its reply went out first), the line waits its turn here.
bool CSServerSocket::MayRunHere(const Connection& c) const {
    return !m_stopping && c.waiting.empty() && !c.refusing && c.refusals.empty();
}

void CSServerSocket::RunHere(const Job& job, bool turn) {
    m_socket.ResumeReading(job.id);   // further lines queue behind this one, or are refused
    const bool close = RunJob(job, turn);
    --SlotFor(job.id).active;
    if (close) m_socket.CloseConnection(job.id);
}

void CSServerSocket::TakeLine(Slot& s, std::string line, bool& close, size_t& wakes) {
    Connection& c = s.state;
    if (c.waiting.size() >= kMaxWaiting) {
        Refuse(s, kWaitText, close, wakes);
        return;
    }
    const uint64_t ticket = s.nextTicket++;
    c.waiting.push_back(ticket);
    wakes += QueueJob(s, Job{c.id, ticket, std::move(line), false, c.refused});
}

// Hands a job to an idle command thread (true: the caller wakes one) or to a new one.
bool CSServerSocket::QueueJob(Slot& s, Job job) {
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_jobs.size() <= m_idle) return true;
    Worker& w = m_workers.emplace_back();
    try {
        w.thread = std::thread(&CSServerSocket::CommandThread, this, &w);
    } catch (const std::system_error& e) {
        m_workers.pop_back();
        const Job lost = std::move(m_jobs.back());
        m_jobs.pop_back();
        Connection& c = s.state;
        if (lost.refusals) {
            c.refusing = false;
            c.refusals.clear();
            c.refusalsDone = c.refused;
        } else {
            c.waiting.erase(std::find(c.waiting.begin(), c.waiting.end(), lost.ticket));
        }
        NotifyTurns(s);   // a line that waited behind the lost one may run now
        LogPrint("[ServerSocket] %s", e.what());
    }
    return false;
}

// The event thread's refusals wait for a command thread to send them: a send can block for as
// long as the client does not read. A client that lets them pile up is closed.
void CSServerSocket::Refuse(Slot& s, const char* text, bool& close, size_t& wakes) {
    Connection& c = s.state;
    if (c.refusals.size() >= kMaxRefusals) {
        close = true;
        return;
    }
    c.refusals.push_back(text);
    ++c.refused;
    if (!c.refusing) {
        c.refusing = true;
        wakes += QueueJob(s, Job{c.id, 0, {}, true});
    }
}

void CSServerSocket::SendRefusals(int id) {
    Slot& slot = SlotFor(id);
    for (bool sent = false;; sent = true) {
        std::string text;
        bool close = false;
        {
            std::lock_guard lock(slot.mutex);
            Connection& c = slot.state;
            if (c.id != id) return;
            if (sent) ++c.refusalsDone;
            if (c.refusals.empty()) {
                c.refusing = false;
                close = c.closeWhenDone && !c.running && c.waiting.empty();
            } else {
                text = std::move(c.refusals.front());
                c.refusals.pop_front();
            }
            if (sent) NotifyTurns(slot);   // a line after these may run now
        }
        if (text.empty()) {
            if (close) m_socket.CloseConnection(id);
            return;
        }
        SendError(id, text);
    }
}

void CSServerSocket::ReapWorkers() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(m_mutex);
        m_finished = 0;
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
    size_t n = m_jobs.size();
    for (const Slot& slot : m_slots) n += slot.active;
    return n;
}

// ---- one command -----------------------------------------------------------------------------

void CSServerSocket::NotifyTurns(Slot& s) {
    if (s.turnWaiters) s.changed.notify_all();
}

// True when the line is its connection's next and no command runs there; the connection is
// then marked running.
bool CSServerSocket::TakeTurn(Slot& s, const Job& job) {
    Connection& c = s.state;
    // Replies keep the order of the lines: the refusals of earlier lines go first.
    if (m_stopping || c.id != job.id || c.running || c.waiting.empty() || c.waiting.front() != job.ticket ||
        c.refusalsDone < job.refusedBefore)
        return false;
    c.waiting.pop_front();
    c.running = true;
    return true;
}

// Waits until the line may run, at most a second from its arrival. True when it may run; the
// connection is then marked running.
bool CSServerSocket::WaitForTurn(const Job& job) {
    const int id = job.id;
    const uint64_t ticket = job.ticket;
    const auto deadline =
        std::chrono::steady_clock::now() + Timeout("control.previous_command", std::chrono::milliseconds(1000));
    Slot& slot = SlotFor(id);
    std::unique_lock lock(slot.mutex);
    Connection& c = slot.state;
    auto gone = [&] { return m_stopping || c.id != id; };
    bool mayRun = false;
    ++slot.turnWaiters;
    slot.changed.wait_until(lock, deadline, [&] { return gone() || (mayRun = TakeTurn(slot, job)); });
    --slot.turnWaiters;
    if (mayRun) return true;
    if (gone()) return false;
    c.waiting.erase(std::find(c.waiting.begin(), c.waiting.end(), ticket));
    NotifyTurns(slot);   // the next waiting line may now be first
    lock.unlock();
    SendError(id, kWaitText);
    return false;
}

bool CSServerSocket::EndCommand(Slot& s, int id) {
    Connection& c = s.state;
    if (c.id != id) return false;
    c.running = false;
    NotifyTurns(s);
    return c.closeWhenDone && c.waiting.empty() && !c.refusing;
}

// A client that sends its command and shuts its sending half (nc -N, scripts) still gets the
// replies of the commands it sent; the connection closes after the last one.
bool CSServerSocket::OnPeerFinished(int connection) {
    if (CServerSocket::SlotOf(connection) < 0) return false;
    Slot& slot = SlotFor(connection);
    std::lock_guard lock(slot.mutex);
    Connection& c = StateOf(slot, connection);
    if (!c.running && c.waiting.empty() && !c.refusing) return false;   // nothing owed: the socket closes it now
    c.closeWhenDone = true;
    return true;
}

// True when a command ran and its connection must be closed.
bool CSServerSocket::RunJob(const Job& job, bool turnTaken) {
    if (job.refusals) {
        SendRefusals(job.id);
        return false;
    }
    if (!turnTaken && !WaitForTurn(job)) return false;
    RunningCommand command{job.id};
    t_command = &command;
    // A command that throws still ends: its caller gets an error and the connection goes on.
    if (!RunGuarded("[ServerSocket]", [&] { RunControlCommand(*this, job.id, job.line); }))
        SendError(job.id, kCommandFailedText);
    t_command = nullptr;
    if (command.ended) return command.close;
    Slot& slot = SlotFor(job.id);
    std::lock_guard lock(slot.mutex);   // no reply reached the client (it has gone, or none was sent)
    return EndCommand(slot, job.id);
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
        Slot& slot = SlotFor(job.id);
        ++slot.active;
        lock.unlock();
        // Most lines find their connection free: they start without waiting for their turn.
        bool turn = false;
        if (!job.refusals) {
            std::lock_guard connection(slot.mutex);
            turn = TakeTurn(slot, job);
        }
        const bool close = RunJob(job, turn);
        --slot.active;
        if (close) m_socket.CloseConnection(job.id);
        lock.lock();
    }
    self->done = true;
    ++m_finished;
}

// The foreground service: load the configuration, open the log, start the server, wait for the
// stop signal (SIGTERM from the service manager, SIGINT or SIGHUP from a terminal), stop the server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/format.h"
#include "common/logger.h"
#include "server/device/server_config.h"
#include "server/device/sql_manager.h"
#include "server/devkit/receipt_days.h"
#include "server/sql/sys_time.h"
#include "common/reg_config.h"
#include "common/shutdown.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/crash_handler.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/wakeup.h"
#include "server/service/server.h"
#include "server/service/service.h"
#include "server/service/service_status.h"
#include "sql/sql_db_lib.h"
#include "sql/settings_write.h"
#include "sql/sql_hooks.h"

namespace {

// After the stop's deadline (service.stop), what the stop may still take to close the links and end
// the devices; the two stay below the unit's TimeoutStopSec.
constexpr const char* kStopGrace = "service.stop_grace";
constexpr std::chrono::milliseconds kStopGraceDesigned{60000};
const char* const kOverdueText = "[Ravlen] Остановка не завершилась в срок, процесс завершен.";


// The stop event. SIGTERM (the service manager), SIGINT (a terminal) and SIGHUP (a closed
// terminal or session) are blocked in every thread and read from a signalfd by one watcher
// thread, so the event is set even while the main thread still waits for the database at start.
// Blocked before the server starts its threads, so they inherit the mask.
class CStopEvent {
public:
    CStopEvent() {
        sigemptyset(&m_signalSet);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_signalSet, sig);
        if (::pthread_sigmask(SIG_BLOCK, &m_signalSet, nullptr) != 0) return;
        m_signals.Reset(::signalfd(-1, &m_signalSet, SFD_CLOEXEC));
        if (!m_signals || !m_quit.Valid()) return;
        try {
            m_watcher = std::thread([this] { Watch(); });
        } catch (const std::system_error&) {
        }
    }
    // The signals stay blocked: the process ends right after, and a second stop signal that is
    // still pending must not end it with another exit code.
    ~CStopEvent() {
        m_quit.Signal();
        if (m_watcher.joinable()) m_watcher.join();
    }
    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;

    bool IsValid() const { return m_watcher.joinable(); }
    bool IsSet() const {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    void Wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopped; });
    }
    // Until the event is set or done() holds (looked at again at each Wake()); done()'s result.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || done(); });
        return done();
    }
    // Up to `limit` for done() alone; its result.
    bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, done);
    }
    void Wake() {
        // Taken so that a waiter between its check and its wait cannot miss the notification.
        { std::lock_guard lock(m_mutex); }
        m_changed.notify_all();
    }

private:
    void Watch() {
        pollfd fds[2] = {{m_signals.Get(), POLLIN, 0}, {m_quit.Fd(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info {};
            if (::read(m_signals.Get(), &info, sizeof info) == ssize_t(sizeof info)) break;
        }
        ReportServiceStatus(ServiceState::StopPending);
        // The stop's one deadline counts from the signal, whatever runs before StopServer.
        SetShuttingDown(true);
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
        AbortSqlRetries();
        EndWhenOverdue();
    }

    // The last resort of the stop's one deadline: what no cut reaches (a vendor component's call,
    // a device command the control server still waits for) must not carry the stop past the
    // unit's stop time-out, where the service manager would kill the process without a word.
    void EndWhenOverdue() {
        const StopClock::time_point overdue =
            CutByStop(StopClock::time_point::max(), StopCut::Table) + Timeout(kStopGrace, kStopGraceDesigned);
        pollfd quit{m_quit.Fd(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overdue - StopClock::now());
            if (left.count() <= 0) break;
            const int r = ::poll(&quit, 1, int(std::min<std::chrono::milliseconds::rep>(left.count(), 60000)));
            if (r > 0 || (r < 0 && errno != EINTR)) return;   // the service ended (or cannot be watched)
        }
        WriteLog(kOverdueText);
        std::_Exit(kExitStopOverdue);
    }

    sigset_t m_signalSet {};
    UniqueFd m_signals;
    CWakeup m_quit;
    std::thread m_watcher;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

// Written to standard error (UTF-8) for whoever started the program: before the log exists
// there is nowhere else to say why the service ended.
void Complain(const std::string& text8) { std::fprintf(stderr, "%s\n", Cp1251ToUtf8(text8).c_str()); }

// The log folder is made when missing; a LogFile elsewhere never gets this far.
void PrepareLogFolder(const std::string& logFile8) {
    const std::filesystem::path folder = std::filesystem::path(Cp1251ToUtf8(logFile8)).parent_path();
    if (folder.empty()) return;
    if (folder.lexically_normal() == std::filesystem::path(RavlenLogDir()).lexically_normal())
        MakeDirs(folder.string());
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) SetCrashFolder(folder.string());
}

// An exit status keeps 8 bits; a failure whose low byte is 0 must not read as success.
int ExitCodeOf(int startResult) {
    const int code = startResult & 0xFF;
    return code != 0 ? code : 1;
}

// StartServer on a thread of its own, so that a stop ends the service even while the start is
// held inside a driver call that no retry pause can cut short (a database host that never
// answers keeps the driver until its login time-out of minutes). Returns false after a stop.
// `told` gets the lines the start logged (its own thread's), for a failure to say why.
bool StartUnlessStopped(CStopEvent& stop, const CRegReadScope& settings, int& rc, std::string& told) {
    struct State {
        std::atomic<bool> done {false};
        std::atomic<int> rc {0};
        std::string told;   // written by the starter before done, read after it
    };
    auto state = std::make_shared<State>();
    std::thread starter([state, &stop, shared = settings.Shared()] {
        CRegReadScope same(RegHive::LocalMachine, shared);  // the settings the service loaded
        CLogCapture kept(CLogCapture::Mode::Kept);
        state->rc = StartServer();
        state->told = kept.Text();
        state->done = true;
        stop.Wake();
    });
    auto done = [&] { return state->done.load(); };
    if (!stop.WaitFor(done) &&
        !stop.WaitFor(Timeout("service.start_abandon", std::chrono::milliseconds(2000)), done)) {
        // Nothing the start has made can be closed while it is held; the process ends without it.
        starter.detach();
        WriteLog("[Ravlen] Cервер остановлен.");
        ReportServiceStatus(ServiceState::Stopped, 0);
        TakeLogger();
        std::_Exit(0);
    }
    starter.join();
    rc = state->rc;
    told = state->told;
    return !stop.IsSet();
}

// Lines on standard error while the start runs, for ComplainOnce to leave out at its end.
class CToldLines {
public:
    void Told(const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Each line of `lines` (CR LF or LF ends) on standard error.
void ComplainLines(const std::string& lines, const std::function<bool(const std::string&)>& say) {
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t end = lines.find('\n', pos);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(pos, end - pos);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        if (!line.empty() && say(line)) Complain(line);
    }
}

// While the first start waits for its database:
// - why it waits goes to standard error at once and once a minute (as the log gets it): a wrong
//   password reads as an unreachable server, and the wait is minutes long; a database server that
//   answers, but has no such database yet, gets the way to make it;
// - the service manager is told before each try that the start goes on, for at most the wait left
//   and the rest of a start after it (its own start limit is shorter than the wait);
// - hklm.reg is read again before each new try, so that settings mended meanwhile are taken
//   (all but LogFile: the log is open already).
class CStartWait {
public:
    explicit CStartWait(std::shared_ptr<CToldLines> told) : m_told(std::move(told)) {
        SetConnectWaitHook([this](const std::string& lines) { Waits(lines); });
        SetConnectTryHook([this](std::chrono::milliseconds left) { Tries(left); });
        SetConnectSettingsHook([this](SqlSettings& settings) { return Mended(settings); });
    }
    ~CStartWait() {
        SetConnectWaitHook(nullptr);
        SetConnectTryHook(nullptr);
        SetConnectSettingsHook(nullptr);
    }
    CStartWait(const CStartWait&) = delete;
    CStartWait& operator=(const CStartWait&) = delete;

private:
    // What a start may still take once its database answers (the config row, the devices, the
    // control port): the service manager's own start limit.
    static constexpr std::chrono::milliseconds kStartAfterWait{90000};

    static SqlSettings InUse() { return SqlSettingsFrom(*ServerConfig()); }

    void Say(const std::string& line) {
        m_told->Told(line);
        Complain(line);
    }

    void Waits(const std::string& lines) {
        ComplainLines(lines, [&](const std::string& line) {
            m_told->Told(line);
            return true;
        });
        const SqlSettings settings = InUse();
        const std::string place = DatabasePlace(settings);
        // The wait left, as the status line counts it: the whole wait only before the first try.
        const auto left = m_deadline ? std::max(std::chrono::milliseconds(0),
                                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    *m_deadline - std::chrono::steady_clock::now()))
                                     : SqlConnectLimit();
        Complain(Format("[Ravlen] Ожидание базы данных (%s): попытки продолжаются не дольше %ld с (sql.connect), "
                        "затем код выхода %d",
                        place.c_str(), Seconds(left), int(kSqlUnreachable)));
        // Asked only of a server that answered the try at once (a try that ran into a time-out
        // takes a second or more): one that never answers would hold this question as long.
        const auto took = std::chrono::steady_clock::now() - m_triedAt;
        if (took < std::chrono::seconds(1) && SqlDatabaseMissing(settings)) {
            const std::string hint = Format("[Ravlen] Базы данных еще нет (%s): создайте ее командой ravlmanager /update",
                                            place.c_str());
            WriteLog(hint);
            Say(hint);
        }
    }

    void Tries(std::chrono::milliseconds left) {
        m_triedAt = std::chrono::steady_clock::now();
        m_deadline = m_triedAt + left;
        ReportStartWait(left + kStartAfterWait,
                        Format("Ожидание базы данных (%s): не дольше %ld с", DatabasePlace(InUse()).c_str(),
                               Seconds(left)));
    }

    // Whole seconds, a part of one counted as one.
    static long Seconds(std::chrono::milliseconds ms) { return long((ms.count() + 999) / 1000); }

    // `settings` (the ones tried so far) replaced when hklm.reg now gives other ones; an edit the
    // server could not use is told once and leaves the settings as they were.
    bool Mended(SqlSettings& settings) {
        const std::string file = Utf8ToCp1251(RegHiveFile(RegHive::LocalMachine));
        std::string why;
        CRegConfig fresh;
        if (!CRegReadScope::Refresh(RegHive::LocalMachine)) {
            // Named as a start names it: which line, or what keeps the file from being read.
            why = CRegConfig::StoreProblem();
        } else if (fresh.Load(&why)) {
            why = fresh.FirstProblem(false);
            if (why.empty()) why = SqlSettingsProblem(SqlSettingsFrom(fresh));
        }
        if (!why.empty()) {
            if (why != m_unusable) {
                const std::string line = "[Ravlen] Настройки из " + file + " не приняты: " + why +
                                         ". Попытки продолжаются с прежними настройками";
                WriteLog(line);
                Say(line);
            }
            m_unusable = why;
            return false;
        }
        m_unusable.clear();
        CRegConfig& config = *ServerConfig();
        const std::string logFile = config.GetLogFile();
        config.Load();   // the same reading of the file
        config.Set(CRegConfig::LogFile, logFile);   // read from this store: it fits
        const SqlSettings mended = InUse();
        if (SameSqlLogin(mended, settings)) return false;
        settings = mended;
        const std::string line = "[Ravlen] Настройки базы данных изменены в " + file + ": попытки продолжаются с ними (" +
                                 DatabasePlace(mended) + ")";
        WriteLog(line);
        Say(line);
        return true;
    }

    std::shared_ptr<CToldLines> m_told;
    // Only the start's thread calls the hooks, one at a time.
    std::chrono::steady_clock::time_point m_triedAt{};
    std::optional<std::chrono::steady_clock::time_point> m_deadline;   // of the wait, from the last try
    std::string m_unusable;
};

// What a failed start logged, each line once (a wait for the database repeats its lines), but
// for the lines `told` already.
void ComplainOnce(const std::string& lines, const std::vector<std::string>& told) {
    std::vector<std::string> said = told;
    ComplainLines(lines, [&](const std::string& line) {
        if (std::find(said.begin(), said.end(), line) != said.end()) return false;
        said.push_back(line);
        return true;
    });
}

// Returns the exit code, after the service manager has been told it.
int EndService(bool started, int exitCode) {
    if (started) StopServer();
    SetServerConfig(nullptr);
    WriteLog("[Ravlen] Cервер остановлен.");
    ReportServiceStatus(ServiceState::Stopped, exitCode);
    TakeLogger();
    return exitCode;
}

}  // namespace

int ServiceMain() {
    ReportServiceStatus(ServiceState::StartPending);
    CStopEvent stop;
    if (!stop.IsValid()) {
        ReportServiceStatus(ServiceState::Stopped, kExitNoStopEvent);
        return kExitNoStopEvent;
    }

    // The start reads the settings store once: the configuration and every device's own values
    // (trace switch, port map, ...) come from one reading of the file.
    auto settings = std::make_unique<CRegReadScope>(RegHive::LocalMachine);
    auto config = std::make_unique<CRegConfig>();
    std::string why;
    if (!config->Load(&why)) {  // no log exists yet
        Complain("[Ravlen] Ошибка загрузки конфигурации. " + why);
        ReportServiceStatus(ServiceState::Stopped, kExitConfigLoad);
        return kExitConfigLoad;
    }
    // One server per settings root: a second one would drive the same devices and database.
    CInstanceLock instance;
    pid_t holder = 0;
    int lockError = 0;
    switch (instance.Acquire(holder, lockError)) {
    case CInstanceLock::Result::Acquired:
        break;
    case CInstanceLock::Result::Held:
        Complain(Format("[Ravlen] Сервер с этими настройками уже запущен%s. Второй сервер не запускается.",
                        holder ? Format(" (процесс %d)", int(holder)).c_str() : ""));
        ReportServiceStatus(ServiceState::Stopped, kExitAlreadyRunning);
        return kExitAlreadyRunning;
    case CInstanceLock::Result::Unusable:
        // Told apart from a running server: a script that waits for one would wait for ever.
        Complain("[Ravlen] Нет доступа к файлу " + Utf8ToCp1251(InstanceLockFile()) + ": " +
                 Utf8ToCp1251(LockFileErrorText(lockError)));
        ReportServiceStatus(ServiceState::Stopped, kExitLockUnusable);
        return kExitLockUnusable;
    }
    const std::string logFile = config->GetLogFile();
    const std::string logProblem = CRegConfig::Problem(CRegConfig::LogFile, logFile);
    const std::string problem = config->FirstProblem(false);
    // An exchange folder that is not there (yet: a share mounted later) stops no device: the
    // command-file thread waits for it, and tells it in the log.
    const std::string folderProblem = CRegConfig::CommandFolderProblem(config->AllValues());
    SetServerConfig(std::move(config));

    // A LogFile that is not the server's log is neither read nor written: the server runs
    // without a log, as with a log folder that does not exist.
    if (logProblem.empty()) {
        PrepareLogFolder(logFile);
        SetLogger(std::make_unique<CLogger>(logFile));
    } else {
        Complain("[Ravlen] Ошибка загрузки конфигурации. " + logProblem);
    }
    WriteLog("[Ravlen] Загрузка сервера...");
    // Before any device stores a row: a left receipt whose settle a stopped server still owed.
    CSqlManager::LoadLeftReceipts();
    // Before any device stores a row: the registers keeping a receipt open, counted from now.
    devkit::LoadReceiptDays(ServerSeconds());
    // A misspelt time-out name would leave its wait at the designed value without a word.
    for (const std::string& problem : TimeoutSettingProblems()) {
        WriteLog("[Ravlen] " + problem);
        Complain("[Ravlen] " + problem);
    }

    // A value the server cannot use (a port that is no port) ends the start before anything opens.
    if (!problem.empty()) {
        const std::string text = "[Ravlen] Ошибка загрузки конфигурации. " + problem;
        WriteLog(text);
        Complain(text);
        return EndService(false, kExitConfigLoad);
    }
    if (!folderProblem.empty()) Complain("[Ravlen] " + folderProblem);
    int rc = 0;
    std::string told;
    auto waitTold = std::make_shared<CToldLines>();
    bool started = false;
    {
        CStartWait waiting(waitTold);
        // A stop during the start (its wait for the database included) is a stop, not a failure.
        started = StartUnlessStopped(stop, *settings, rc, told);
    }
    settings.reset();
    if (!started) return EndService(true, 0);
    if (rc != 0) {
        const std::string failed = Format("[Ravlen] Ошибка инициализации сервера = %d", rc);
        WriteLog(failed);
        // Whoever started it learns why from standard error too (a terminal, the journal): the
        // port is taken, or what the database layer logged (no database file, no connection).
        if (rc == kStartNoControlPort && ServerConfig())
            Complain("[Ravlen]. Ошибка открытия сокета для управления сервером: порт " + ServerConfig()->GetTCPPort());
        else
            ComplainOnce(told, waitTold->Lines());
        Complain(failed);
        return EndService(true, ExitCodeOf(rc));
    }
    // Ready only now: the control server listens and the devices are up.
    ReportServiceStatus(ServiceState::Running);
    WriteLog("[Ravlen] Cервер загружен.");
    stop.Wait();
    return EndService(true, 0);
}

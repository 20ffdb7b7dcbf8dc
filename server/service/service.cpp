// The foreground service: load the configuration, open the log, start the server, wait for the
// stop signal (SIGTERM from the service manager, SIGINT from a terminal), stop the server.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "common/logger.h"
#include "server/device/server_config.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/crash_handler.h"
#include "platform/paths.h"
#include "server/service/server.h"
#include "server/service/service.h"

namespace {

// The stop event: SIGTERM and SIGINT are blocked and read from a signalfd. Blocked before the
// server starts its threads, so they inherit the mask and the signal always comes here.
class CStopSignal {
public:
    CStopSignal() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGTERM);
        sigaddset(&m_set, SIGINT);
        if (::pthread_sigmask(SIG_BLOCK, &m_set, &m_old) != 0) return;
        m_blocked = true;
        m_fd = ::signalfd(-1, &m_set, SFD_CLOEXEC);
    }
    ~CStopSignal() {
        if (m_fd >= 0) ::close(m_fd);
        if (m_blocked) ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    bool IsValid() const { return m_fd >= 0; }

    void Wait() {
        signalfd_siginfo info {};
        while (::read(m_fd, &info, sizeof info) != ssize_t(sizeof info))
            if (errno != EINTR) return;
    }

private:
    sigset_t m_set {}, m_old {};
    bool m_blocked = false;
    int m_fd = -1;
};

// The log (and crash files beside it) need their folder; a fresh install has none yet.
void PrepareLogFolder(const std::string& logFile8) {
    const std::string folder = std::filesystem::path(Cp1251ToUtf8(logFile8)).parent_path().string();
    if (folder.empty()) return;
    MakeDirs(folder);
    SetCrashFolder(folder);
}

// An exit status keeps 8 bits; a failure whose low byte is 0 must not read as success.
int ExitCodeOf(int startResult) {
    const int code = startResult & 0xFF;
    return code != 0 ? code : 1;
}

void EndService() {
    StopServer();
    SetServerConfig(nullptr);
    WriteLog("[Ravlen] Cервер остановлен.");
    TakeLogger();
}

}  // namespace

int ServiceMain() {
    CStopSignal stop;
    if (!stop.IsValid()) return kExitNoStopEvent;

    auto config = std::make_unique<CRegConfig>();
    if (!config->Load()) return kExitConfigLoad;  // no log exists yet: nothing is written
    const std::string logFile = config->GetLogFile();
    SetServerConfig(std::move(config));

    PrepareLogFolder(logFile);
    SetLogger(std::make_unique<CLogger>(logFile));
    WriteLog("[Ravlen] Загрузка сервера...");

    if (int rc = StartServer(); rc != 0) {
        LogPrint("[Ravlen] Ошибка инициализации сервера = %d", rc);
        EndService();
        return ExitCodeOf(rc);
    }
    WriteLog("[Ravlen] Cервер загружен.");
    stop.Wait();
    EndService();
    std::this_thread::sleep_for(Timeout("service.stop_linger", std::chrono::milliseconds(1000)));
    return 0;
}

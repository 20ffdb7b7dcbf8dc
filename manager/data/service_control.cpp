#include "manager/data/service_control.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/timeouts.h"
#include "manager/data/child_process.h"
#include "platform/atomic_file.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"

namespace {

const char* const kUnit = "ravlen.service";

bool IsDir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs a program with an argument list (no shell), its output captured; waits for it.
ChildResult Run(const std::vector<std::string>& args) { return RunChild({args, std::nullopt, {}}); }

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// ------------------------------------------------------------------ systemd

const char* const kSystemctl = "/usr/bin/systemctl";

std::string SystemdState() {
    ChildResult r = Run({kSystemctl, "is-active", kUnit});
    return Trimmed(r.out);
}

bool Refused(const ChildResult& r) {
    return r.err.find("Access denied") != std::string::npos ||
           r.err.find("authentication required") != std::string::npos ||
           r.err.find("Interactive authentication") != std::string::npos;
}

int SystemdExitStatus() {
    ChildResult r = Run({kSystemctl, "show", "--property=ExecMainStatus", "--value", kUnit});
    return std::atoi(Trimmed(r.out).c_str());
}

int StopServerAt(pid_t pid);

int SystemdControl(bool start) {
    // A server run by hand on these settings is the server: none is started beside it, and a
    // stop ends it as well.
    if (start && InstanceLockHolder() != 0) return 0;
    if (access(kSystemctl, X_OK) != 0) return ENOENT;
    const std::string state = SystemdState();
    if (start && (state == "active" || state == "activating")) return 0;
    if (!start && (state == "inactive" || state == "failed")) return StopServerAt(InstanceLockHolder());
    ChildResult r = Run({kSystemctl, "--no-ask-password", start ? "start" : "stop", kUnit});
    if (r.spawnError) return r.spawnError;
    if (r.exitCode != 0) {
        if (Refused(r)) return EACCES;
        return start ? kServiceExitBase + SystemdExitStatus() : kServiceExitBase;
    }
    const std::string after = SystemdState();
    if (start) return after == "active" || after == "activating" ? 0 : kServiceExitBase + SystemdExitStatus();
    return after == "inactive" || after == "failed" ? StopServerAt(InstanceLockHolder()) : kServiceExitBase;
}

// ------------------------------------------------------------------ pid file

pid_t ReadPid() {
    std::ifstream in(ServicePidFile());
    long pid = 0;
    if (!(in >> pid) || pid <= 1 || pid > 4194304) return 0;
    return static_cast<pid_t>(pid);
}

// The process's short name and state from /proc; empty name when it is gone.
void ProcInfo(pid_t pid, std::string& name, char& state) {
    name.clear();
    state = 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return;
    name = line.substr(open + 1, close - open - 1);
    state = line[close + 2];
}

// A pid file is trusted only while it names a live process of the server program: a stale or
// altered file never gets another process signalled.
bool IsServer(pid_t pid) {
    if (pid <= 0) return false;
    std::string name;
    char state = 0;
    ProcInfo(pid, name, state);
    if (name.empty() || state == 'Z' || state == 'X') return false;
    return name == BaseName(ServerProgram()).substr(0, 15);
}

// Reaps the process when it is a child of ours; true when it is gone (a server that still holds
// the settings' lock is not, whatever its name).
bool Gone(pid_t pid, int* exitCode = nullptr) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
        if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return !IsServer(pid) && InstanceLockHolder() != pid;
}

// The server of this computer's settings: the one the pid file names, else the one that holds the
// settings' lock (run by hand or by another manager); 0 when none runs.
pid_t RunningServer() {
    const pid_t recorded = ReadPid();
    return IsServer(recorded) ? recorded : InstanceLockHolder();
}

// Sends the stop event (SIGTERM) and waits for the end; 0 when none runs. A server of another
// user (root's service, run by hand) is access denied, which the caller retries elevated.
int StopServerAt(pid_t pid) {
    if (pid <= 0) return 0;
    if (kill(pid, SIGTERM) != 0) return errno == ESRCH ? 0 : errno == EPERM ? EACCES : errno;
    const auto wait = Timeout("manager.service_stop", std::chrono::milliseconds(30000));
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (Gone(pid)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kServiceExitBase;
}

bool WritePidFile(pid_t pid) {
    const std::string path = ServicePidFile();
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
    return WriteFileAtomically(path, std::to_string(pid) + "\n", 0644);
}

int PidFileStart() {
    if (RunningServer() != 0) return 0;
    const std::string program = ServerProgram();
    if (access(program.c_str(), X_OK) != 0) return errno;
    int rc = 0;
    const pid_t pid = StartDetached(program, rc);
    if (pid == 0) return rc;
    if (!WritePidFile(pid)) {
        int e = errno ? errno : EIO;
        kill(pid, SIGTERM);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return e;
    }
    // A server that cannot start ends at once with its exit code; one that is still there after
    // the settling time runs.
    const auto settle = Timeout("manager.service_settle", std::chrono::milliseconds(2000));
    const auto until = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            unlink(ServicePidFile().c_str());
            return kServiceExitBase + (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

int PidFileStop() {
    const pid_t recorded = ReadPid();
    if (!IsServer(recorded)) Gone(recorded);   // reaped when it was ours
    const int rc = StopServerAt(RunningServer());
    if (rc == 0) unlink(ServicePidFile().c_str());
    return rc;
}

}  // namespace

ServiceRoad PickServiceRoad() {
    if (!Env("RAVLEN_ROOT").empty() || !Env("RAVLEN_PIDFILE").empty()) return ServiceRoad::PidFile;
    return IsDir("/run/systemd/system") ? ServiceRoad::Systemd : ServiceRoad::PidFile;
}

std::string ServicePidFile() {
    if (std::string f = Env("RAVLEN_PIDFILE"); !f.empty()) return f;
    if (std::string root = Env("RAVLEN_ROOT"); !root.empty()) return root + "/run/ravlen.pid";
    return "/run/ravlen.pid";
}

std::string ServerProgram() {
    if (std::string p = Env("RAVLEN_SERVER"); !p.empty()) return p;
    return ExecutableDir() + "/ravlen";
}

int StartServerService() { return PickServiceRoad() == ServiceRoad::Systemd ? SystemdControl(true) : PidFileStart(); }

int StopServerService() { return PickServiceRoad() == ServiceRoad::Systemd ? SystemdControl(false) : PidFileStop(); }

bool ServerServiceRunning() {
    if (PickServiceRoad() == ServiceRoad::Systemd) {
        const std::string state = SystemdState();
        return state == "active" || state == "activating" || InstanceLockHolder() != 0;
    }
    return RunningServer() != 0;
}

int ControlService(int code) {
    if (code == kServiceStartCode) return StartServerService();
    if (code == kServiceStopCode) return StopServerService();
    return EINVAL;
}

int ControlServiceElevated(int code) {
    if (code != kServiceStartCode && code != kServiceStopCode) return 0;
    if (geteuid() == 0) return ControlService(code);
    const char* pkexec = "/usr/bin/pkexec";
    if (access(pkexec, X_OK) != 0) return 0;
    ChildResult r = Run({pkexec, ExecutableDir() + "/ravlmanager", "/controlservice", std::to_string(code)});
    if (r.spawnError || r.exitCode < 0) return 0;
    // pkexec's own refusals (126: not authorised or dismissed, 127: no agent) are a declined
    // elevation; the helper prints its result on its standard output.
    if (r.exitCode == 126 || r.exitCode == 127) return 0;
    return std::atoi(Trimmed(r.out).c_str());
}

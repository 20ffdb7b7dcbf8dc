/*
 * Starts other programs and reports a failed start as an errno value. RunChild prepares the input
 * and two pipes, spawns the child, closes its own copies of the child's ends, reads both outputs
 * to their end and only then collects the exit status. StartDetached ties the three standard
 * streams to /dev/null and returns without waiting.
 */
#include "manager/data/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

extern char** environ;

namespace {

// The spawn's file actions, destroyed however the start ends.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

bool OpenPipe(UniqueFd& read, UniqueFd& write) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of spawned programs. The copies made by dup2 do
    // not carry the flag, so the child keeps just its standard streams.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return true;
}

// The input in a memory file, read from its start: the child reads it at its own pace.
UniqueFd InputFile(const std::string& text) {
    UniqueFd fd(memfd_create("ravlmanager-input", MFD_CLOEXEC));
    if (!fd) return fd;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return UniqueFd();
        done += size_t(n);
    }
    // The child shares this file offset. Without the rewind it would start at the end and read no
    // input.
    if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return UniqueFd();
    return fd;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the result
// is used. The closing null ends the list for the spawn call.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
    p.push_back(nullptr);
    return p;
}

// Reads both pipes until each has ended.
void ReadOutputs(UniqueFd& out, UniqueFd& err, ChildResult& r) {
    char buf[4096];
    // Both pipes are served in one loop: reading one to its end first could hang once the child
    // filled the other and blocked in its write.
    while (out || err) {
        pollfd fds[2] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0}};   // -1 is passed over
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        UniqueFd* pipes[2] = {&out, &err};
        std::string* texts[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            // A hang-up is handled by reading too, since bytes may still be waiting in the pipe.
            // Only a read of 0 or a real error closes it; an interrupted read is tried again on
            // the next round.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                texts[i]->append(buf, size_t(n));
            else if (n == 0 || errno != EINTR)
                pipes[i]->Reset();
        }
    }
}

}  // namespace

ChildResult RunChild(const ChildRun& run) {
    ChildResult r;
    if (run.args.empty()) {
        r.spawnError = EINVAL;
        return r;
    }
    // With no input the child sees end of file at once instead of inheriting the manager's own
    // standard input.
    UniqueFd input = run.input.empty() ? UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)) : InputFile(run.input);
    UniqueFd outRead, outWrite, errRead, errWrite;
    if (!input || !OpenPipe(outRead, outWrite) || !OpenPipe(errRead, errWrite)) {
        r.spawnError = errno ? errno : EIO;
        return r;
    }
    pid_t pid = -1;
    {
        FileActions fa;
        posix_spawn_file_actions_adddup2(&fa.actions, input.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa.actions, outWrite.Get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa.actions, errWrite.Get(), STDERR_FILENO);
        std::vector<char*> argv = Pointers(run.args);
        std::vector<char*> envp = run.env ? Pointers(*run.env) : std::vector<char*>();
        r.spawnError = posix_spawnp(&pid, argv[0], &fa.actions, nullptr, argv.data(), run.env ? envp.data() : environ);
    }
    // Only the child writes now: the reads end when it does.
    input.Reset();
    outWrite.Reset();
    errWrite.Reset();
    // No child exists after a failed start, so there is nothing to read or wait for.
    if (r.spawnError != 0) return r;
    ReadOutputs(outRead, errRead, r);
    int status = 0;
    // Waiting comes after the reading, because a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit codes run from 0 to 255, so -1 is distinct and marks a child ended by a signal.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* equals = std::strchr(*e, '=');
        const std::string name(*e, equals ? size_t(equals - *e) : std::strlen(*e));
        // Names are compared whole: "LANG" drops "LANG=C" but keeps "LANGUAGE=ru".
        if (std::find(names.begin(), names.end(), name) == names.end()) env.emplace_back(*e);
    }
    return env;
}

pid_t StartDetached(const std::string& program, int& error) {
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);   // not in the manager's session
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // Unlike RunChild, this does not search PATH, so program has to be a path.
    error = posix_spawn(&pid, program.c_str(), &fa.actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    // The new session does not change the parent: the process is still the manager's child, and
    // its exit status is left to the caller to collect. 0 means that it did not start.
    return error == 0 ? pid : 0;
}

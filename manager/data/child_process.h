#pragma once
// The manager's one way to run another program (systemctl, the privileged helper through pkexec,
// the PostgreSQL client programs, the server itself): an argument list, never a shell; the
// environment given, or this process's own; a text for its standard input; its standard output
// and error read whole while it runs. Both outputs are read in one poll loop, so a child that
// fills one pipe while the other is read cannot block; the input lies in a memory file, so a
// child that never reads it cannot block either, nor end this process with SIGPIPE.
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildRun {
    // args[0] is the program: a path, or a name looked up in PATH.
    std::vector<std::string> args;
    // "NAME=value" entries, the child's whole environment; none: this process's own.
    std::optional<std::vector<std::string>> env;
    // Its standard input, then end of file.
    std::string input;
};

struct ChildResult {
    int spawnError = 0;   // errno of the start, 0 when it ran
    int exitCode = -1;    // its exit status; -1 when a signal ended it
    std::string out, err;
};

// Runs the program to its end.
ChildResult RunChild(const ChildRun& run);

// This process's environment without the entries of those names ("PGPASSWORD"), to pass on with
// entries of the caller's own.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

// Starts the program (a path) in a session of its own, its standard streams on /dev/null, and
// does not wait for it: its pid, or 0 with `error` set. The caller reaps it.
pid_t StartDetached(const std::string& program, int& error);

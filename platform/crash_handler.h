#pragma once
// Fatal-signal handler: writes a text backtrace file named after the local time
// ("YYYYMMDD_hhmmss.dmp") into a folder, then lets the signal's default action end the process
// (and dump core where the system allows it).
#include <string>

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, writing into folder
// (UTF-8 path). Call once at process entry.
void InstallCrashHandler(const std::string& folder);
// Moves the crash files (next to the log once its path is known).
void SetCrashFolder(const std::string& folder);

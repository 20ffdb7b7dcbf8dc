#pragma once
// The command-file thread: about once a second it makes sure command.dbf exists in
// CommandFilePath and carries out the next pending row of this server (CDBFCommand). It runs
// while the process's configuration is loaded and until it is stopped; a stop waits for the row
// in progress (a device load can take long).
#include <condition_variable>
#include <mutex>
#include <thread>

class CCommandFileThread {
public:
    CCommandFileThread() = default;
    ~CCommandFileThread() { Stop(); }
    CCommandFileThread(const CCommandFileThread&) = delete;
    CCommandFileThread& operator=(const CCommandFileThread&) = delete;

    // Starts the thread (the stop flag cleared); false, logged, when it cannot be created.
    bool Start();
    // Sets the stop flag and waits for the thread to end; nothing when it does not run.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

private:
    void Main();
    // Waits out one poll interval; false once stopped or without configuration.
    bool Pause();
    bool Stopped();

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};

// The process's command-file thread, as the server start and stop drive it: started when the
// first character of DBFCommands is not '0', stopped (and waited for) by the stop and by each
// reload. StartCommandFileThread logs when the thread cannot be created.
void StartCommandFileThread();
void StopCommandFileThread();

#pragma once
// Work on a thread of its own that may outlive the one who started it (a login or a wait the user
// gave up): it touches only what it owns, and its thread stays owned until it ends. Whoever still
// holds it joins it; one let go is kept here, joined as soon as a later one is kept after it ended,
// and the rest at the program's end (JoinKeptWork), before what they use goes away.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class CKeptWork {
public:
    explicit CKeptWork(std::function<void()> work);
    // Still running: handed to the keeper; ended: joined.
    ~CKeptWork();
    CKeptWork(const CKeptWork&) = delete;
    CKeptWork& operator=(const CKeptWork&) = delete;

    bool Ended() const { return m_ended->load(); }
    void Join();

private:
    std::shared_ptr<std::atomic<bool>> m_ended;
    std::thread m_thread;
};

// Waits for every work let go.
void JoinKeptWork();

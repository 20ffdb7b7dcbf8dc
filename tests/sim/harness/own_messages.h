#pragma once
// What became of the messages a device sends on its own, in the order they were queued: the
// server's reply to each and whether its exchange is over. The record lives under the device's
// lock: the device updates it with the lock held, the test's calls take the lock themselves.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/harness/test_scale.h"

namespace sim {

class OwnMessages {
public:
    explicit OwnMessages(std::mutex& lock) : m_lock(lock) {}
    OwnMessages(const OwnMessages&) = delete;
    OwnMessages& operator=(const OwnMessages&) = delete;

    // ---- the device, its lock held
    // One more message queued.
    void Add() { m_entries.emplace_back(); }
    // How many were queued so far.
    size_t Count() const { return m_entries.size(); }
    // The server's reply to the nth message (the record grows to hold it).
    void Reply(size_t nth, std::string reply) {
        if (m_entries.size() <= nth) m_entries.resize(nth + 1);
        m_entries[nth].reply = std::move(reply);
        m_changed.notify_all();
    }
    // The exchange of the nth message is over.
    void Done(size_t nth) {
        m_entries.at(nth).done = true;
        m_changed.notify_all();
    }

    // ---- the test
    bool WaitDone(size_t nth, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, Scaled(limit),
                                  [&] { return nth < m_entries.size() && m_entries[nth].done; });
    }
    // True once the nth message has a reply that is not empty.
    bool WaitReply(size_t nth, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, Scaled(limit),
                                  [&] { return nth < m_entries.size() && !m_entries[nth].reply.empty(); });
    }
    // The server's reply to the nth message ("" when none yet).
    std::string ReplyTo(size_t nth) {
        std::lock_guard lock(m_lock);
        return nth < m_entries.size() ? m_entries[nth].reply : std::string();
    }

private:
    struct Entry {
        std::string reply;
        bool done = false;
    };
    std::mutex& m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

}  // namespace sim

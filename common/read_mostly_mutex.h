#pragma once
// A reader-writer lock for data that many threads read at once and few change: each reading
// thread locks one of several shards of its own, so that readers on different cores write no
// common cache line (a plain shared_mutex makes every reader count up and down one shared word,
// which at some fifty busy readers costs more than the reading itself). A writer locks every
// shard, in order; changes are therefore dearer than with one lock.
//
// Meets the SharedMutex requirements used here (std::shared_lock, std::unique_lock,
// std::lock_guard, std::condition_variable_any over the exclusive lock). A shared lock must be
// let go on the thread that took it: the thread names the shard.
#include <array>
#include <cstddef>
#include <shared_mutex>

class CReadMostlyMutex {
public:
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer follows at most 64 locks held by one thread at once, and a writer holds
    // every shard and often a lock or two besides.
    static constexpr size_t kShards = 8;
#else
    static constexpr size_t kShards = 64;
#endif

    void lock() {
        for (Shard& s : m_shards) s.mutex.lock();
    }
    bool try_lock() {
        for (size_t i = 0; i < kShards; ++i) {
            if (m_shards[i].mutex.try_lock()) continue;
            while (i > 0) m_shards[--i].mutex.unlock();
            return false;
        }
        return true;
    }
    void unlock() {
        for (size_t i = kShards; i > 0; --i) m_shards[i - 1].mutex.unlock();
    }
    void lock_shared() { m_shards[ThreadShard()].mutex.lock_shared(); }
    bool try_lock_shared() { return m_shards[ThreadShard()].mutex.try_lock_shared(); }
    void unlock_shared() { m_shards[ThreadShard()].mutex.unlock_shared(); }

private:
    struct alignas(64) Shard {
        std::shared_mutex mutex;
    };
    // The calling thread's shard: threads are dealt round the shards as they first lock one.
    static size_t ThreadShard();

    std::array<Shard, kShards> m_shards;
};

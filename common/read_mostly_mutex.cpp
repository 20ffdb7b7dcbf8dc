/*
 * Keeps a thread's shard fixed from first use, so unlocking finds it again.
 */
#include "common/read_mostly_mutex.h"

#include <atomic>

size_t CReadMostlyMutex::ThreadShard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

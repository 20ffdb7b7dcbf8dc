#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/read_mostly_mutex.h"

namespace {

// Runs fn on a thread of its own (and so, mostly, on a shard of its own) and waits for it.
template <typename Fn>
void OnOtherThread(Fn fn) {
    std::thread t(fn);
    t.join();
}

}  // namespace

TEST(ReadMostlyMutex, ReadersShareWritersExcludeAndAFailedTryLockLeavesNothingLocked) {
    CReadMostlyMutex m;
    // Readers on many threads hold it at once.
    constexpr int kReaders = 12;
    std::mutex gate;
    std::condition_variable allIn;
    int inside = 0;
    bool together = false;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            std::shared_lock read(m);
            std::unique_lock lock(gate);
            ++inside;
            allIn.notify_all();
            if (allIn.wait_for(lock, std::chrono::seconds(10), [&] { return inside == kReaders; })) together = true;
        });
    for (auto& t : readers) t.join();
    EXPECT_TRUE(together);

    // A reader on some thread makes a writer's try_lock fail, and the shards it took meanwhile
    // are let go: other readers still get in, and the writer does once the reader has gone.
    std::mutex step;
    std::condition_variable stepChanged;
    int phase = 0;
    std::thread holder([&] {
        std::shared_lock read(m);
        std::unique_lock lock(step);
        phase = 1;
        stepChanged.notify_all();
        stepChanged.wait(lock, [&] { return phase == 2; });
    });
    {
        std::unique_lock lock(step);
        stepChanged.wait(lock, [&] { return phase == 1; });
    }
    for (int i = 0; i < 4; ++i) OnOtherThread([&] { EXPECT_FALSE(m.try_lock()); });
    for (int i = 0; i < 4; ++i)
        OnOtherThread([&] {
            ASSERT_TRUE(m.try_lock_shared());
            m.unlock_shared();
        });
    {
        std::lock_guard lock(step);
        phase = 2;
    }
    stepChanged.notify_all();
    holder.join();

    // A writer shuts out readers on every thread, and other writers.
    m.lock();
    for (int i = 0; i < 4; ++i)
        OnOtherThread([&] {
            EXPECT_FALSE(m.try_lock_shared());
            EXPECT_FALSE(m.try_lock());
        });
    m.unlock();
    OnOtherThread([&] {
        ASSERT_TRUE(m.try_lock());
        m.unlock();
    });
}

TEST(ReadMostlyMutex, ReadersNeverSeeAChangeHalfMade) {
    CReadMostlyMutex m;
    long a = 0, b = 0;   // a change sets both; a reader must always find them equal
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                {
                    std::shared_lock read(m);
                    if (a != b) ++torn;
                    ++reads;
                }
                std::this_thread::yield();   // leaves the writers a gap, as real readers do
            }
        });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                std::lock_guard write(m);
                ++a;
                std::this_thread::yield();
                ++b;
            }
        });
    threads[6].join();
    threads[7].join();
    stop = true;
    for (int i = 0; i < 6; ++i) threads[size_t(i)].join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(a, 1000);
    EXPECT_EQ(b, 1000);
}

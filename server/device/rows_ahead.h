#pragma once
// Rows read ahead of their use: a reading thread turns a cursor's rows into records while the
// thread that uses them (a device load waiting on the wire) takes them in order. Records pass in
// batches, so the two threads meet about once a batch rather than once a record; the reader stays
// at most a few batches ahead, so memory does not grow with the number of rows.
//
// The reader is a function that fills a record and says whether there was one; it runs on the
// thread this object starts and owns, and it must not share anything with the user but what it
// returns. Stop() (also the destructor) ends the reading early and joins the thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class Record>
class CRowsAhead {
public:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kBatchesAhead = 8;

    using Reader = std::function<bool(Record&)>;

    // Throws std::system_error when no thread can be started.
    explicit CRowsAhead(Reader read) : m_read(std::move(read)) {
        m_thread = std::thread([this] { ReadAll(); });
    }
    ~CRowsAhead() { Stop(); }
    CRowsAhead(const CRowsAhead&) = delete;
    CRowsAhead& operator=(const CRowsAhead&) = delete;

    // The next record in the cursor's order; false once the reader found no more.
    bool Next(Record& out) {
        if (m_at == m_taken.size()) {
            m_taken.clear();
            m_at = 0;
            std::unique_lock lock(m_lock);
            m_userWaits = true;
            m_moved.wait(lock, [this] { return !m_ready.empty() || m_done; });
            m_userWaits = false;
            if (m_ready.empty()) return false;
            m_taken = std::move(m_ready.front());
            m_ready.pop_front();
            if (m_readerWaits) m_moved.notify_all();
        }
        out = std::move(m_taken[m_at++]);
        return true;
    }

    void Stop() {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_moved.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void ReadAll() {
        std::vector<Record> batch;
        bool more = true;
        while (more) {
            batch.clear();
            batch.reserve(kBatch);
            while (batch.size() < kBatch) {
                Record r;
                try {
                    more = m_read(r);
                } catch (...) {
                    // A record that cannot be made ends the reading like the cursor's end.
                    more = false;
                }
                if (!more) break;
                batch.push_back(std::move(r));
            }
            std::unique_lock lock(m_lock);
            m_readerWaits = true;
            m_moved.wait(lock, [this] { return m_ready.size() < kBatchesAhead || m_stop; });
            m_readerWaits = false;
            if (m_stop) break;
            if (!batch.empty()) m_ready.push_back(std::move(batch));
            if (!more) m_done = true;
            if (m_userWaits) m_moved.notify_all();
        }
        std::lock_guard lock(m_lock);
        m_done = true;
        m_moved.notify_all();
    }

    Reader m_read;
    std::mutex m_lock;
    std::condition_variable m_moved;
    std::deque<std::vector<Record>> m_ready;   // under m_lock
    bool m_done = false;                        // under m_lock: nothing more will come
    bool m_stop = false;                        // under m_lock
    bool m_userWaits = false;                   // under m_lock
    bool m_readerWaits = false;                 // under m_lock
    std::vector<Record> m_taken;                // the user's batch
    size_t m_at = 0;
    std::thread m_thread;                       // last: it starts once everything else is made
};

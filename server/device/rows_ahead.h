#pragma once
// Rows read ahead of their use: a reading thread turns a cursor's rows into records while the
// thread that uses them (a device load waiting on the wire) takes them in order, all that are
// ready at a time, so the two threads rarely meet. The reader stays about kAhead rows ahead, so
// memory does not grow with the number of rows. A user that finds nothing ready (a user faster
// than the database, or a reader that was not given the processor on a busy machine) reads the
// next rows itself rather than wait for them. The cursor is read by one thread at a time, under
// its own lock, and rows read under it are made ready before it is let go, so the order stays
// the cursor's.
//
// The reader is a function that fills a record from the cursor's next row and says whether
// there was one. A reader that throws (or a record that cannot be kept) ends the rows as a failure,
// not as their end: Next() then returns false and Failed() tells the two apart, as a cursor's
// FetchFailed() does. Stop() (also the destructor) ends the reading early and joins the thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class Record>
class CRowsAhead {
public:
    static constexpr size_t kAhead = 1024;
    static constexpr size_t kBatch = 32;   // rows read under one hold of the cursor

    using Reader = std::function<bool(Record&)>;

    // Throws std::system_error when no thread can be started.
    explicit CRowsAhead(Reader read) : m_read(std::move(read)) {
        m_thread = std::thread([this] { ReadAll(); });
    }
    ~CRowsAhead() { Stop(); }
    CRowsAhead(const CRowsAhead&) = delete;
    CRowsAhead& operator=(const CRowsAhead&) = delete;

    // The next record in the cursor's order; false once there are no more.
    bool Next(Record& out) {
        if (m_at == m_taken.size() && !Refill()) return false;
        out = std::move(m_taken[m_at++]);
        return true;
    }

    // After Next() returned false: the rows ended on a failure of the reader, not at their end.
    bool Failed() {
        std::lock_guard lock(m_lock);
        return m_failed;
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
    // The user's rows are used up: the ready ones become the user's, or (none being ready) the
    // user reads the next ones itself. False when the cursor has no more.
    bool Refill() {
        m_taken.clear();
        m_at = 0;
        std::unique_lock lock(m_lock);
        if (TakeReady()) return true;
        if (m_done) return false;
        // The cursor is this thread's once the reader has made its rows so far ready.
        m_userWants = true;
        lock.unlock();
        std::unique_lock cursor(m_cursor);
        lock.lock();
        m_userWants = false;
        m_moved.notify_all();
        if (TakeReady()) return true;
        if (m_done) return false;
        lock.unlock();
        const Read read = ReadBatch(m_taken);
        lock.lock();
        End(read);
        return !m_taken.empty();
    }

    enum class Read { More, End, Failed };

    // Under m_lock.
    void End(Read read) {
        if (read == Read::More) return;
        m_done = true;
        if (read == Read::Failed) m_failed = true;
    }

    // Under m_lock.
    bool TakeReady() {
        if (m_ready.empty()) return false;
        m_taken.swap(m_ready);
        m_moved.notify_all();
        return true;
    }

    // Under m_cursor: up to kBatch rows, fewer when the user asks for the cursor.
    Read ReadBatch(std::vector<Record>& rows) {
        for (size_t n = 0; n < kBatch && !m_userWants.load(std::memory_order_relaxed); ++n) {
            // Nothing may leave the reading thread: a record that cannot be made or kept fails
            // the rows.
            try {
                Record r;
                if (!m_read(r)) return Read::End;
                rows.push_back(std::move(r));
            } catch (...) {
                return Read::Failed;
            }
        }
        return Read::More;
    }

    void ReadAll() {
        std::vector<Record> batch;
        for (;;) {
            {
                std::unique_lock lock(m_lock);
                m_moved.wait(lock, [this] { return m_stop || m_done || (m_ready.size() < kAhead && !m_userWants); });
                if (m_stop || m_done) return;
            }
            std::unique_lock cursor(m_cursor);
            {
                // The user may have read the last rows meanwhile.
                std::lock_guard lock(m_lock);
                if (m_stop || m_done) return;
            }
            batch.clear();
            Read read = ReadBatch(batch);
            std::lock_guard lock(m_lock);
            try {
                for (Record& r : batch) m_ready.push_back(std::move(r));
            } catch (...) {
                read = Read::Failed;
            }
            End(read);
            if (m_done) return;
        }
    }

    Reader m_read;
    std::mutex m_cursor;                 // the cursor is read by one thread at a time
    std::mutex m_lock;                   // taken inside m_cursor, never the other way
    std::condition_variable m_moved;
    std::vector<Record> m_ready;         // under m_lock
    bool m_done = false;                 // under m_lock: the cursor has no more rows
    bool m_failed = false;               // under m_lock: ...because the reader failed
    bool m_stop = false;                 // under m_lock
    std::atomic<bool> m_userWants{false};  // set under m_lock: the user waits for the cursor
    std::vector<Record> m_taken;         // the user's
    size_t m_at = 0;
    std::thread m_thread;                // last: it starts once everything else is made
};

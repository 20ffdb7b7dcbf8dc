#include "manager/data/row_positions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "common/format.h"

struct CRowPositions::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> generation{0};  // raised by every Build and Drop
    std::optional<SqlSettings> pendingSettings;
    std::optional<Query> pending;  // the build to start next
    bool busy = false;             // a build is in hand
    bool exited = false;           // the worker has returned
    std::string signature;         // of the ready map
    std::vector<Anchor> anchors;   // the ready map, by row
    double lastBuildMs = 0;

    // The build of generation g is still wanted (read without the lock, between rows).
    bool Wanted(unsigned g) const { return !stop && generation == g; }
};

namespace {

// Workers whose map was destroyed while their statement ran: joined once they are done, and
// all of them when the process ends.
class Retired {
public:
    ~Retired() { JoinAll(); }
    void JoinAll() {
        std::lock_guard lock(m_mutex);
        for (Entry& e : m_entries) e.thread.join();
        m_entries.clear();
    }
    void Add(std::shared_ptr<void> state, std::thread thread, const std::function<bool()>& exited) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [](Entry& e) {
            if (!e.exited()) return false;
            e.thread.join();
            return true;
        });
        m_entries.push_back({std::move(state), std::move(thread), exited});
    }

private:
    struct Entry {
        std::shared_ptr<void> state;
        std::thread thread;
        std::function<bool()> exited;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

Retired& RetiredWorkers() {
    static Retired retired;
    return retired;
}

}  // namespace

std::string CRowPositions::Query::Signature() const {
    std::string out = sql;
    for (const SqlValue& v : params) {
        out += '\n';
        switch (v.kind) {
        case SqlValue::Kind::Null: out += 'N'; break;
        case SqlValue::Kind::Int: out += Format("I%lld", v.integer); break;
        case SqlValue::Kind::Double: out += Format("D%a", v.real); break;
        case SqlValue::Kind::Text: out += 'T' + v.text; break;
        case SqlValue::Kind::Binary: out += 'B' + v.text; break;
        }
    }
    return out;
}

// The registry is made first, so it ends after every map and before what the process made
// earlier (the log among it), which its workers may still use.
CRowPositions::CRowPositions() : m_shared(std::make_shared<Shared>()) { RetiredWorkers(); }

CRowPositions::~CRowPositions() {
    bool busy = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->pending.reset();
        busy = m_shared->busy;
    }
    m_shared->cv.notify_all();
    if (!m_thread.joinable()) return;
    if (!busy) {
        m_thread.join();
        return;
    }
    std::shared_ptr<Shared> shared = m_shared;
    RetiredWorkers().Add(shared, std::move(m_thread), [shared] {
        std::lock_guard lock(shared->mutex);
        return shared->exited;
    });
}

void CRowPositions::WaitForRetired() { RetiredWorkers().JoinAll(); }

void CRowPositions::Build(const SqlSettings& settings, Query query) {
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->generation;
        m_shared->anchors.clear();
        m_shared->signature.clear();
        m_shared->pendingSettings = settings;
        m_shared->pending = std::move(query);
        if (!m_thread.joinable()) m_thread = std::thread(&CRowPositions::Worker, m_shared);
    }
    m_shared->cv.notify_all();
}

void CRowPositions::Drop() {
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->generation;
        m_shared->anchors.clear();
        m_shared->signature.clear();
        m_shared->pending.reset();
    }
    m_shared->cv.notify_all();   // a Wait for the build just dropped ends
}

bool CRowPositions::Find(const std::string& signature, long row, Anchor& anchor) const {
    std::lock_guard lock(m_shared->mutex);
    const std::vector<Anchor>& anchors = m_shared->anchors;
    if (anchors.empty() || signature != m_shared->signature || row < 0) return false;
    auto after =
        std::upper_bound(anchors.begin(), anchors.end(), row, [](long r, const Anchor& a) { return r < a.row; });
    if (after == anchors.begin()) return false;
    anchor = *(after - 1);
    return true;
}

bool CRowPositions::Wait() {
    std::unique_lock lock(m_shared->mutex);
    m_shared->cv.wait(lock, [this] { return !m_shared->busy && !m_shared->pending; });
    return !m_shared->anchors.empty();
}

double CRowPositions::LastBuildMs() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->lastBuildMs;
}

void CRowPositions::Worker(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->cv.wait(lock, [&s] { return s->stop || s->pending; });
        if (s->stop) break;
        Query query = std::move(*s->pending);
        SqlSettings settings = *s->pendingSettings;
        s->pending.reset();
        const unsigned generation = s->generation;
        s->busy = true;
        lock.unlock();

        const auto start = std::chrono::steady_clock::now();
        // The worker must never wait out an unreachable database: one attempt.
        settings.retry = false;
        settings.create = false;
        std::vector<Anchor> anchors;
        bool ok = false;
        // Nothing may leave the thread: a failed build is only a list without a map.
        try {
            ISqlDbLib db(settings);
            if (s->Wanted(generation) && db.Connected()) {
                db.ClearSql();
                db.AppendSql(query.sql);
                BindValues(db, query.params);
                ok = db.Execute();
                // Values exactly as stored: the 8-bit code page cannot hold every character.
                db.SetUtf8Text(true);
                while (ok && s->Wanted(generation) && db.Fetch()) {
                    Anchor a;
                    for (int c = 1; c < query.columns; ++c) {
                        std::string cell;
                        if (db.GetText(c, cell)) a.values.emplace_back(std::move(cell));
                        else a.values.emplace_back();
                    }
                    std::string row;
                    if (!db.GetText(query.columns, row)) {
                        ok = false;
                        break;
                    }
                    a.row = std::strtol(row.c_str(), nullptr, 10) - 1;
                    anchors.push_back(std::move(a));
                }
                // A statement that broke off gave part of the map: only a whole one is handed out.
                if (db.FetchFailed()) ok = false;
                db.CloseCursor();
            }
        } catch (...) {
            ok = false;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        lock.lock();
        s->busy = false;
        if (ok && s->Wanted(generation)) {
            s->anchors = std::move(anchors);
            s->signature = query.Signature();
            s->lastBuildMs = ms;
        }
        s->cv.notify_all();
    }
    s->exited = true;
}

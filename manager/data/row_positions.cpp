#include "manager/data/row_positions.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/format.h"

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

CRowPositions::~CRowPositions() {
    {
        std::unique_lock lock(m_mutex);
        m_stop = true;
        m_pending.reset();
        m_cv.notify_all();
        // A cancel that came just before the statement started finds nothing to stop: again
        // until the build gives up.
        while (m_busy) {
            CancelRunning();
            m_cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    if (m_thread.joinable()) m_thread.join();
}

void CRowPositions::CancelRunning() {
    if (m_running) m_running->Cancel();
}

void CRowPositions::Build(const SqlSettings& settings, Query query) {
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_anchors.clear();
        m_signature.clear();
        m_pendingSettings = settings;
        m_pending = std::move(query);
        CancelRunning();
        if (!m_thread.joinable()) m_thread = std::thread([this] { Worker(); });
    }
    m_cv.notify_all();
}

void CRowPositions::Drop() {
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_anchors.clear();
    m_signature.clear();
    m_pending.reset();
    CancelRunning();
}

bool CRowPositions::Find(const std::string& signature, long row, Anchor& anchor) const {
    std::lock_guard lock(m_mutex);
    if (m_anchors.empty() || signature != m_signature || row < 0) return false;
    auto after = std::upper_bound(m_anchors.begin(), m_anchors.end(), row,
                                  [](long r, const Anchor& a) { return r < a.row; });
    if (after == m_anchors.begin()) return false;
    anchor = *(after - 1);
    return true;
}

bool CRowPositions::Wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_busy && !m_pending; });
    return !m_anchors.empty();
}

double CRowPositions::LastBuildMs() const {
    std::lock_guard lock(m_mutex);
    return m_lastBuildMs;
}

void CRowPositions::Worker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_stop || m_pending; });
        if (m_stop) return;
        Query query = std::move(*m_pending);
        SqlSettings settings = *m_pendingSettings;
        m_pending.reset();
        const unsigned generation = m_generation;
        m_busy = true;
        lock.unlock();

        const auto start = std::chrono::steady_clock::now();
        // The worker must never wait out an unreachable database: one attempt.
        settings.retry = false;
        settings.create = false;
        std::vector<Anchor> anchors;
        bool ok = false;
        {
            ISqlDbLib db(settings);
            lock.lock();
            const bool current = generation == m_generation && !m_stop;
            if (current) m_running = &db;
            lock.unlock();
            if (current && db.Connected()) {
                db.ClearSql();
                db.AppendSql(query.sql);
                BindValues(db, query.params);
                ok = db.Execute();
                // Values exactly as stored: the 8-bit code page cannot hold every character.
                db.SetUtf8Text(true);
                while (ok && db.Fetch()) {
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
                db.CloseCursor();
            }
            lock.lock();
            m_running = nullptr;
            lock.unlock();
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        lock.lock();
        m_busy = false;
        if (ok && generation == m_generation && !m_stop) {
            m_anchors = std::move(anchors);
            m_signature = query.Signature();
            m_lastBuildMs = ms;
        }
        m_cv.notify_all();
    }
}

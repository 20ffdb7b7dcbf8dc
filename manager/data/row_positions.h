#pragma once
// CRowPositions: a sparse map of a long list's positions, so that a jump to any row seeks from a
// known row near it instead of counting every row before it. The map holds every stride-th row
// of the list (rows 0, stride, 2 x stride, ...) with its sort values and key, read by one
// statement that numbers the rows in the list's order and keeps one row in stride.
//
// The statement runs on a worker thread, on a connection of its own made with the settings of
// the list's connection, so opening the list never waits for it. A new build supersedes the one
// running (which is cancelled); Drop forgets the map at once. A map is handed out only for the
// very statement it was built from (its signature: text and values), so a list whose filter or
// order changed meanwhile never gets another list's positions.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/data/sql_fragment.h"
#include "sql/sql_db_lib.h"

class CRowPositions {
public:
    // The statement: its result columns are the values to keep, then the row number from 1
    // (the last column); values are read as UTF-8 text. Parameters are 8-bit text.
    struct Query {
        std::string sql;
        std::vector<SqlValue> params;
        int columns = 0;  // result columns, the row number included
        std::string Signature() const;
    };
    struct Anchor {
        long row = 0;  // from 0
        std::vector<std::optional<std::string>> values;
    };

    CRowPositions() = default;
    ~CRowPositions();
    CRowPositions(const CRowPositions&) = delete;
    CRowPositions& operator=(const CRowPositions&) = delete;

    // Starts building the map of query on a new connection with settings (the running build is
    // cancelled and its result dropped).
    void Build(const SqlSettings& settings, Query query);
    // Forgets the map and cancels the running build; does not wait.
    void Drop();
    // The last anchor at or before row, when the map is built for the statement with signature.
    bool Find(const std::string& signature, long row, Anchor& anchor) const;
    // Waits until no build runs or waits; true when a map is ready. For tests and benchmarks.
    bool Wait();
    // Milliseconds the last finished build took (connection included), 0 before any.
    double LastBuildMs() const;

private:
    void Worker();
    // Cancels the statement of the build in hand (called with m_mutex held).
    void CancelRunning();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    bool m_stop = false;
    unsigned m_generation = 0;            // raised by every Build and Drop
    std::optional<SqlSettings> m_pendingSettings;
    std::optional<Query> m_pending;      // the build to start next
    bool m_busy = false;                 // a build is in hand
    ISqlDbLib* m_running = nullptr;      // its connection while its statement runs
    std::string m_signature;             // of the ready map
    std::vector<Anchor> m_anchors;       // ready map, by row
    double m_lastBuildMs = 0;
};

#pragma once
// CRowPositions: a sparse map of a long list's positions, so that a jump to any row seeks from a
// known row near it instead of counting every row before it. The map holds every stride-th row
// of the list (rows 0, stride, 2 x stride, ...) with its sort values and key, read by one
// statement that numbers the rows in the list's order and keeps one row in stride.
//
// The statement runs on a worker thread, on a connection of its own made with the settings of
// the list's connection, so opening the list never waits for it. A new build supersedes the one
// in hand, whose result is dropped; Drop forgets the map at once. No driver call crosses threads
// (the drivers do not all allow a statement to be cancelled from another one): a superseded
// build stops at its next row, and a map destroyed while its statement runs leaves the worker to
// finish alone (the process waits for such workers when it ends), so closing a list never waits
// either. A map is handed out only for the very statement it was built from (its signature: text
// and values), so a list whose filter or order changed meanwhile never gets another list's
// positions.
#include <memory>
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

    CRowPositions();
    ~CRowPositions();
    CRowPositions(const CRowPositions&) = delete;
    CRowPositions& operator=(const CRowPositions&) = delete;

    // Starts building the map of query on a new connection with settings (the build in hand is
    // superseded and its result dropped).
    void Build(const SqlSettings& settings, Query query);
    // Forgets the map and supersedes the build in hand; does not wait.
    void Drop();
    // The last anchor at or before row, when the map is built for the statement with signature.
    bool Find(const std::string& signature, long row, Anchor& anchor) const;
    // Waits until no build runs or waits; true when a map is ready. For tests and benchmarks.
    bool Wait();
    // Milliseconds the last finished build took (connection included), 0 before any.
    double LastBuildMs() const;
    // Waits for the workers of destroyed maps to finish. For benchmarks.
    static void WaitForRetired();

private:
    struct Shared;
    static void Worker(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

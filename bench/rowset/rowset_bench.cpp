// The goods list of 1000000 rows through CGridRowset: what each move of the window costs at the
// start, in the middle and at the end of the table, against opening the list (the COUNT and the
// first window: the baseline) and against reading the first window alone, in one run. Jumps to
// any row are measured by OFFSET (a list without the position map) and from the map once it is
// built; the map's build time (in the background, after opening) is shown apart. Beside
// them the same window statement through the backend's own client (libsqlite3 / libpq), once at
// the start and once with an OFFSET into the middle, to show what the database itself needs.
//
// Two orders: the goods page's own (served by the expression index on it) and a plain column with an index.
// SQLite always; PostgreSQL when the private cluster of scripts/test.d/postgres.sh is up
// (bench/rowset/run.sh starts one). Each figure is the median of a few runs, in milliseconds.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "manager/data/table_plu.h"
#include "sql/database.h"
#include "tests/support/db/test_database.h"

namespace {

constexpr long kRows = 1000000;
constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

// The median time of runs calls of timed, each after an untimed setup.
double MedianMs(const std::function<void()>& setup, const std::function<void()>& timed, int runs = kRuns) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        if (setup) setup();
        auto t0 = Clock::now();
        timed();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A window statement through the backend's own client, every cell read as text.
class NativeClient {
public:
    NativeClient(TestBackend backend, const TestDatabase& db) : m_backend(backend) {
        if (backend == TestBackend::Sqlite) {
            sqlite3* raw = nullptr;
            sqlite3_open(db.SqliteFile().c_str(), &raw);
            m_sqlite.reset(raw);
            return;
        }
        auto cluster = FindPgCluster();
        if (!cluster) return;
        const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", nullptr};
        const char* values[] = {cluster->host.c_str(),     cluster->port.c_str(), cluster->user.c_str(),
                                cluster->password.c_str(), db.Settings().databaseName.c_str(), "UTF8",
                                nullptr};
        m_pg.reset(PQconnectdbParams(keys, values, 0));
    }

    // The rows read, -1 on a failure.
    long Query(const std::string& sql) {
        long rows = 0;
        size_t bytes = 0;
        if (m_backend == TestBackend::Sqlite) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(m_sqlite.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
            std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(st, &sqlite3_finalize);
            while (sqlite3_step(st) == SQLITE_ROW) {
                ++rows;
                for (int c = 0; c < sqlite3_column_count(st); ++c)
                    if (const unsigned char* t = sqlite3_column_text(st, c)) bytes += std::string(reinterpret_cast<const char*>(t)).size();
            }
        } else {
            std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(m_pg.get(), sql.c_str()), &PQclear);
            if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return -1;
            rows = PQntuples(r.get());
            for (int i = 0; i < rows; ++i)
                for (int c = 0; c < PQnfields(r.get()); ++c) bytes += std::string(PQgetvalue(r.get(), i, c)).size();
        }
        m_sink += bytes;
        return rows;
    }

private:
    TestBackend m_backend;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> m_sqlite{nullptr, &sqlite3_close};
    std::unique_ptr<PGconn, decltype(&PQfinish)> m_pg{nullptr, &PQfinish};
    size_t m_sink = 0;
};

bool Load(ISqlDbLib& db, TestBackend backend) {
    // Names and prices out of step with the key, prices repeating.
    std::string numbers =
        backend == TestBackend::Sqlite
            ? "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
              "SELECT '', CAST(x AS TEXT), 'Goods ' || ((x * 7919) % 1000003), (x % 997) / 10.0, 1, 0, 0, 0, 0, 0 FROM n"
            : "SELECT '', CAST(x AS TEXT), 'Goods ' || ((x * 7919) % 1000003), (x % 997) / 10.0, 1, 0, 0, 0, 0, 0 "
              "FROM generate_series(1::bigint, 1000000) AS x";
    return db.ExecuteSql("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) " +
                         numbers) &&
           db.ExecuteSql("ANALYZE");
}

struct Line {
    std::string what;
    double ms;
};

void Print(const char* backend, const char* order, const std::vector<Line>& lines, double open, double first) {
    std::printf("\n%s, %s, %ld rows\n", backend, order, kRows);
    std::printf("  %-52s %10s %12s %12s\n", "", "ms", "x open", "x first");
    for (const Line& l : lines)
        std::printf("  %-52s %10.2f %12.2f %12.2f\n", l.what.c_str(), l.ms, l.ms / open, l.ms / first);
}

void RunOrder(ISqlDbLib& db, NativeClient& native, const char* backendName, const char* orderName,
              const std::string& sort) {
    CTablePlu rs(db);
    if (!sort.empty()) rs.m_strSort = sort;
    rs.SetRowsetSize(100);
    using FT = CGridRowset::FetchType;
    const long mid = kRows / 2;
    auto at = [&](long first) { return [&rs, first] { rs.Move(first + 1, FT::Absolute); }; };
    auto move = [&](FT type) { return [&rs, type] { rs.Move(0, type); }; };
    auto row = [&](std::function<long()> r) { return [&rs, r] { rs.GetRowIndex(r()); }; };

    std::vector<Line> lines;
    // The same list without the position map: jumps by OFFSET.
    CTablePlu plain(db);
    if (!sort.empty()) plain.m_strSort = sort;
    plain.SetRowsetSize(100);
    plain.SetPositionStride(0);
    // Openings with and without the map, taken in turns. Each opening with it starts a build; the
    // one before is let finish first, as a user does not reopen a list within the second it takes.
    std::vector<double> opens, openPlains;
    for (int i = 0; i < kRuns; ++i) {
        rs.WaitForPositions();
        opens.push_back(MedianMs(nullptr, [&] {
            rs.Close();
            rs.Open();
        }, 1));
        openPlains.push_back(MedianMs(nullptr, [&] {
            plain.Close();
            plain.Open();
        }, 1));
    }
    std::sort(opens.begin(), opens.end());
    std::sort(openPlains.begin(), openPlains.end());
    const double open = opens[kRuns / 2], openPlain = openPlains[kRuns / 2];
    if (rs.m_nRowCount != kRows) std::printf("  wrong count %ld\n", rs.m_nRowCount);
    // The map of the last opening built first: no statement of it runs beside the timed ones.
    rs.WaitForPositions();
    double first = MedianMs(nullptr, move(FT::First));
    lines.push_back({"open: COUNT and the first window (baseline)", open});
    lines.push_back({"open without the position map", openPlain});
    lines.push_back({"first window alone", first});
    lines.push_back({"start: next window", MedianMs(at(0), move(FT::Next))});
    lines.push_back({"start: previous window", MedianMs(at(200), move(FT::Prior))});
    lines.push_back({"start: grid scrolls down past the window", MedianMs(at(0), row([] { return 100L; }))});
    lines.push_back({"middle: next window", MedianMs(at(mid), move(FT::Next))});
    lines.push_back({"middle: previous window", MedianMs(at(mid), move(FT::Prior))});
    lines.push_back({"middle: grid scrolls down past the window",
                     MedianMs(at(mid), row([&rs] { return rs.m_nLastRow + 1; }))});
    lines.push_back({"middle: grid scrolls up past the window",
                     MedianMs(at(mid), row([&rs] { return rs.m_nFirstRow - 1; }))});
    lines.push_back({"jump to the end: last window", MedianMs(at(0), move(FT::Last))});
    lines.push_back({"jump to the end: grid asks for the last row", MedianMs(at(0), row([] { return kRows - 1; }))});
    lines.push_back({"end: previous window", MedianMs(move(FT::Last), move(FT::Prior))});
    lines.push_back({"end: grid scrolls up past the window",
                     MedianMs(move(FT::Last), row([&rs] { return rs.m_nFirstRow - 1; }))});
    lines.push_back({"end: next window (the last but one before)", MedianMs(at(kRows - 200), move(FT::Next))});
    // Jumps the scroll bar makes: by OFFSET while the position map is not ready (a list
    // without one), and from the map once it is.
    auto jumpPlain = [&](long r) {
        return MedianMs([&plain] { plain.Move(1, FT::Absolute); }, [&plain, r] { plain.GetRowIndex(r); });
    };
    lines.push_back({"jump to row 250000 (OFFSET, no map)", jumpPlain(250000)});
    lines.push_back({"jump to row 500000 (OFFSET, no map)", jumpPlain(mid)});
    lines.push_back({"jump to row 750000 (OFFSET, no map)", jumpPlain(750000)});
    std::vector<double> builds;
    for (int i = 0; i < 3; ++i) {
        rs.Requery();
        if (!rs.WaitForPositions()) std::printf("  the position map was not built\n");
        builds.push_back(rs.PositionBuildMs());
    }
    std::sort(builds.begin(), builds.end());
    lines.push_back({"position map: build in the background (median of 3)", builds[1]});
    // A page closed while its map builds: its worker finishes alone, the page does not wait.
    std::unique_ptr<CTablePlu> closing;
    lines.push_back({"close a list while its map builds",
                     MedianMs(
                         [&] {
                             closing = std::make_unique<CTablePlu>(db);
                             if (!sort.empty()) closing->m_strSort = sort;
                             closing->Open();
                             // The statement under way, not the connection.
                             std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         },
                         [&] { closing.reset(); })});
    CRowPositions::WaitForRetired();
    lines.push_back({"jump to row 250000 (from the map)", MedianMs(at(0), row([] { return 250000L; }))});
    lines.push_back({"jump to row 500000 (from the map)", MedianMs(at(0), row([] { return mid; }))});
    // The window starts 250 rows past a known row: the most a jump skips with the stride of 256.
    lines.push_back({"jump to row 512290 (from the map, 250 rows skipped)", MedianMs(at(0), row([] { return 512290L; }))});
    lines.push_back({"jump to row 750000 (from the map)", MedianMs(at(0), row([] { return 750000L; }))});
    lines.push_back({"jump to row 999000 (from the map)", MedianMs(at(0), row([] { return 999000L; }))});
    lines.push_back({"jump to the end, the map ready (read backwards)", MedianMs(at(0), row([] { return kRows - 1; }))});

    std::string list;
    for (const RowsetColumn& c : rs.Columns()) list += (list.empty() ? "" : ", ") + ColumnRef(db.Dialect(), c.name);
    std::string select = "SELECT " + list + " FROM " + rs.m_strSource + " ORDER BY " + rs.m_strSort + ", " +
                         db.Dialect().Ident("pluId");
    long got = 0;
    lines.push_back({"native client: first window", MedianMs(nullptr, [&] { got = native.Query(select + " LIMIT 100"); })});
    if (got != 100) std::printf("  native query failed\n");
    // The same first window in the reverse order: what a backward read costs the database.
    std::string reversed = "SELECT " + list + " FROM " + rs.m_strSource + " ORDER BY ";
    for (const std::string& term : {std::string("length(") + db.Dialect().Ident("plu") + ")",
                                    db.Dialect().Ident("plu"), db.Dialect().Ident("sectionId")})
        if (sort.empty() || term == sort) reversed += term + " DESC, ";
    reversed += db.Dialect().Ident("pluId") + " DESC LIMIT 100";
    lines.push_back({"native client: last window (reverse order)", MedianMs(nullptr, [&] { native.Query(reversed); })});
    lines.push_back({"native client: window at OFFSET 500000",
                     MedianMs(nullptr, [&] { native.Query(select + Format(" LIMIT 100 OFFSET %ld", mid)); })});
    Print(backendName, orderName, lines, open, first);
}

void RunBackend(TestBackend backend, const char* name) {
    TestDatabase db(backend);
    if (!db.Ready()) {
        std::printf("\n%s: skipped (%s)\n", name, db.Problem().c_str());
        return;
    }
    ISqlDbLib lib(db.Settings());
    if (!lib.Connected() || !CRavlSchema().CreateSchema(lib) || !Load(lib, backend)) {
        std::printf("\n%s: the database could not be prepared: %s\n", name, LastSqlError().c_str());
        return;
    }
    NativeClient native(backend, db);
    RunOrder(lib, native, name, "the goods page's order (length of the code, code, section)", "");
    RunOrder(lib, native, name, "by the code column (indexed)", lib.Dialect().Ident("plu"));
}

}  // namespace

int main() {
    std::printf("Window moves of the goods list against opening it; median of %d runs each.\n", kRuns);
    RunBackend(TestBackend::Sqlite, "SQLite");
    RunBackend(TestBackend::Postgres, "PostgreSQL");
    return 0;
}

// 100000 history rows inserted and read back through ISqlDbLib, and the same statements through
// libsqlite3 / libpq directly, in one run; prints each pair's ratio (ours / native). Reads are
// also run by a bare ODBC program with the same column bindings, row by row, to show what the
// layer itself costs over the driver.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "common/format.h"
#include "common/text.h"
#include "sql/database.h"
#include "sql/odbc_handle.h"
#include "sql/sql_db_lib.h"
#include "tests/support/db/test_database.h"

namespace {

// EnsureFilled also takes this as the mark of a full table, and the read benchmarks check their
// row counts against it. The heading that main prints spells the number out itself, so a change
// here needs one there.
constexpr int kRows = 100000;

// One database per backend for the whole run, with the schema created.
struct Backend {
    // Declared first and so destroyed last: members go in reverse order, which closes the
    // connections below before the test database is dropped.
    std::unique_ptr<TestDatabase> db;
    // Null when the database, the schema or the bare ODBC connection could not be set up. Prepare
    // tests it before a benchmark touches the backend.
    std::unique_ptr<ISqlDbLib> lib;
    // The native clients' connections, opened once like ours.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> sqlite{nullptr, &sqlite3_close};
    std::unique_ptr<PGconn, decltype(&PQfinish)> pg{nullptr, &PQfinish};
    // A bare ODBC connection through the same driver and connection string.
    OdbcEnv env;
    // Environment, connection and statement are declared parent before child, so that destruction
    // takes the child first, the order ODBC requires.
    OdbcDbc dbc;
    OdbcStmt stmt;
    bool warm = false;
};

// Stops at the first step that fails and returns false, on which Get drops lib and the whole
// backend is skipped.
bool BareOpen(Backend& b) {
    const SqlSettings settings = b.db->Settings();
    const std::string connection = ISqlDbLib::BuildConnectionString(settings, FindSqlDriver(settings.driver));
    if (!b.env.Allocate(SQL_NULL_HANDLE)) return false;
    // The driver manager refuses to allocate a connection from an environment whose ODBC version
    // has not been declared, so this comes before the connection handle.
    SQLSetEnvAttr(b.env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!b.dbc.Allocate(b.env.Get())) return false;
    // With NOPROMPT an incomplete connection string is an error instead of a dialog, which would
    // stall an unattended run.
    if (!SQL_SUCCEEDED(SQLDriverConnect(b.dbc.Get(), nullptr, OdbcText(connection), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT)))
        return false;
    return b.stmt.Allocate(b.dbc.Get());
}

PGconn* PgOpen(Backend& b);

// Owned by main, so the connections close and the test databases are dropped before the
// process ends: a function-local static would be destroyed after libpq's TLS library has shut
// down, and reconnecting then to drop the database crashes.
std::map<TestBackend, Backend>* g_backends = nullptr;

// Sets a backend up on its first use and hands out the same one afterwards. A set db pointer means
// the set-up was tried, even if it failed, so a failure is not repeated for each benchmark. The
// reference stays good when the other backend is added, since std::map does not move its elements.
Backend& Get(TestBackend which) {
    Backend& b = (*g_backends)[which];
    if (!b.db) {
        b.db = std::make_unique<TestDatabase>(which);
        if (b.db->Ready()) {
            b.lib = std::make_unique<ISqlDbLib>(b.db->Settings());
            if (!b.lib->Connected() || !CRavlSchema().CreateSchema(*b.lib)) b.lib.reset();
            if (which == TestBackend::Sqlite) {
                sqlite3* raw = nullptr;
                sqlite3_open(b.db->SqliteFile().c_str(), &raw);
                // Several connections share this database file; one that meets another's lock
                // waits up to 10 s instead of failing at once with SQLITE_BUSY.
                sqlite3_busy_timeout(raw, 10000);
                b.sqlite.reset(raw);
            } else {
                b.pg.reset(PgOpen(b));
            }
            // Dropping lib here makes Prepare skip the native benchmarks of this backend too, not
            // just the ODBC ones.
            if (b.lib && !BareOpen(b)) b.lib.reset();
        }
    }
    return b;
}

PGconn* PgOpen(Backend& b) {
    auto cluster = FindPgCluster();
    // The keys and the values below pair up by position, and a null pointer ends both lists. The
    // encoding has to be UTF8 because InsertNative converts its statements to that before sending
    // them.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", nullptr};
    const char* values[] = {cluster->host.c_str(), cluster->port.c_str(), cluster->user.c_str(),
                            cluster->password.c_str(), b.db->Settings().databaseName.c_str(), "UTF8", nullptr};
    return PQconnectdbParams(keys, values, 0);
}

// The statement of row i, as the server writes a sale (literal values, 8-bit text).
std::string InsertText(const ISqlDialect& dialect, int i) {
    // The row depends on i alone, so both ways of inserting write identical data. Row 124 gets
    // eqId 25, day 13 at 04:04:04, plu '000124', price 34.50, quantity 2.000, sum 69.00 and ticket
    // '12'. The day stays within 1 to 28, valid in any month.
    return Format("INSERT INTO history (eqId, hDate, sectionId, plu, price, q, summa, operationType, documentType, "
                  "ticketNumber, factoryNumber, flag, sflag) VALUES (%d, %s, '1', '%06d', %.2f, %.3f, %.2f, 1, 0, '%d', "
                  "'ABC123', '0', '0')",
                  i % 50 + 1, dialect.TimestampLiteral(2026, 12, 1 + i % 28, i % 24, i % 60, i % 60).c_str(), i % 5000,
                  10.5 + i % 100, 1.0 + i % 3, (10.5 + i % 100) * (1.0 + i % 3), i / 10);
}

// The reads bind or walk these nine columns by position; a column added or moved here must be
// changed in ReadThroughLib, ReadBare and ReadNative alike.
const char* const kSelect = "SELECT historyId, eqId, hDate, sectionId, plu, price, q, summa, ticketNumber FROM history";

// On false the benchmark has already been marked as skipped and its caller must return without
// using lib. A ready database with no lib gives the schema message whichever later step of Get
// failed.
bool Prepare(benchmark::State& state, Backend& b) {
    if (!b.lib) {
        state.SkipWithError(b.db->Ready() ? "schema not created" : b.db->Problem().c_str());
        return false;
    }
    return true;
}

// The insert benchmarks call this with the clock paused, so that each iteration starts on an empty
// table and the delete is not measured.
void ClearHistory(Backend& b) {
    b.lib->ExecuteSql("DELETE FROM history");
    b.lib->CloseCursor();
}

// One transaction around the rows: committed one by one, they would mostly measure the commits.
// InsertNative uses the same frame, which keeps the pair comparable.
void FillHistory(Backend& b) {
    b.lib->BeginTransaction();
    for (int i = 0; i < kRows; ++i) b.lib->ExecuteSql(InsertText(b.lib->Dialect(), i));
    b.lib->Commit();
}

void InsertOdbc(benchmark::State& state, TestBackend which) {
    Backend& b = Get(which);
    if (!Prepare(state, b)) return;
    for (auto _ : state) {
        state.PauseTiming();
        ClearHistory(b);
        state.ResumeTiming();
        FillHistory(b);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void InsertNative(benchmark::State& state, TestBackend which) {
    Backend& b = Get(which);
    if (!Prepare(state, b)) return;
    // The timestamp literals come from the same dialect object as in FillHistory, so the native
    // client gets the same statement text.
    const ISqlDialect& dialect = b.lib->Dialect();
    for (auto _ : state) {
        state.PauseTiming();
        ClearHistory(b);
        state.ResumeTiming();
        if (which == TestBackend::Sqlite) {
            sqlite3* raw = b.sqlite.get();
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            // The conversion to UTF-8 is inside the timed loop and counts as part of the native
            // time. Rows go as separate literal statements, as in FillHistory, not through one
            // prepared insert.
            for (int i = 0; i < kRows; ++i)
                sqlite3_exec(raw, Cp1251ToUtf8(InsertText(dialect, i)).c_str(), nullptr, nullptr, nullptr);
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        } else {
            PGconn* conn = b.pg.get();
            PQclear(PQexec(conn, "BEGIN"));
            // A PQexec result belongs to the caller; without PQclear each iteration would leak one
            // per row.
            for (int i = 0; i < kRows; ++i) PQclear(PQexec(conn, Cp1251ToUtf8(InsertText(dialect, i)).c_str()));
            PQclear(PQexec(conn, "COMMIT"));
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

long ReadThroughLib(Backend& b);
long ReadBare(Backend& b);

// Lets the reads run without the inserts, for example under a benchmark filter: an empty table
// counts 0 and is filled here, while one left by an insert benchmark counts 100000 and is kept. It
// runs before the timed loop, so none of this is measured.
void EnsureFilled(Backend& b) {
    b.lib->ExecuteSql("SELECT COUNT(*) FROM history");
    // Starts at 0, so that a count that could not be read looks like an empty table and leads to a
    // refill.
    long count = 0;
    b.lib->BindColumn(1, SQL_C_SLONG, 0, &count, nullptr);
    b.lib->Fetch();
    b.lib->CloseCursor();
    if (count != kRows) {
        ClearHistory(b);
        FillHistory(b);
    }
    // The first reads after the writes pay for them (SQLite's WAL, the allocator): paid here, so
    // that whichever read runs first is not charged for it.
    if (!b.warm) {
        for (int i = 0; i < 2; ++i) {
            ReadThroughLib(b);
            ReadBare(b);
        }
        b.warm = true;
    }
}

// The bindings point at locals of this function, so the fetching has to end before it returns.
// Types and sizes must stay equal to those in ReadBare, or the ratio of the two would no longer
// show the layer's cost.
long ReadThroughLib(Backend& b) {
    long rows = 0;
    {
        long id = 0, eq = 0;
        // ODBC counts the terminating zero in a buffer's length: ticket has room for 10
        // characters, and the longest written, '9999', needs 4.
        char date[32], section[5], plu[19], price[20], q[20], summa[20], ticket[11];
        SQLLEN ind[9];
        b.lib->ExecuteSql(kSelect);
        b.lib->BindColumn(1, SQL_C_SLONG, 0, &id, &ind[0]);
        b.lib->BindColumn(2, SQL_C_SLONG, 0, &eq, &ind[1]);
        b.lib->BindColumn(3, SQL_C_CHAR, sizeof date, date, &ind[2]);
        b.lib->BindColumn(4, SQL_C_CHAR, sizeof section, section, &ind[3]);
        b.lib->BindColumn(5, SQL_C_CHAR, sizeof plu, plu, &ind[4]);
        b.lib->BindColumn(6, SQL_C_CHAR, sizeof price, price, &ind[5]);
        b.lib->BindColumn(7, SQL_C_CHAR, sizeof q, q, &ind[6]);
        b.lib->BindColumn(8, SQL_C_CHAR, sizeof summa, summa, &ind[7]);
        b.lib->BindColumn(9, SQL_C_CHAR, sizeof ticket, ticket, &ind[8]);
        while (b.lib->Fetch()) ++rows;
        b.lib->CloseCursor();
    }
    return rows;
}

void ReadOdbc(benchmark::State& state, TestBackend which) {
    Backend& b = Get(which);
    if (!Prepare(state, b)) return;
    EnsureFilled(b);
    long rows = 0;
    for (auto _ : state) {
        rows = ReadThroughLib(b);
        benchmark::DoNotOptimize(rows);
    }
    // A read that broke off early would look fast. The error keeps its time out of RatioReporter,
    // and the ratio is then printed as not measured.
    if (rows != kRows) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

long ReadBare(Backend& b) {
    long rows = 0;
    SQLHSTMT st = b.stmt.Get();
    const std::string select = kSelect;
    {
        long id = 0, eq = 0;
        char date[32], section[5], plu[19], price[20], q[20], summa[20], ticket[11];
        SQLLEN ind[9];
        SQLExecDirect(st, OdbcText(select), SQL_NTS);
        SQLBindCol(st, 1, SQL_C_SLONG, &id, 0, &ind[0]);
        SQLBindCol(st, 2, SQL_C_SLONG, &eq, 0, &ind[1]);
        SQLBindCol(st, 3, SQL_C_CHAR, date, sizeof date, &ind[2]);
        SQLBindCol(st, 4, SQL_C_CHAR, section, sizeof section, &ind[3]);
        SQLBindCol(st, 5, SQL_C_CHAR, plu, sizeof plu, &ind[4]);
        SQLBindCol(st, 6, SQL_C_CHAR, price, sizeof price, &ind[5]);
        SQLBindCol(st, 7, SQL_C_CHAR, q, sizeof q, &ind[6]);
        SQLBindCol(st, 8, SQL_C_CHAR, summa, sizeof summa, &ind[7]);
        SQLBindCol(st, 9, SQL_C_CHAR, ticket, sizeof ticket, &ind[8]);
        while (SQL_SUCCEEDED(SQLFetch(st))) ++rows;
        // Closing the cursor frees the shared statement for the next SQLExecDirect.
        SQLFreeStmt(st, SQL_CLOSE);
        // The bound buffers end with this call, so the statement must not keep their addresses.
        SQLFreeStmt(st, SQL_UNBIND);
    }
    return rows;
}

void ReadBareOdbc(benchmark::State& state, TestBackend which) {
    Backend& b = Get(which);
    if (!Prepare(state, b)) return;
    EnsureFilled(b);
    long rows = 0;
    for (auto _ : state) {
        rows = ReadBare(b);
        benchmark::DoNotOptimize(rows);
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

void ReadNative(benchmark::State& state, TestBackend which) {
    Backend& b = Get(which);
    if (!Prepare(state, b)) return;
    EnsureFilled(b);
    long rows = 0;
    for (auto _ : state) {
        // Reset in each iteration because the loops below add to it; the check at the end then
        // sees one pass, not the sum of three.
        rows = 0;
        size_t bytes = 0;
        if (which == TestBackend::Sqlite) {
            sqlite3* raw = b.sqlite.get();
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(raw, kSelect, -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                // SQLite turns a numeric column into text when asked for its text or length, so
                // these calls make it do the work that the char bindings ask of the driver.
                for (int c = 0; c < 9; ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(st, c)) + (sqlite3_column_text(st, c) != nullptr);
                ++rows;
            }
            sqlite3_finalize(st);
        } else {
            PGconn* conn = b.pg.get();
            // PQexec returns once the whole result is in client memory. A failed query has no
            // tuples, so rows stays 0 and the check below reports it.
            PGresult* r = PQexec(conn, kSelect);
            for (int i = 0; i < PQntuples(r); ++i) {
                for (int c = 0; c < 9; ++c) bytes += static_cast<size_t>(PQgetlength(r, i, c));
                ++rows;
            }
            PQclear(r);
        }
        benchmark::DoNotOptimize(bytes);
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Remembers each benchmark's best time (of its repetitions; a shared machine only ever adds
// time) for the ratios printed at the end, by the name before "/iterations".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Besides the single runs the library reports aggregates such as mean and median,
            // which must not compete for the best time.
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            // "read/sqlite/odbc/iterations:3/repeats:5/real_time" becomes "read/sqlite/odbc", the
            // key main looks up.
            name = name.substr(0, name.find("/iterations"));
            // emplace leaves an existing entry alone, so repetitions of 80, 75 and 78 ms end as
            // 75.
            auto [it, fresh] = times.emplace(name, r.GetAdjustedRealTime());
            if (!fresh) it->second = std::min(it->second, r.GetAdjustedRealTime());
        }
    }
    std::map<std::string, double> times;
};

void Register() {
    const std::pair<TestBackend, const char*> backends[] = {{TestBackend::Sqlite, "sqlite"}, {TestBackend::Postgres, "postgresql"}};
    for (const auto& [which, name] : backends) {
        // A plain copy for the lambdas to capture by value: they run after Register has returned,
        // and C++17 does not let a lambda capture a structured binding.
        const TestBackend w = which;
        auto reg = [](const std::string& n, auto fn) {
            // The fixed count also puts "/iterations" into the name, where RatioReporter cuts it.
            // Real time is used because a PostgreSQL server works in processes of its own, whose
            // CPU time this one does not see.
            auto* b = benchmark::RegisterBenchmark(n.c_str(), fn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
            // Reads are compared within 10 %: the best of several runs, so that noise does not decide.
            if (n.rfind("read/", 0) == 0) b->Repetitions(5)->ReportAggregatesOnly(false);
        };
        // Benchmarks run in the order registered: the inserts leave the table full for the reads
        // of the same backend.
        reg(std::string("insert/") + name + "/odbc", [w](benchmark::State& s) { InsertOdbc(s, w); });
        reg(std::string("insert/") + name + "/native", [w](benchmark::State& s) { InsertNative(s, w); });
        reg(std::string("read/") + name + "/odbc", [w](benchmark::State& s) { ReadOdbc(s, w); });
        reg(std::string("read/") + name + "/bare-odbc", [w](benchmark::State& s) { ReadBareOdbc(s, w); });
        reg(std::string("read/") + name + "/native", [w](benchmark::State& s) { ReadNative(s, w); });
    }
}
}  // namespace

int main(int argc, char** argv) {
    // Declared before backends and so destroyed after it, when the connections and test databases
    // are gone.
    TempRoot root;
    std::map<TestBackend, Backend> backends;
    // Must be set before the benchmarks run, as Get dereferences it unchecked.
    g_backends = &backends;
    Register();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n100000 history rows, ISqlDbLib / native client (1.00 = no cost):\n");
    for (const char* work : {"insert", "read"})
        for (const char* backend : {"sqlite", "postgresql"}) {
            std::string base = std::string(work) + "/" + backend;
            auto ours = reporter.times.find(base + "/odbc");
            auto native = reporter.times.find(base + "/native");
            // A benchmark that was filtered out or skipped with an error has no entry. Otherwise
            // 150 ms against 100 ms prints 1.50.
            if (ours == reporter.times.end() || native == reporter.times.end() || native->second <= 0)
                std::printf("  %-18s not measured\n", base.c_str());
            else
                std::printf("  %-18s %.2f\n", base.c_str(), ours->second / native->second);
        }
    std::printf("\nReads (best of 5 runs), ISqlDbLib / bare ODBC with the same bindings, and bare ODBC / native:\n");
    for (const char* backend : {"sqlite", "postgresql"}) {
        std::string base = std::string("read/") + backend;
        auto ours = reporter.times.find(base + "/odbc");
        auto bare = reporter.times.find(base + "/bare-odbc");
        auto native = reporter.times.find(base + "/native");
        // With 126 ms for ours, 120 for bare ODBC and 100 for the native client the line reads
        // 1.05 (bare 1.20).
        if (ours == reporter.times.end() || bare == reporter.times.end() || native == reporter.times.end() ||
            bare->second <= 0 || native->second <= 0)
            std::printf("  %-18s not measured\n", base.c_str());
        else
            std::printf("  %-18s %.2f  (bare %.2f)\n", base.c_str(), ours->second / bare->second,
                        bare->second / native->second);
    }
    benchmark::Shutdown();
    g_backends = nullptr;
    return 0;
}

// The goods load of the command-file exchange (command 11: a DBF data file of 100000 goods into
// table plu, in one transaction) against a bare bulk insert of the same rows into the same
// schema through the backend's own client (libsqlite3 / libpq: one prepared INSERT, bound
// values, one transaction). Both start from an empty goods table, so the load takes its insert
// path for every row; then both again into a table holding one other goods row, where the load
// looks the file's codes up. Prints the medians and their ratios (load / bare), of the time taken
// and of this process's CPU time (steadier on a shared machine; for PostgreSQL the client's only).
//
// SQLite always; PostgreSQL when the private cluster of scripts/test.d/postgres.sh is up
// (bench/load/run.sh starts one). RAVLEN_LOAD_ROWS changes the number of rows.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/dbf_table.h"
#include "common/format.h"
#include "common/text.h"
#include "tests/support/test_support.h"
#include "server/device/sql_manager.h"
#include "server/exchange/dbf_command.h"
#include "server/exchange/dbf_manager.h"
#include "server/exchange/dbf_table_command.h"
#include "sql/database.h"
#include "tests/support/db/test_database.h"

namespace {

// An odd count, so the sorted lists in Median have one middle element and no averaging is needed:
// with 5 runs it is index 5 / 2 = 2, with two runs on either side.
constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

// One goods row in the form both paths share: WriteDataFile turns it into a DBF record, the bare
// inserts bind it directly. A taxGroup or pluGroup of 0 is stored as NULL by the bare inserts.
struct Goods {
    std::string sectionId, plu, barCode, pluName;
    double price, discount, q, sq, dq;
    long department, taxGroup, pluGroup;
};

std::vector<Goods> MakeGoods(long rows) {
    std::vector<Goods> goods;
    goods.reserve(size_t(rows));
    for (long i = 0; i < rows; ++i)
        goods.push_back({"", Format("%ld", 100000 + i), Format("46%011ld", i), Format("Товар номер %ld, весовой", i),
                         10.5 + double(i % 1000) / 4, double(i % 7), 1.0 + double(i % 50) / 8, 0.005, 0.01,
                         1 + i % 16, i % 3, i % 100});
    return goods;
}

bool WriteDataFile(const std::string& path, const std::vector<Goods>& goods) {
    // The values appended below are matched to these fields by position, so a field added or moved
    // here needs the same change there.
    const std::vector<DbfField> fields = {
        {"SECTIONID", 'C', 4, 0}, {"PLU", 'C', 18, 0},      {"BARCODE", 'C', 18, 0}, {"PLUNAME", 'C', 60, 0},
        {"PRICE", 'N', 13, 2},    {"DEPARTMENT", 'N', 3, 0}, {"DISCOUNT", 'N', 6, 2}, {"Q", 'N', 13, 3},
        {"SQ", 'N', 5, 3},        {"DQ", 'N', 6, 3},        {"BHOURS", 'N', 10, 0},  {"BDATE", 'D', 8, 0},
        {"TAXGROUP", 'N', 3, 0},  {"PLUGROUP", 'N', 10, 0}, {"LOCK", 'L', 1, 0},     {"LOCKDISC", 'L', 1, 0}};
    DbfError error;
    CDbfTable table;
    if (!CDbfTable::Create(path, fields, DbfLanguageByte(866), error) || !table.Open(path, true, 866, error)) {
        std::printf("data file: %s\n", error.message.c_str());
        return false;
    }
    for (const Goods& g : goods) {
        // BHOURS is left without a value and BDATE is the same day in every row, matching the NULL
        // and the "2026-12-31 00:00:00" of the bare inserts. Change one side and the two paths no
        // longer store the same rows.
        std::vector<DbfValue> values = {g.sectionId, g.plu,       g.barCode,          g.pluName,
                                        g.price,     double(g.department), g.discount, g.q,
                                        g.sq,        g.dq,        std::monostate{},   DbfDate{2026, 12, 31},
                                        double(g.taxGroup), double(g.pluGroup), false, false};
        if (!table.Append(values, error)) {
            std::printf("data file: %s\n", error.message.c_str());
            return false;
        }
    }
    return true;
}

// CPU time used so far by all threads of this process, so only the difference of two calls means
// anything. Work done in a database server process is not in it.
double CpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Timing {
    double ms = 0, cpuMs = 0;   // medians
};

// Runs setup untimed before each timed run, so every run starts from the same table. The two
// medians are picked separately and may come from different runs. A failed run still counts in
// them, which is why callers print ok beside the figures.
Timing Median(const std::function<void()>& setup, const std::function<bool()>& timed, bool& ok) {
    std::vector<double> ms, cpu;
    for (int i = 0; i < kRuns; ++i) {
        setup();
        const auto t0 = Clock::now();
        const double c0 = CpuMs();
        // timed() stands first so that it runs even after an earlier failure. Once false, ok stays
        // false, so the caller must set it to true beforehand.
        ok = timed() && ok;
        cpu.push_back(CpuMs() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    return {ms[ms.size() / 2], cpu[cpu.size() / 2]};
}

// Shared by both bare inserts and by the seed row in RunBackend; each appends its own value list
// for these 17 columns. The bare ones bind 13 and write bHours and the last three as constants.
const char* const kInsert =
    "INSERT INTO plu (sectionId, plu, barCode, pluName, price, department, discount, q, sq, dq, bHours, bDate, "
    "taxGroup, pluGroup, lockPlu, isMarkers, typeMarker) VALUES ";

// Opening, preparing and closing happen within the call and so count in its time. On an early
// return the connection closes with the transaction still open, and SQLite rolls the rows back.
bool BareSqlite(const TestDatabase& db, const std::vector<Goods>& goods) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.SqliteFile().c_str(), &raw) != SQLITE_OK) return false;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, &sqlite3_close);
    // The CSqlManager of RunBackend works on the same database, so a lock is waited for up to ten
    // seconds instead of failing the run at once.
    sqlite3_busy_timeout(raw, 10000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string(kInsert) + "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, 0, 0, 0)";
    if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return false;
    // Declared after conn so that it is destroyed first: sqlite3_close refuses to close a
    // connection that still has an unfinalized statement.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(st, &sqlite3_finalize);
    for (const Goods& g : goods) {
        const std::string name = Cp1251ToUtf8(g.pluName);
        sqlite3_bind_text(st, 1, g.sectionId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, g.plu.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, g.barCode.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 5, g.price);
        sqlite3_bind_int64(st, 6, g.department);
        sqlite3_bind_double(st, 7, g.discount);
        sqlite3_bind_double(st, 8, g.q);
        sqlite3_bind_double(st, 9, g.sq);
        sqlite3_bind_double(st, 10, g.dq);
        sqlite3_bind_text(st, 11, "2026-12-31 00:00:00", -1, SQLITE_STATIC);
        // sqlite3_reset keeps the bindings, so NULL must be bound explicitly. Without it row 3,
        // whose taxGroup is 0, would store the 2 left over from row 2.
        if (g.taxGroup) sqlite3_bind_int64(st, 12, g.taxGroup);
        else sqlite3_bind_null(st, 12);
        if (g.pluGroup) sqlite3_bind_int64(st, 13, g.pluGroup);
        else sqlite3_bind_null(st, 13);
        if (sqlite3_step(st) != SQLITE_DONE) return false;
        // A statement that has been stepped to its end takes no new bindings until it is reset.
        sqlite3_reset(st);
    }
    return sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The counterpart of BareSqlite over libpq. Each row is one PQexecPrepared that waits for its
// result, so the time holds a round trip to the server per row. An early return closes the
// connection without COMMIT, and the server drops the rows.
bool BarePostgres(const TestDatabase& db, const std::vector<Goods>& goods) {
    auto cluster = FindPgCluster();
    if (!cluster) return false;
    // Keys and values are read in parallel up to the null pointer, so both arrays must keep the
    // same order and length. The client encoding is UTF8 because the names are converted to it
    // before they are sent.
    const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", nullptr};
    const char* values[] = {cluster->host.c_str(),     cluster->port.c_str(), cluster->user.c_str(),
                            cluster->password.c_str(), db.Settings().databaseName.c_str(), "UTF8", nullptr};
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) return false;
    // Takes ownership of the result and frees it on success and failure alike. A null result reads
    // as a failure, and PQclear accepts it.
    auto ok = [](PGresult* r) {
        const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return good;
    };
    const std::string sql = std::string(kInsert) + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULL, $11, $12, $13, 0, 0, 0)";
    // No parameter types are given, so the server infers them from the columns of plu, and every
    // value can be sent as text.
    if (!ok(PQexec(conn.get(), "BEGIN")) || !ok(PQprepare(conn.get(), "ins", sql.c_str(), 0, nullptr))) return false;
    for (const Goods& g : goods) {
        const std::string name = Cp1251ToUtf8(g.pluName);
        // Holds the texts that params points into, so it has to live until PQexecPrepared returns.
        // The decimals are those of the DBF columns: two for price and discount, three for the
        // quantities.
        const std::string numbers[] = {Format("%.2f", g.price), Format("%ld", g.department), Format("%.2f", g.discount),
                                       Format("%.3f", g.q),     Format("%.3f", g.sq),         Format("%.3f", g.dq),
                                       Format("%ld", g.taxGroup), Format("%ld", g.pluGroup)};
        const char* params[] = {g.sectionId.c_str(), g.plu.c_str(),        g.barCode.c_str(),    name.c_str(),
                                numbers[0].c_str(),  numbers[1].c_str(),   numbers[2].c_str(),   numbers[3].c_str(),
                                numbers[4].c_str(),  numbers[5].c_str(),   "2026-12-31 00:00:00",
                                g.taxGroup ? numbers[6].c_str() : nullptr, g.pluGroup ? numbers[7].c_str() : nullptr};
        // Null lengths and formats mean that all 13 parameters are null-terminated text; a null
        // pointer among them is sent as SQL NULL.
        if (!ok(PQexecPrepared(conn.get(), "ins", 13, params, nullptr, nullptr, 0))) return false;
    }
    return ok(PQexec(conn.get(), "COMMIT"));
}

// Runs the load and then the bare insert, first on an empty table and then on a seeded one. A
// backend that is not available is reported as skipped and does not stop the benchmark.
void RunBackend(TestBackend backend, const char* name, const std::vector<Goods>& goods, const std::string& folder) {
    TestDatabase db(backend);
    if (!db.Ready()) {
        std::printf("\n%s: skipped (%s)\n", name, db.Problem().c_str());
        return;
    }
    {
        ISqlDbLib lib(db.Settings());
        if (!lib.Connected() || !CRavlSchema().CreateSchema(lib)) {
            std::printf("\n%s: the schema could not be created: %s\n", name, LastSqlError().c_str());
            return;
        }
    }
    CSqlManager sql(db.Settings());
    // The goods table empty, or holding one goods row of a code the file does not have: then the
    // load cannot know the file's codes new and looks them up a block at a time.
    auto prepare = [&](bool seeded) {
        // seeded is captured by value because the returned function is called later from Median,
        // when the parameter of prepare no longer exists.
        return [&sql, seeded] {
            sql.ExecuteSql("DELETE FROM plu");
            sql.CloseCursor();
            if (!seeded) return;
            // The codes made by MakeGoods are all digits, so 'other' cannot match one of them, and
            // the count below can leave this row out by name.
            sql.ExecuteSql(std::string(kInsert) +
                           "('', 'other', NULL, 'other', 1, 1, NULL, 1, 0, 0, NULL, NULL, NULL, NULL, 0, 0, 0)");
            sql.CloseCursor();
        };
    };
    const DbfDataFile file = ResolveDataFile("goods.dbf", folder);
    std::printf("\n%s, %zu goods rows\n", name, goods.size());
    for (const bool seeded : {false, true}) {
        bool loadOk = true, bareOk = true;
        std::string info;
        // The manager and the command are made anew for each run, inside the timed part, while the
        // connection in sql is already open. If several runs fail, info keeps the text of the last
        // one.
        const Timing load = Median(prepare(seeded), [&] {
            CDBFManager data(file.folder);
            CDBFTableCommand command(data, file, sql, 0, 1);
            const bool ok = command.Run(11);
            if (!ok) info = command.Info();
            return ok;
        }, loadOk);
        // Must be read before the bare runs, whose setup deletes what the load stored. With no
        // rows MIN(bDate) is NULL, which makes the whole text NULL, and "?" is printed.
        const auto count = db.Query("SELECT COUNT(*) || ' rows, bDate ' || MIN(bDate) FROM plu WHERE plu <> 'other'");
        const Timing bare = Median(prepare(seeded), [&] {
            return backend == TestBackend::Sqlite ? BareSqlite(db, goods) : BarePostgres(db, goods);
        }, bareOk);
        std::printf(" %s\n", seeded ? "into a table holding one other goods row" : "into an empty goods table");
        std::printf("  command 11 (goods load)                  %10.1f ms (CPU %7.1f ms)%s\n", load.ms, load.cpuMs,
                    loadOk ? "" : (" FAILED: " + info).c_str());
        std::printf("  bare bulk insert (%s client)  %10.1f ms (CPU %7.1f ms)%s\n",
                    backend == TestBackend::Sqlite ? "libsqlite3" : "libpq     ", bare.ms, bare.cpuMs,
                    bareOk ? "" : " FAILED");
        std::printf("  rows stored by the load: %s\n", count.empty() || !count[0][0] ? "?" : count[0][0]->c_str());
        // Above 1 the load is slower than the bare insert: 300 ms against 200 ms gives 1.50.
        std::printf("  ratio load / bare: %.2f (CPU time %.2f)\n", load.ms / bare.ms, load.cpuMs / bare.cpuMs);
        std::fflush(stdout);
    }
}

}  // namespace

int main() {
    const long rows = std::getenv("RAVLEN_LOAD_ROWS") ? std::atol(std::getenv("RAVLEN_LOAD_ROWS")) : 100000;
    TempDir dir;
    const std::string folder = dir.Path() + "/";
    const std::vector<Goods> goods = MakeGoods(rows);
    // The file is written once, outside any timing, and read by the loads of both backends.
    // Failing to write it is the one case that ends with exit code 1; a failed load or insert
    // shows only in the printed lines.
    if (!WriteDataFile(folder + "goods.dbf", goods)) return 1;
    std::printf("Goods load (command 11) against a bare bulk insert; median of %d runs each.\n", kRuns);
    std::fflush(stdout);
    RunBackend(TestBackend::Sqlite, "SQLite", goods, folder);
    std::fflush(stdout);
    RunBackend(TestBackend::Postgres, "PostgreSQL", goods, folder);
    return 0;
}

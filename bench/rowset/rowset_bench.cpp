// Opening and scrolling the goods list of 1000000 rows through CGridRowset (first window, a
// jump to the middle, the last window) against the same COUNT and LIMIT/OFFSET queries run
// directly on the connection, in the same run. SQLite always; PostgreSQL when the private
// cluster of scripts/test.d/postgres.sh is up (RAVLEN_PG_PORT).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "manager/data/table_plu.h"
#include "tests/support/device/sql_test_db.h"

namespace {

constexpr long kRows = 1000000;

// Dropped before main returns: the ODBC layer's own statics must outlive them.
std::unique_ptr<SqlTestDb> g_dbs[3];

SqlTestDb* Database(SqlBackend backend) {
    auto& db = g_dbs[static_cast<int>(backend)];
    if (db) return db->Ready() ? db.get() : nullptr;
    db = std::make_unique<SqlTestDb>(backend);
    if (!db->Ready()) return nullptr;
    std::string numbers =
        backend == SqlBackend::Sqlite
            ? "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
              "SELECT '', CAST(x AS TEXT), 'Goods ' || x, x, 1, 0, 0, 0, 0, 0 FROM n"
            : "SELECT '', CAST(x AS TEXT), 'Goods ' || x, x, 1, 0, 0, 0, 0, 0 FROM generate_series(1, 1000000) AS x";
    db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) " +
             numbers);
    return db.get();
}

// The three windows the scroll visits: the first, the middle, the last.
const long kRowsVisited[] = {0, kRows / 2, kRows - 1};

void RowsetOpenAndScroll(benchmark::State& state, SqlBackend backend) {
    SqlTestDb* db = Database(backend);
    if (!db) {
        state.SkipWithError("backend not available");
        return;
    }
    for (auto _ : state) {
        CTablePlu rs(db->Db());
        rs.SetRowsetSize(100);
        rs.Open();
        for (long row : kRowsVisited) benchmark::DoNotOptimize(rs.At(row, CTablePlu::kPlu).s);
    }
}

// The statements the rowset runs, executed and read directly.
void RawQueries(benchmark::State& state, SqlBackend backend) {
    SqlTestDb* db = Database(backend);
    if (!db) {
        state.SkipWithError("backend not available");
        return;
    }
    ISqlDbLib& c = db->Db();
    CTablePlu shape(c);
    std::string list;
    for (const RowsetColumn& col : shape.Columns())
        list += (list.empty() ? "" : ", ") + ColumnRef(c.Dialect(), col.name);
    std::string select = "SELECT " + list + " FROM " + shape.m_strSource + " ORDER BY " + shape.m_strSort + ", " +
                         c.Dialect().Ident("pluId");
    const long starts[] = {0, 50 * ((kRows / 2 + 10) / 50) - 50, 50 * ((kRows - 1 + 10) / 50) - 50};
    for (auto _ : state) {
        std::string text;
        c.ExecuteSql("SELECT COUNT(*) FROM " + shape.m_strSource);
        c.Fetch();
        c.GetText(1, text);
        c.CloseCursor();
        for (long start : starts) {
            c.ExecuteSql(select + c.Dialect().Window(start, 100));
            while (c.Fetch())
                for (int i = 1; i <= static_cast<int>(shape.Columns().size()); ++i) c.GetText(i, text);
            c.CloseCursor();
        }
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK_CAPTURE(RowsetOpenAndScroll, Sqlite, SqlBackend::Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RawQueries, Sqlite, SqlBackend::Sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RowsetOpenAndScroll, PostgreSql, SqlBackend::PostgreSql)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(RawQueries, PostgreSql, SqlBackend::PostgreSql)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& db : g_dbs) db.reset();
    return 0;
}

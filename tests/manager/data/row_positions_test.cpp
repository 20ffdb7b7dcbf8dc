// The position map of a long list on its own: only a whole map is handed out, and forgetting a
// build lets a waiter go.
#include "manager/data/row_positions.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/device/sql_test_db.h"

using namespace std::chrono_literals;

namespace {

class RowPositionsTest : public SqlCase {};

// Rows 1 to 5 numbered in the list's order; the third cannot be read (an integer overflow the
// embedded database reports when it comes to that row).
CRowPositions::Query BreakingQuery() {
    CRowPositions::Query q;
    q.sql = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5)"
            " SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END, x FROM n";
    q.columns = 2;
    return q;
}

TEST_P(RowPositionsTest, AStatementThatBreaksOffLeavesTheListWithoutAMap) {
    SqlSettings settings = db->Db().Settings();
    settings.stepRows = true;   // rows as they are fetched: the first two come before the error
    CRowPositions map;
    const CRowPositions::Query query = BreakingQuery();
    map.Build(settings, query);
    EXPECT_FALSE(map.Wait());
    CRowPositions::Anchor anchor;
    EXPECT_FALSE(map.Find(query.Signature(), 1, anchor));

    // The same list whole gets its map.
    CRowPositions::Query whole = query;
    whole.sql = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT x, x FROM n";
    map.Build(settings, whole);
    EXPECT_TRUE(map.Wait());
    ASSERT_TRUE(map.Find(whole.Signature(), 4, anchor));
    EXPECT_EQ(anchor.row, 4);
}

// A build dropped before its worker took it: whoever waits for it is let go at once. The build
// and the drop follow each other closely, so the drop often comes before the worker wakes.
TEST_P(RowPositionsTest, DroppingABuildLetsItsWaitersGo) {
    const CRowPositions::Query query = BreakingQuery();
    for (int i = 0; i < 500; ++i) {
        auto map = std::make_unique<CRowPositions>();
        map->Build(db->Db().Settings(), query);
        std::promise<void> waiting;
        std::packaged_task<bool()> wait([&map, &waiting] {
            waiting.set_value();
            return map->Wait();
        });
        std::future<bool> waited = wait.get_future();
        std::thread waiter(std::move(wait));
        waiting.get_future().wait();
        map->Drop();
        if (waited.wait_for(20s) != std::future_status::ready) {
            waiter.detach();
            (void)map.release();   // the waiter still waits on it
            FAIL() << "a Wait outlived the build it waited for, round " << i;
        }
        waiter.join();
        EXPECT_FALSE(waited.get());
    }
}

// The statement that breaks off is the embedded database's.
INSTANTIATE_TEST_SUITE_P(Sqlite, RowPositionsTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace

// What another register left open on a row, settled by two connections at once (a payment work
// ending on its own connection beside the register's answer on the device's): the stock comes back
// once and one event 2 is written, whatever the order of their statements.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "server/device/sql_manager.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

class RowSettle : public SqlCase {};

uintmax_t Size(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

TEST_P(RowSettle, TwoSettlesOfOneRowAtOnceGiveTheStockBackOnceAndWriteOneEvent) {
    Flags(false, true);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker) "
                         "VALUES ('', '1234', 'milk', 10, 1, 6, 0, 0, 0, 0)"));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, factoryNumber, "
                             "sFlag) VALUES (5, '', '1234', 10, 2, 20, 1, '11111111', '+')"));

    TempDir dir;
    const std::string held = dir / "removed", read = dir / "read";
    ArmFaultPoint("settle.removed=hold:" + held + ";settle.read=mark:" + read);
    CTestDevice first(5), second(5);
    const auto settle = [](CTestDevice& dev) {
        std::vector<CSqlManager::SettledReceipt> settled;
        const bool done = dev.sql->SettleOpenRows(5, "", "22222222", settled);
        return std::make_pair(done, settled.size());
    };
    // The first has removed the rows and given nothing back yet; the second reads them meanwhile.
    auto one = std::async(std::launch::async, settle, std::ref(first));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); })) << "the first settle did not remove the rows";
    auto two = std::async(std::launch::async, settle, std::ref(second));
    // SQLite lets one transaction write at a time from its start: there the second waits to begin.
    if (GetParam() == SqlBackend::PostgreSql) {
        ASSERT_TRUE(WaitFor([&] { return Size(read) >= 2; })) << "the second settle did not read the row";
    }
    std::filesystem::remove(held);
    const auto [oneDone, oneSettled] = one.get();
    // The second reaching the same point has removed rows too: let it go on, and say so.
    bool removedAgain = false;
    WaitFor(
        [&] {
            if (std::filesystem::remove(held)) removedAgain = true;
            return two.wait_for(0s) == std::future_status::ready;
        },
        90s);
    const auto [twoDone, twoSettled] = two.get();
    ArmFaultPoint("");
    EXPECT_FALSE(removedAgain) << "the second settle removed the rows again";

    EXPECT_TRUE(oneDone);
    EXPECT_EQ(oneSettled, 1u);
    // The second either finds nothing left or is refused by the database (done again later).
    EXPECT_EQ(twoSettled, 0u);
    (void)twoDone;
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10) << "the stock came back twice or not at all";
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 5 AND eventType = 2"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 5"), 0);
}

SQL_BACKENDS(RowSettle);

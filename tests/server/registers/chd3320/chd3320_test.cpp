// The CHD 3320 register end to end: it connects to the device's listener, asks for goods and
// clients and uploads its receipts record by record; the server answers and writes the rows.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/sim/chd3320/chd3320_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::ChdSim;

namespace {

// The tests play the register's side: a simulator connects to the listener, asks for goods and
// clients, and uploads receipts as comma-separated records whose first field is the record type.
// The fixture seeds goods, stock and one client, starts the server and connects. Each test then
// compares answers, or the history, events, plu and client rows, with sums worked out from those
// seeds. Records depend on their order, because number, operator and client come from earlier
// records of the same receipt.
constexpr int kEqId = 64;
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 64";
// Record type 1 opens a receipt: here number 17 and operator 4, which the later rows must carry.
// The fourth field is 0; the annulled receipt below sends 1 there.
const std::string kHeader = "1,0,17,0,0,\"2025.3.11 14:30:05\",4";

}  // namespace

// Holds one connected register for each test. The seeded values are the baseline of the expected
// numbers, so changing a price, stock or client sum here changes the assertions too.
class Chd3320 : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // A skip or fatal failure in the base only returns from the base, so it has to be checked
        // before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // The name is longer than 20 characters and holds quotes, so a look-up shows both the cut
        // and the doubling of quotes.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Сок \"Домик\" яблочный 1 л', 12.5, 2, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Хлеб', 30, 1, 20, 0, 0, 0, 0)"));
        // The sum starts at 100; every accumSumma expected below is that plus the totals of the
        // client's receipts.
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('111', 'Иванов Иван Иванович, ООО Ромашка', -5, 0, 100, '')"));
        ServerSqlFlags flags = GetServerSqlFlags();
        flags.penny = true;
        flags.enableQuantity = true;
        UseFlags(flags);
        port = FreeTcpPort();
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 64;
        row.mode = 1;
        row.interface = 5;
        SetLoopbackPeer(row, port);
        row.factoryNumber = "CH000123";
        AddEquipment(row);
        StartServer();
        if (HasFatalFailure()) return;
        WatchViolations(reg.ViolationRecord());
        // The listener may not be open yet when the server has started, so the connection is
        // retried.
        ASSERT_TRUE(WaitFor([&] { return reg.Connect(port); }, 5s, 50ms));
    }
    // Sends the records in order and stops at the first one not accepted. The closing look-up
    // relies on no goods having the code 0.
    bool Upload(const std::vector<std::string>& records) {
        for (const std::string& r : records)
            if (!reg.Record(r)) return false;
        // The record is taken before it is written: a look-up after it is answered once it is.
        return reg.Goods("0") == ChdSim::kNotFound;
    }

    // Kept for the tests that connect again to the same listener.
    int port = 0;
    ChdSim reg;
};

TEST_P(Chd3320, GoodsAndClientLookUpsFoundAndNotFound) {
    // The name is cut to its first 20 characters, which drops " 1 л".
    EXPECT_EQ(reg.Goods("1234"), "1234,\"Сок \"\"Домик\"\" яблочный\",12.50,0.00,0.00,2,0,00,0,0");
    EXPECT_EQ(reg.Goods("999"), ChdSim::kNotFound);
    // The client's name is split after 20 characters, so the second part begins with the comma.
    EXPECT_EQ(reg.Client("111"), "111,\"Иванов Иван Иванович\",\", ООО Ромашка\",\"\",\"\",1,-5.00");
    EXPECT_EQ(reg.Client("222"), ChdSim::kNotFound);
    EXPECT_EQ(Command("GET_INFO:64").rfind("OK:", 0), 0u);
}

TEST_P(Chd3320, AReceiptIsWrittenAsFinishedRowsAndAClientGetsTheRegistersTotal) {
    // The rows agree with the end record: 25.00 - 2.50 + 30 = 52.50.
    ASSERT_TRUE(Upload({kHeader, "13,111", "3,1234,0,2,12.50,25.00,0,0,0,0", "4,0,0,0,-2.50",
                        "2,1,0,1,30,30,0,0,0,0", "8,2,0,0,52.50", "7,0,0,52.50,1"}));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '1234' AND q = 2 AND summa = 25 AND"
                                   " ticketNumber = '17' AND operator = 4 AND clientCode = '111' AND sFlag IS NULL"
                                   " AND factoryNumber = 'CH000123'"), 1);
    // The discount record names no goods; the row takes the code of the sale before it.
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 2 AND plu = '1234' AND summa = -2.5"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND department = 1 AND summa = 30"), 1);
    // The register's payment type 2 is stored as 3.
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND paymentType = 3 AND summa = 52.5"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 8"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 64"), 0);
    // 100 + 52.50 = 152.50.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = '111' AND accumSumma = 152.5"), 1);
    // A return receipt: the rows after the return item are documentType 1; its end says another
    // total than its rows: event 3; the client's sum grows by the register's total.
    ASSERT_TRUE(Upload({"1,0,18,0,0,\"2025.3.11 15:00:00\",4", "13,111", "2,1,0,1,30,30,0,1,0,0", "5,0,0,0,-1",
                        "8,1,0,0,29", "7,0,0,40,1"}));
    // Item, discount and payment make the three rows.
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '18' AND documentType = 1"), 3);
    // The rows come to 30 - 1 = 29, while the end record says 40.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 64 AND eventType = 3 AND ticketNumber = '18'"), 1);
    // 152.50 + 40, not + 29.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = '111' AND accumSumma = 192.5"), 1);
}

// The receipt's header came before the device was made again (EQ_UPDATE): the rows of its later
// records still carry its number, operator and client.
TEST_P(Chd3320, AReceiptHeaderOutlivesARebuildOfTheDevice) {
    ASSERT_TRUE(Upload({kHeader, "13,111"}));
    EXPECT_EQ(Command("EQ_UPDATE:64"), "OK:");
    // A connection alone does not show that the rebuilt device is serving, so a look-up must be
    // answered as well.
    ASSERT_TRUE(WaitFor([&] { return reg.Connect(port) && reg.Goods("0") == ChdSim::kNotFound; }, 5s, 50ms));
    ASSERT_TRUE(Upload({"3,1234,0,2,12.50,25.00,0,0,0,0", "8,2,0,0,25.00", "7,0,0,25.00,1"}));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '1234' AND ticketNumber = '17' AND operator = 4"
                                   " AND clientCode = '111'"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND ticketNumber = '17' AND clientCode = '111'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = '111' AND accumSumma = 125"), 1);
}

TEST_P(Chd3320, AnAnnulledReceiptCancelsItsRowsOutAndLeavesTheStock) {
    ASSERT_TRUE(Upload({"1,0,19,1,0,\"2025.3.11 16:00:00\",4", "3,1234,0,3,12.50,37.50,0,0,0,0", "8,1,0,0,37.50",
                        "7,0,0,37.50,1"}));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 64 AND eventType = 2"), 1);
    // The sale and the payment, each with its negative.
    EXPECT_EQ(db->Count(kHistory), 4);
    EXPECT_DOUBLE_EQ(std::stod(db->Scalar("SELECT SUM(summa) FROM history WHERE eqId = 64")), 0.0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 10"), 1);
    // The voided receipt's end is no wrong total.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 64 AND eventType = 3"), 0);
}

TEST_P(Chd3320, CashStornoAndRecordsWithoutAHookAreTakenAsTheyCome) {
    ASSERT_TRUE(Upload({kHeader, "11,0,2,50", "12,0,1,20", "9,whatever", "10,\"a, \"\"b\"\"\"",
                        "2,3,0,1,5,5,0,0,1,0"}));
    // Two times 50 gives 100.
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND documentType = 2 AND summa = 100"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND summa = -20"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 64 AND eventType = 1"), 1);
    // Two cash rows and one sale; records 9 and 10 are accepted but leave no row.
    EXPECT_EQ(db->Count(kHistory), 3);
}

TEST_P(Chd3320, BadFramesGetNoAnswerPiecesAreJoinedAndOtherCallersAreRefused) {
    std::string tooLong = ChdSim::Frame(3, "1234");
    // Byte 1 is the low byte of the length, so the frame now promises three bytes that never come.
    tooLong[1] = char(tooLong[1] + 3);
    std::string tooShort = ChdSim::Frame(3, "1234") + "xx";
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {{"not starting with 0x05", "\x06" + ChdSim::Frame(3, "1234").substr(1)},
                 {"more bytes than its length", tooShort},
                 {"unknown command", ChdSim::Frame(7, "1234")}};
    for (const Case& c : cases) EXPECT_TRUE(reg.SendUnanswered(c.bytes)) << c.what;
    // A frame whose length promises more waits for the rest; a new connection starts afresh.
    EXPECT_TRUE(reg.SendUnanswered(tooLong));
    ChdSim again;
    ASSERT_TRUE(again.Connect(port));
    WatchViolations(again.ViolationRecord());
    // Sent two bytes at a time, so the server has to join the pieces.
    EXPECT_EQ(again.Ask(3, "1234", 2s, 2).substr(0, 5), "1234,");
    ChdSim stranger;
    if (stranger.Connect(port, "127.0.0.2")) {
        EXPECT_TRUE(stranger.Closed());
    }
    // The refused caller must not have displaced the accepted connection.
    EXPECT_EQ(again.Goods("5678").substr(0, 5), "5678,");
}

TEST_P(Chd3320, ADamagedFrameNeverCostsTheNextRequest) {
    // An unfinished frame is dropped after this wait; shortening it keeps the test quick.
    ShortenTimeouts({{"chd3320.piece", 100}});
    // The length is low byte first after 0x05, so 00 03 below means 768. The explicit sizes keep
    // the zero bytes, at which a plain literal would end.
    std::string oneShort = ChdSim::Frame(3, "1234");
    oneShort[1] = char(oneShort[1] + 1);
    struct Case {
        const char* what;
        std::string bytes;
        size_t pieces;   // the next request in pieces of this many bytes (0: whole)
    } cases[] = {
        {"a length one more than the bytes sent", oneShort, 0},
        {"a bare header", std::string("\x05\x01\x00", 3), 0},
        {"a length of 768 with four bytes", std::string("\x05\x00\x03\x03", 4), 0},
        // The request comes in pieces after the damaged frame has gone stale.
        {"a length of 768, then a request in pieces", std::string("\x05\x00\x03\x03", 4), 3},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(reg.SendUnanswered(c.bytes)) << c.what;
        // If the damaged frame were still held, these bytes would be taken as its missing part and
        // no answer would come.
        EXPECT_EQ(reg.Ask(3, "1234", 2s, c.pieces).substr(0, 5), "1234,") << c.what;
        // A second, whole request shows that nothing was left over from the first.
        EXPECT_EQ(reg.Goods("5678").substr(0, 5), "5678,") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Chd3320, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

using Chd3320Backends = Chd3320;

// The alias gives this test a suite name of its own, so it runs with the backends listed by
// SQL_BACKENDS and not with the Sqlite instantiation above.
TEST_P(Chd3320Backends, AReceiptIsWritten) {
    ASSERT_TRUE(Upload({kHeader, "3,5678,0,1,30,30,0,0,0,0", "8,1,0,0,30", "7,0,0,30,1"}));
    // One sale row and one payment row.
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '17' AND factoryNumber = 'CH000123'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 19"), 1);
}

SQL_BACKENDS(Chd3320Backends);

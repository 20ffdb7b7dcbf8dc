// The control tape end to end: GET_HISTORY asks the register for its tape, the records become
// history rows, stock and events; the bookmarks in the registry store carry the reading across
// restarts and shifts.
#include "tests/server/registers/ceql/ceql_fixture.h"

#include "common/format.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kRows = "SELECT COUNT(*) FROM history WHERE eqId = 25";

struct Row {
    const char* ticket;
    int operationType;
    const char* plu;         // "" for none
    double q;
    double summa;
    int paymentType;
    int documentType;
};

std::string Where(const Row& r) {
    std::string plu = *r.plu ? Format("plu = '%s'", r.plu) : std::string("(plu IS NULL OR plu = '')");
    return Format(" AND ticketNumber = '%s' AND operationType = %d AND %s AND q = %.3f AND summa = %.2f"
                  " AND paymentType = %d AND documentType = %d AND sFlag IS NULL AND factoryNumber = '4711'",
                  r.ticket, r.operationType, plu.c_str(), r.q, r.summa, r.paymentType, r.documentType);
}

// Three receipts: a sale with an item discount paid in cash; a sale, a free-price sale and a
// discount on the subtotal paid by card; a refund.
void ThreeReceipts(sim::CeqlSim& reg) {
    const int milk = reg.AddSale(1234, 2000, 1250, 2500, 2);
    reg.AddDiscount(milk, 250, true);
    reg.AddPayment(1, 2250);
    reg.AddReceiptClose(1, 101, 2026, 12, 12, 10, 30, 0);

    reg.AddSale(5678, 1000, 3000, 3000, 1);
    reg.AddSale(99999999999999ULL, 1000, 500, 500, 3);
    const int subtotal = reg.AddSubtotal(3500);
    reg.AddDiscount(subtotal, 300, true);
    reg.AddPayment(2, 3200);
    reg.AddReceiptClose(2, 102, 2026, 12, 12, 10, 31, 10);

    reg.AddReturn();
    reg.AddSale(1234, 1000, 1250, 1250, 2, true);
    reg.AddPayment(1, 1250, true);
    reg.AddReceiptClose(1, 103, 2026, 12, 12, 10, 40, 0);
}

const Row kThreeReceipts[] = {
    {"101", 1, "1234", 2, 25.00, 0, 0},
    {"101", 2, "1234", 0, -2.50, 0, 0},
    {"101", 4, "", 0, 22.50, 1, 0},
    {"102", 1, "5678", 1, 30.00, 0, 0},
    {"102", 1, "", 1, 5.00, 0, 0},
    {"102", 2, "", 0, -3.00, 0, 0},
    {"102", 4, "", 0, 32.00, 3, 0},   // the register's card (2) is the history's 3
    {"103", 1, "1234", -1, -12.50, 0, 1},
    {"103", 4, "", 0, -12.50, 1, 1},
};

class CeqlTape : public CeqlTest {
protected:
    void ExpectRows(const Row* rows, size_t n) {
        ASSERT_TRUE(WaitCount(kRows + " AND sFlag IS NULL", long(n))) << db->Count(kRows) << " rows\n" << LogText();
        EXPECT_EQ(db->Count(kRows), long(n));
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(db->Count(kRows + Where(rows[i])), 1) << "row " << i;
    }
};

class CeqlTapeBackends : public CeqlTape {};

TEST_P(CeqlTapeBackends, AControlTapeOfSeveralReceiptsBecomesHistory) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ThreeReceipts(*reg);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:") << Trace();
    ExpectRows(kThreeReceipts, std::size(kThreeReceipts));
    // Stock: two milk sold and one given back, one bread sold; the free price sale has no goods.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 9"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 19"), 1);
    // The receipt's date and time and the cashier come from its close record.
    EXPECT_EQ(db->Count(kRows + " AND ticketNumber = '102' AND operator = 2"), 4);
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE eqId = 25 AND ticketNumber = '102' AND operationType = 4")
                  .substr(0, 19),
              "2026-12-12 10:31:10");
    EXPECT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == std::to_string(reg->TapeSize()); }, 5s, 20ms));
    EXPECT_EQ(Bookmark("BeginBookmark"), "0");
}

SQL_BACKENDS(CeqlTapeBackends);

TEST_P(CeqlTape, ACancelledLineLeavesTheLineAndItsNegative) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const int milk = reg->AddSale(1234, 1000, 1250, 1250, 2);
    reg->AddCancel(2, milk, milk);
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    reg->AddPayment(1, 3000);
    reg->AddReceiptClose(1, 7, 2026, 12, 12, 9, 0, 0);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    const Row rows[] = {
        {"7", 1, "1234", 1, 12.50, 0, 0},
        {"7", 1, "1234", -1, -12.50, 0, 0},
        {"7", 1, "5678", 1, 30.00, 0, 0},
        {"7", 4, "", 0, 30.00, 1, 0},
    };
    ExpectRows(rows, std::size(rows));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 25 AND eventType = 1 AND factoryNumber = '4711'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 10"), 1);
}

TEST_P(CeqlTape, ARestartResumesFromTheStoredBookmarkWithoutRepeatingRows) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const int milk = reg->AddSale(1234, 2000, 1250, 2500, 2);
    reg->AddDiscount(milk, 250, true);
    reg->AddPayment(1, 2250);
    reg->AddReceiptClose(1, 101, 2026, 12, 12, 10, 30, 0);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    ExpectRows(kThreeReceipts, 3);
    ASSERT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == "6"; }, 5s, 20ms));

    RestartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    reg->AddSale(99999999999999ULL, 1000, 500, 500, 3);
    const int subtotal = reg->AddSubtotal(3500);
    reg->AddDiscount(subtotal, 300, true);
    reg->AddPayment(2, 3200);
    reg->AddReceiptClose(2, 102, 2026, 12, 12, 10, 31, 10);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    ExpectRows(kThreeReceipts, 7);
    EXPECT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == std::to_string(reg->TapeSize()); }, 5s, 20ms));
    // The new device knew no records yet: it asked from the start of the shift.
    EXPECT_EQ(reg->TapeStarts().back(), 0);
    // Stock fell once for the first receipt.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 8"), 1);
}

TEST_P(CeqlTape, AZReportClosesTheShiftAndOlderRecordsCannotBeReferred) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const int milk = reg->AddSale(1234, 1000, 1250, 1250, 2);
    reg->AddPayment(1, 1250);
    reg->AddReceiptClose(1, 1, 2026, 12, 12, 9, 0, 0);
    const int z = reg->AddZReport();
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    ASSERT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == std::to_string(z); }, 5s, 20ms));
    EXPECT_EQ(Bookmark("BeginBookmark"), std::to_string(z));

    RestartServer();
    ASSERT_FALSE(HasFatalFailure());
    // A discount that points back into the closed shift breaks the walk at that record.
    const int bad = reg->AddDiscount(milk, 100, true);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    EXPECT_EQ(reg->TapeStarts().back(), z) << "the new shift is read from its first record";
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Ссылка на запись контрольной ленты другой смены") !=
                                     std::string::npos; }, 5s, 20ms));
    EXPECT_EQ(Bookmark("SavedBookmark"), std::to_string(z)) << bad;
    EXPECT_EQ(db->Count(kRows), 2);
}

TEST_P(CeqlTape, TheRegisterReadsItsTapeItselfAndChecksTheBookmarks) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->AddSale(1234, 1000, 1250, 1250, 2);
    auto a = reg->ReadTape('1');
    ASSERT_TRUE(a.ended);
    EXPECT_TRUE(a.ok);
    // The rows are written before the answer.
    EXPECT_EQ(db->Count(kRows + " AND plu = '1234' AND sFlag = '+'"), 1);
    // Bookmarks differ (the shift has records in history): "3" answers 0.
    a = reg->ReadTape('3');
    ASSERT_TRUE(a.ended);
    EXPECT_FALSE(a.ok);
    // Tape command 2: a reading with no answer end.
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    reg->TapeCommand('2');
    EXPECT_TRUE(WaitCount(kRows + " AND plu = '5678' AND sFlag = '+'", 1));
    EXPECT_EQ(db->Count(kRows + " AND plu = '1234' AND sFlag = '*'"), 1) << "the older row is marked";
}

// A tape command the register sends as soon as the server has run its last one is run too, not
// cleared with the last one.
TEST_P(CeqlTape, ATapeCommandRightAfterTheLastIsRunToo) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    int read = 0;
    AskAgainAt("ceql.tape_done", "ceql.handed", [&] { reg->TapeCommand('2'); }, [&] {
        read = reg->TapeRequests();
        reg->TapeCommand('2');
    });
    EXPECT_TRUE(WaitFor([&] { return reg->TapeRequests() > read; }, 10s, 5ms)) << Trace();
}

TEST_P(CeqlTape, ACancellationThatRefersToItselfStopsTheWalk) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const int milk = reg->AddSale(1234, 1000, 1250, 1250, 2);
    const int loop = reg->TapeSize() + 1;
    reg->AddCancel(0, loop, loop);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    ASSERT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == std::to_string(milk); }, 5s, 20ms));
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Ошибка при приема пакета данных") != std::string::npos; }, 5s,
                        20ms));
    EXPECT_EQ(db->Count(kRows), 1);
    // The walk failed: the register's own reading is answered as failed.
    auto a = reg->ReadTape('1');
    ASSERT_TRUE(a.ended);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(Bookmark("SavedBookmark"), std::to_string(milk));
}

TEST_P(CeqlTape, ABadBookmarkIsForgottenAndTheTapeReadAgainWithoutRepeatingRows) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->AddSale(1234, 1000, 1250, 1250, 2);
    reg->AddPayment(1, 1250);
    reg->AddReceiptClose(1, 5, 2026, 12, 12, 9, 0, 0);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:");
    ASSERT_TRUE(WaitFor([&] { return Bookmark("SavedBookmark") == "4"; }, 5s, 20ms));
    reg->AddSale(5678, 1000, 3000, 3000, 1);
    // The register refuses the reading with 63; the server forgets its bookmark caches and asks
    // once more, from the start of the shift.
    reg->FailNextConfirmed(63);
    ASSERT_EQ(Command("GET_HISTORY:25"), "OK:") << Trace();
    ASSERT_TRUE(WaitCount(kRows + " AND plu = '5678'", 1));
    EXPECT_EQ(db->Count(kRows), 3);
    EXPECT_EQ(reg->TapeStarts().back(), 0);
    EXPECT_EQ(Bookmark("BeginBookmark"), "0");
}

TEST_P(CeqlTape, WhatTheRegisterCannotDoIsRefused) {
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (const char* command : {"SEND_CLIENT:25", "SERVICE:25;X_REPORT:\t0"})
        EXPECT_EQ(Command(command), "ERROR:Команда не поддерживается данным устройством") << command;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CeqlTape, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace

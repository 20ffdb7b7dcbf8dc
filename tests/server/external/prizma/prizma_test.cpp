// The Призма video feed inside the server's equipment table: receipt events of the registers
// linked to it reach the receiver on loopback UDP as 277-byte records.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "common/text.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/video_fixture.h"
#include "tests/sim/prizma/prizma_sim.h"
#include "tests/sim/tarvis/tarvis_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::PrizmaSim;

namespace {

constexpr int kVideoId = 67;
constexpr int kDesk = 4;

class PrizmaTest : public VideoFeedTest<PrizmaSim> {
protected:
    void SetUp() override {
        VideoFeedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Молоко', 12.5, 2, 10, 0, 0, 0, 0)"));
    }

    void Start(bool penny = true) {
        video = std::make_unique<PrizmaSim>();
        FamilyRow row = LoopbackRow(kVideoId, 67, kModeVideoTerminal, video->Port());
        row.portNumber = "UDP";
        row.netNumber = kDesk;
        StartFeed(row, penny);
    }

    std::vector<std::string> WaitRecords(size_t n) {
        WaitFor([&] { return video->Records().size() >= n; }, 5s);
        return video->Records();
    }
    void Notify(int code, double summa = 0, const std::string& ticket = "", uint8_t paymentType = 0) {
        HistoryRecord r;
        r.summa = summa;
        r.ticketNumber = ticket;
        r.paymentType = paymentType;
        reg->NotifyLinked(code, &r);
    }

    static std::string Kind(const std::string& r) { return PrizmaSim::Field(r, 9, 3); }
};

class PrizmaBackends : public PrizmaTest {};

TEST_P(PrizmaBackends, AReceiptOfALinkedRegisterBecomesRecords) {
    Start();
    const std::string head = sim::TarvisSim::Fields({"1", "2024-03-03", "14:05:09", "0", "7"});
    till->AddHistory(head + "\t1\t1234\tx\t12.50\t2.000\t25.00\t2\t0\t0\t0\t\t3\tTILL\t\t");
    till->AddHistory(head + "\t4\t\tx\t0\t0\t25.00\t0\t0\t0\t0\t\t3\tTILL\t\t");
    ASSERT_EQ(Command("GET_HISTORY:30"), "OK:");
    const std::vector<std::string> records = WaitRecords(4);
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::string> kinds;
    for (const auto& r : records) kinds.push_back(Kind(r));
    EXPECT_EQ(kinds, (std::vector<std::string>{"4", "6", "37", "5"}));
    const std::string& sale = records[1];
    EXPECT_EQ(sale.substr(0, 5), std::string("KKM4\0", 5));
    EXPECT_EQ(sale[10], '\0');
    EXPECT_EQ(PrizmaSim::Field(sale, 13, 20), "3");
    EXPECT_EQ(PrizmaSim::Field(sale, 33, 20), "3");
    EXPECT_EQ(PrizmaSim::Field(sale, 63, 10), "7");
    EXPECT_EQ(PrizmaSim::Field(sale, 73, 3), "1");
    EXPECT_EQ(PrizmaSim::Field(sale, 89, 30), "1234");
    EXPECT_EQ(PrizmaSim::Field(sale, 119, 30), Cp1251ToCp866("Молоко"));
    EXPECT_EQ(PrizmaSim::Field(sale, 149, 15), "12.50");
    EXPECT_EQ(PrizmaSim::Field(sale, 164, 15), "2.000");
    EXPECT_EQ(PrizmaSim::Field(sale, 179, 15), "25.00");
    EXPECT_EQ(PrizmaSim::Field(sale, 194, 15), "25.00");
    EXPECT_EQ(PrizmaSim::Field(sale, 262, 15), "030324000090514");
    EXPECT_EQ(PrizmaSim::Field(records[2], 119, 20), Cp1251ToCp866("Наличные"));
    EXPECT_EQ(Command("GET_INFO:67"), "OK:ПРИЗМА\t1\tВТ \"Призма\"");
    EXPECT_EQ(Command("GET_HISTORY:67"), "ERROR:Команда не поддерживается данным устройством");
}

SQL_BACKENDS(PrizmaBackends);

TEST_P(PrizmaTest, ReceiptStateAcrossEvents) {
    Start();
    Notify(1, 0, "41");
    Notify(8, -5);      // change in a sale
    Notify(9);
    Notify(1);          // no number: the kept one plus one
    Notify(11, -20);    // cash out: two records
    Notify(2, 0, "50");
    Notify(8, 5, "", 3);   // a positive payment in a return is change
    Notify(8, -5, "", 3);
    Notify(10);
    Notify(12);
    Notify(14);
    Notify(15);
    const std::vector<std::string> r = WaitRecords(13);
    ASSERT_EQ(r.size(), 13u);
    std::vector<std::string> kinds;
    for (const auto& x : r) kinds.push_back(Kind(x));
    EXPECT_EQ(kinds, (std::vector<std::string>{"4", "50", "25", "4", "206", "239", "46", "50", "38", "47", "209",
                                               "3", "73"}));
    EXPECT_EQ(PrizmaSim::Field(r[0], 63, 10), "41");
    EXPECT_EQ(PrizmaSim::Field(r[3], 63, 10), "42");
    EXPECT_EQ(PrizmaSim::Field(r[4], 179, 15), "-20.00");
    EXPECT_EQ(PrizmaSim::Field(r[4], 194, 15), "-20.00");
    EXPECT_EQ(PrizmaSim::Field(r[5], 179, 15), "");
    EXPECT_EQ(PrizmaSim::Field(r[5], 194, 15), "-20.00");
    EXPECT_EQ(PrizmaSim::Field(r[8], 119, 20), Cp1251ToCp866("Кредитная карта"));
    // Without a date in the record the date positions stay blank.
    EXPECT_EQ(r[0].substr(262), std::string(15, ' '));
}

// The feed's device is made again (EQ_UPDATE of its row) in the middle of a receipt: the state the
// records carry goes on with the device made next. The line counter and the running total count
// on, the receipt keeps its number, and the next receipt without one takes the kept one plus one.
TEST_P(PrizmaTest, TheReceiptStateGoesOnAcrossARebuildOfTheFeed) {
    Start();
    Notify(1, 0, "41");
    Notify(3, 12.5);
    ASSERT_EQ(WaitRecords(2).size(), 2u);
    ASSERT_EQ(Command(Format("EQ_UPDATE:%d", kVideoId)), "OK:");
    Notify(3, 12.5);
    Notify(10);
    Notify(1);
    const std::vector<std::string> r = WaitRecords(5);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(Kind(r[2]), "6");
    EXPECT_EQ(PrizmaSim::Field(r[2], 73, 3), "2");
    EXPECT_EQ(PrizmaSim::Field(r[2], 194, 15), "25.00");
    EXPECT_EQ(PrizmaSim::Field(r[2], 63, 10), "41");
    EXPECT_EQ(PrizmaSim::Field(r[4], 63, 10), "42");
}

// A record's sums are fields of fifteen characters: an event whose sum (or running total) is wider
// is not sent cut; it is left out and logged, and the events after it go on.
TEST_P(PrizmaTest, ASumWiderThanItsFieldLeavesItsEventOut) {
    const FixedField& f = FixedFieldOf("Prizma", "sum");
    Start();
    size_t records = 0;
    CheckFixedField(
        f,
        [&](const std::string& ticket) {
            Notify(6, ticket == kWidestCode ? f.widest : f.tooWide, ticket);
            Notify(14);   // comes after: once it is there, the event before it was handled
            std::vector<std::string> r;
            if (!WaitFor([&] { return (r = video->Records()).size() > records && Kind(r.back()) == "3"; }, 5s))
                return std::string("no mark");
            records = r.size();
            if (r.size() < 2 || Kind(r[r.size() - 2]) != "26") return std::string("left out");
            return PrizmaSim::Field(r[r.size() - 2], 179, 15);
        },
        "999999999999.99", "left out", [&] { return LogText(); }, "чека");
}

TEST_P(PrizmaTest, TheMomentAndAmountsWithoutPennies) {
    Start(false);
    HistoryRecord r;
    r.summa = 123.4;
    r.hDate = SysTime{2024, 3, 0, 3, 14, 5, 9, 250};
    reg->NotifyLinked(6, &r);
    const std::vector<std::string> records = WaitRecords(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Kind(records[0]), "26");
    EXPECT_EQ(PrizmaSim::Field(records[0], 179, 15), "123");
    EXPECT_EQ(records[0].substr(262, 15), "030324250090514");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PrizmaTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

}  // namespace

// The Omron RS28MF register end to end: SEND_PLU writes the device's whole goods list into it,
// GET_HISTORY reads its goods sales report into history.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "server/registers/omron28/omron28.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/omron28/omron28_sim.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Omron28Sim;

namespace {

// The command texts below spell this number out ("SEND_PLU:16", "GET_HISTORY:16"), so changing it
// means changing them too. The eqType in Start is also 16 but is set separately.
constexpr int kEqId = 16;

}  // namespace

// Each byte holds two decimal digits, padded with zeros on the left. A value with more than width
// * 2 digits becomes all zeros instead of losing digits: 4820000000012 has 13 digits and 6 bytes
// hold 12.
TEST(Omron28Wire, PackedNumbersFitTheirFieldOrStayZero) {
    struct {
        size_t width;
        uint64_t value;
        const char* hex;
    } cases[] = {{6, 4820000000012ull, "00 00 00 00 00 00"}, {6, 77, "00 00 00 00 00 77"},
                 {4, 123456, "00 12 34 56"}, {2, 12345, "00 00"}};
    for (const auto& c : cases) EXPECT_EQ(sim::Hex(COmron28::NumberToPackedBcd(c.width, c.value)), c.hex) << c.value;
}

class Omron28Test : public RegisterTest<Omron28Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AnswerTimeouts({{"omron.event", 100}});
        ASSERT_TRUE(OpenPort("COM2"));
        // The last column becomes the flag in offlineplu. Bread alone is unmarked, which lets the
        // tests tell a load of the whole list from a load of the marked goods.
        struct {
            const char* plu;
            const char* name;
            double price;
            int department;
            int marked;
        } goods[] = {{"482000000001", "масло сливочное 82%", 12.5, 2, 1},
                     {"1234", "Bread", 30, 3, 0},
                     {"77", "soap", 45.1, 4, 1}};
        int npp = 1;
        for (const auto& g : goods) {
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                        " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, 0, 10, 0, 0, 0, 0)",
                                        g.plu, g.name, g.price, g.department)));
            ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %d)", kEqId,
                                        npp++, g.plu, g.marked)));
        }
    }
    // Not part of SetUp, so each test calls it once the goods are in the database.
    void Start() {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 16;
        row.mode = 0;
        row.portNumber = "COM2";
        row.factoryNumber = "OM4321";
        reg.reset();  // one reader on the line at a time
        // The reset above matters because plain assignment would build the new simulator while the
        // old one still existed.
        reg = std::make_unique<Omron28Sim>(*pty);
        StartWith(row);
    }
};

TEST_P(Omron28Test, SendPluWritesTheWholeGoodsListTwoRecordsABlock) {
    Start();
    EXPECT_EQ(Command("SEND_PLU:16"), "OK:") << LogText();
    // Three goods make one block of two records and one of a single record: 114 is 2 * 57.
    EXPECT_EQ(reg->WriteBlocks(), (std::vector<std::string>{"0200114", "0200057", "F200"}));
    const auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 3u);
    // The name arrives in upper case and in CP866, with its tail " 82%" dropped.
    EXPECT_EQ(goods.at("482000000001").name, Cp1251ToCp866("МАСЛО СЛИВОЧНОЕ"));
    // Prices travel in hundredths: 12.5 becomes 1250.
    EXPECT_EQ(goods.at("482000000001").price, 1250u);
    EXPECT_EQ(goods.at("482000000001").department, 2);
    EXPECT_EQ(goods.at("1234").name, "BREAD");   // not marked, written all the same
    EXPECT_EQ(goods.at("77").price, 4510u);
    EXPECT_TRUE(WaitFor([&] { return reg->Conversations() == 1; }));
}

TEST_P(Omron28Test, TheSalesReportBecomesHistory) {
    Start();
    // Rows of an unfinished earlier report go first.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO history (eqId, sectionId, q, operationType, summa, plu, sFlag)"
                                " VALUES (%d, '', 1, 1, 30, '1234', '*')", kEqId)));
    // The date reads as year, month, day and the time as hours and minutes. Quantities are in
    // thousandths and sums in hundredths, so 2500 and 3125 mean 2.5 sold for 31.25. One code
    // appears twice and one has no sales.
    reg->SetReport("261211", "2015", {{"482000000001", 2500, 3125}, {"1234", 0, 0}, {"77", 1000, 4510},
                                      {"482000000001", 1000, 1250}});
    EXPECT_EQ(Command("GET_HISTORY:16"), "OK:") << LogText();
    // The factory number OM4321 is stored padded with zeros to eight characters.
    EXPECT_EQ(History("plu = '482000000001' AND q = 2.5 AND summa = 31.25 AND price = 12.5 AND department = 2"
                      " AND operator = 1 AND ticketNumber = '0' AND factoryNumber = '00OM4321' AND sFlag IS NULL"), 1);
    EXPECT_EQ(History("plu = '77' AND q = 1 AND summa = 45.1"), 1);
    // Covers two things: the leftover row marked '*' is gone, and a report line with zero quantity
    // and sum adds no row.
    EXPECT_EQ(History("plu = '1234'"), 0);
    // Two rows for the repeated code, which are not merged, and one for 77. The range spans a
    // minute because the report gives no seconds.
    EXPECT_EQ(History("hDate >= '2026-12-11 20:15:00' AND hDate < '2026-12-11 20:16:00'"), 3);
    // Both sales of the code leave the stock: 10 - 2.5 - 1 = 6.5.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '482000000001'"), 6.5);
    EXPECT_FALSE(reg->Refused());
}

TEST_P(Omron28Test, FaultsEndTheOperationWithTheirTexts) {
    Start();
    // The cases share one running register and go in order. Silence must stay last, since it mutes
    // the simulator until the code after the loop undoes it. The first two cases fix the limit:
    // three refusals still end in OK, a fourth fails the command.
    struct {
        const char* what;
        std::function<void()> fault;
        const char* command;
        const char* answer;
    } cases[] = {
        {"three refusals are repeated", [&] { reg->NakNext(3); }, "SEND_PLU:16", "OK:"},
        {"the fourth ends it", [&] { reg->NakNext(4); }, "SEND_PLU:16", "ERROR:Ошибка обработки запроса."},
        {"an error answer", [&] { reg->AnswerErrorNext(); }, "GET_HISTORY:16", "ERROR:Ошибка передачи данных."},
        {"goods the database does not know",
         [&] { reg->SetReport("261211", "2015", {{"999", 1000, 100}}); }, "GET_HISTORY:16",
         "ERROR:Ошибка обработки данных."},
        // Only the silence is waited out, and soon.
        {"silence",
         [&] {
             ShortenTimeouts({{"omron.event", 100}});
             reg->SetSilent(true);
         },
         "SEND_PLU:16", "ERROR:Оборудование не отвечает."},
    };
    const std::string marked = Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kEqId);
    // Three here, because the update in the loop marks Bread as well.
    const long rows = db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d", kEqId));
    for (const auto& c : cases) {
        // Goods that never reached the register keep their marks.
        ASSERT_TRUE(db->Exec(Format("UPDATE offlineplu SET flag = 1 WHERE eqId = %d", kEqId)));
        c.fault();
        const std::string answer = Command(c.command);
        EXPECT_EQ(answer, c.answer) << c.what;
        // Only a load touches the marks: success clears them all, failure must leave every one, so
        // a later load still knows what is pending.
        if (std::string(c.command).rfind("SEND_PLU", 0) == 0) {
            EXPECT_EQ(db->Count(marked), answer == "OK:" ? 0 : rows) << c.what;
        }
    }
    EXPECT_TRUE(reg->Refused());
    // The report with unknown goods 999 must leave no row behind.
    EXPECT_EQ(History("1 = 1"), 0);
    // After the silence the register is heard again.
    reg->SetSilent(false);
    // Repeats the call from SetUp, because the silence case set this timeout differently.
    AnswerTimeouts({{"omron.event", 100}});
    // A report without lines is a success, not an error.
    reg->SetReport("261211", "2015", {});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Command("GET_HISTORY:16"), "OK:") << LogText();
}

TEST_P(Omron28Test, ANakToTheBidOrOutOfTheBlueGetsDleEot) {
    Start();
    // Nothing runs: the NAK is answered DLE EOT all the same.
    reg->SendIdleNak();
    EXPECT_TRUE(WaitFor([&] { return reg->Conversations() == 1; }));
    // The bid refused: DLE EOT ends the command, and the load that never happened stays an error.
    reg->NakNextBid();
    // One refusal of the bid is enough to fail the command, unlike the repeated refusals in the
    // faults test.
    EXPECT_EQ(Command("SEND_PLU:16"), "ERROR:Ошибка обработки запроса.");
    // The count is cumulative: one for the idle NAK, one for the refused bid.
    EXPECT_TRUE(WaitFor([&] { return reg->Conversations() == 2; }));
    EXPECT_TRUE(reg->WriteBlocks().empty());
    // The two goods marked in SetUp are still marked.
    EXPECT_EQ(db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kEqId)), 2);
    EXPECT_EQ(Command("SEND_PLU:16"), "OK:") << LogText();
    EXPECT_EQ(reg->WriteBlocks().size(), 3u);
}

TEST_P(Omron28Test, ARegisterThatHangsUpFailsItsCommandsAndTheServerGoesOn) {
    Start();
    // Remapped before the hang-up, so that reopening COM2 cannot find the old line again.
    MapSerialPort("COM2", "/nonexistent/omron");
    reg.reset();
    pty->HangUp();
    // Asked repeatedly, since the server may need time to notice the loss and answer with this
    // text.
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:16") == "ERROR:Оборудование 16 не работает."; }));
    EXPECT_EQ(Command("GET_HISTORY:16").rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Omron28Test, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class Omron28Backends : public Omron28Test {};
TEST_P(Omron28Backends, TheSalesReportBecomesHistory) {
    Start();
    // 2000 thousandths and 9020 hundredths give the 2 and 90.2 checked below.
    reg->SetReport("261211", "2015", {{"77", 2000, 9020}});
    EXPECT_EQ(Command("GET_HISTORY:16"), "OK:") << LogText();
    EXPECT_EQ(History("plu = '77' AND q = 2 AND summa = 90.2 AND sFlag IS NULL"), 1);
}
// Tests belong to the suite that names them, so only the scenario above runs per backend, not
// those of Omron28Test.
SQL_BACKENDS(Omron28Backends);

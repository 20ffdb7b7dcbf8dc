// The BST-001F register end to end: the server polls it, acknowledges and answers its lines from
// the database, writes a goods row once the register acknowledged the answer, and writes
// free-price sales, discounts and receipt closes as they come.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "common/text.h"
#include "server/registers/bst001f/bst001f.h"
#include "tests/sim/bst001f/bst001f_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 12;
constexpr unsigned kNetNumber = 7;
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 12";

}  // namespace

class Bst001F : public RegisterTest<sim::Bst001Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(OpenPort("COM4"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Сок; яблочный', 12.5, 2, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Хлеб', 30, 1, 20, 0, 0, 0, 0)"));
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 12;
        row.mode = 1;
        row.netNumber = kNetNumber;
        row.portNumber = "COM4";
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<sim::Bst001Sim>(*pty, kNetNumber);
        StartWith(row);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return reg->Polls() >= 1; }, 5s));
    }
    // The line went, was answered (and acknowledged) and the server is polling again.
    bool Sent(const std::string& text) {
        if (!WaitFor([&] { return reg->Idle(); }, 10s, 5ms)) return false;
        const size_t answers = reg->Answers().size();
        const int polls = reg->Polls();
        reg->Queue(text);
        return reg->WaitAnswers(answers + 1) && WaitFor([&] { return reg->Polls() > polls + 1; }, 10s, 5ms);
    }
    bool WaitCount(const std::string& sql, long n) {
        return WaitFor([&] { return db->Count(sql) == n; }, 5s, 20ms);
    }
    std::string LastAnswer() {
        const auto a = reg->Answers();
        return a.empty() ? "<none>" : a.back();
    }
};

// The answer's price is an int: a wider one is not wrapped into another, the goods are not found.
TEST_P(Bst001F, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("BST-001F", "price");
    AddFixedFieldGoods(*db, f);
    int request = 30;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            if (!Sent(Format("123456;%d;1;%s;0;1;", request++, code.c_str()))) return std::string("no answer");
            const std::string a = LastAnswer();
            if (a.empty()) return std::string("not found");
            const size_t name = a.find(';') + 1, price = a.find(';', name) + 1;
            return a.substr(price, a.find(';', price) - price);
        },
        "2147483647", "not found", [&] { return LogText(); });
}

TEST(Bst001FLine, CheckValuesAndLettersAreTheRegisters) {
    EXPECT_EQ(CBst001F::Check(std::string("\x31\x0D")), 0x21F6);
    EXPECT_EQ(CBst001F::Check(std::string("\x0D")), 0x8009);
    EXPECT_EQ(CBst001F::ToRegister("привет"), "\x6F\x70\x68\x62\x65\x72");
    EXPECT_EQ(CBst001F::ToRegister("ЫЬЭЮЯ ыьэюя ъЪ Ёё abc;{"), "\x7E\x7B\x7F\x7C\x7D \x7E\x7B\x7F\x7C\x7D \x7A\x7A    ABC; ");
}

TEST_P(Bst001F, GoodsAnswersAndTheRowComesOnlyWithTheAcknowledgement) {
    // Found: the name's ';' becomes ':', the price in kopecks, the department.
    reg->WithholdNextAck();
    ASSERT_TRUE(Sent("123456;1;1;1234;0;2;"));
    EXPECT_EQ(LastAnswer(), Format("0;%-22.22s;1250;0;2;1;5;0;0;", "СОК: ЯБЛОЧНЫЙ"));
    EXPECT_EQ(db->Count(kHistory), 0);
    ASSERT_TRUE(Sent("123456;2;7;1234;0;2;"));
    EXPECT_TRUE(WaitCount(kHistory + " AND plu = '1234' AND q = 2 AND summa = 25 AND price = 12.5 AND sFlag = '+'"
                                     " AND factoryNumber = '00123456' AND department = 2", 1));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 8"), 1);
    // The cancel of the last item answers the same and writes it the other way.
    ASSERT_TRUE(Sent("123456;3;B"));
    EXPECT_EQ(LastAnswer(), Format("0;%-22.22s;1250;0;2;1;5;0;0;", "СОК: ЯБЛОЧНЫЙ"));
    EXPECT_TRUE(WaitCount(kHistory + " AND plu = '1234' AND q = -2 AND summa = -25", 1));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 10"), 1);
    // Not found, too many, and a request without its fields: empty answers, nothing written.
    struct Case {
        const char* line;
    } empty[] = {{"123456;4;1;999;0;1;"}, {"123456;5;1;1234;0;5001;"}, {"123456;6;1;1234;0"},
                 {"123456;7;1;1234;0;nan;"}};
    for (const Case& c : empty) {
        ASSERT_TRUE(Sent(c.line)) << c.line;
        EXPECT_EQ(LastAnswer(), "") << c.line;
    }
    EXPECT_EQ(db->Count(kHistory), 2);
}

TEST_P(Bst001F, FreeSaleDiscountAndCloseAreWrittenOnceAndAWrongTotalIsAnEvent) {
    ASSERT_TRUE(Sent("123456;10;0;3;15.5;2;"));
    EXPECT_EQ(LastAnswer(), "");
    EXPECT_EQ(db->Count(kHistory + " AND department = 3 AND q = 2 AND summa = 31 AND sFlag = '+'"), 1);
    // Said again with the same request number: written once.
    ASSERT_TRUE(Sent("123456;10;0;3;15.5;2;"));
    EXPECT_EQ(db->Count(kHistory), 1);
    ASSERT_TRUE(Sent("123456;11;2;0;-100;310;"));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 2 AND summa = -3.1 AND department = 1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '*'"), 1);
    // The close: payment kind 3 (stored as 2), operator 4, ticket 55, total 27.90 as the rows say.
    ASSERT_TRUE(Sent("123456;12;3;3;4;0;0;0;55;0;27.90;0;0;0;0;0;0;0;0;0;"));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '55' AND operator = 4 AND paymentType = 2"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 12"), 0);
    // A second receipt closed with another total than its rows.
    ASSERT_TRUE(Sent("123456;13;0;1;10;1;"));
    ASSERT_TRUE(Sent("123456;14;3;1;4;0;0;0;56;0;99;0;0;0;0;0;0;0;0;0;"));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 12 AND eventType = 3 AND ticketNumber = '56'"
                        " AND factoryNumber = '00123456'"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '56'"), 1);
    // Numbers no register means are taken as 0, not as whatever they would overflow to.
    ASSERT_TRUE(Sent("123456;15;0;1e300;1;1;"));
    ASSERT_TRUE(Sent("123456;16;3;1e300;-4;0;0;0;99999999999;0;1;0;0;0;0;0;0;0;0;0;"));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '0' AND department = 0"), 1);
}

TEST_P(Bst001F, GoodsInformationShowsAScreenAndUnknownGoodsNothing) {
    ASSERT_TRUE(Sent("123456;20;4;5678;"));
    EXPECT_EQ(LastAnswer(), Format("--ИНФОРМАЦИЯ О ТОВАРЕ--;КОД: %18.18s;%-23.23s;ЦЕНА: %17.2f;ОСТАТОК: %14.3f;", "5678",
                                   "ХЛЕБ", 30.0, 20.0));
    ASSERT_TRUE(Sent("123456;21;4;999;"));
    EXPECT_EQ(LastAnswer(), "");
    EXPECT_EQ(db->Count(kHistory), 0);
}

TEST_P(Bst001F, ABrokenLineIsRefusedAndTheNextOneIsTaken) {
    reg->CorruptNextLine();
    reg->Queue("123456;30;0;1;10;1;");
    ASSERT_TRUE(WaitFor([&] { return reg->Enqs() == 1 && reg->Idle(); }, 5s));
    EXPECT_EQ(db->Count(kHistory), 0);
    // A line in pieces is put together; an empty third field counts as a free-price sale.
    reg->SplitNextLine(4, 20ms);
    ASSERT_TRUE(Sent("123456;31;0;1;10;1;"));
    ASSERT_TRUE(Sent("123456;32;"));
    EXPECT_EQ(db->Count(kHistory + " AND summa = 10"), 1);
    EXPECT_EQ(reg->Answers().size(), 2u);
}

// A register slower than the silence time: the polls sent meanwhile cross its line, which is still
// acknowledged, answered and stored once, and the next line is taken as ever.
TEST_P(Bst001F, ALineLaterThanTheSilenceTimeIsTakenOnce) {
    reg->DelayNextLine(1s);
    ASSERT_TRUE(Sent("123456;40;0;1;10;1;"));
    ASSERT_TRUE(Sent("123456;41;0;1;20;1;"));
    EXPECT_EQ(db->Count(kHistory + " AND summa = 10"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND summa = 20"), 1);
    EXPECT_EQ(reg->Answers(), (std::vector<std::string>{"", ""}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Bst001F, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

using Bst001FBackends = Bst001F;

TEST_P(Bst001FBackends, AGoodsSaleIsWrittenAndClosed) {
    ASSERT_TRUE(Sent("123456;1;1;5678;0;1;"));
    EXPECT_TRUE(WaitCount(kHistory + " AND plu = '5678' AND sFlag = '+'", 1));
    ASSERT_TRUE(Sent("123456;2;3;1;2;0;0;0;77;0;30;0;0;0;0;0;0;0;0;0;"));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '77' AND operator = 2"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 19"), 1);
}

SQL_BACKENDS(Bst001FBackends);

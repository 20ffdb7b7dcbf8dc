// The Mercury-130F and -112F registers end to end. On-Line the register asks for goods and
// reports its journal as it goes; Off-Line the server loads its goods list and reads its journal.
#include <gtest/gtest.h>

#include <set>

#include "common/format.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/mercury130/mercury130_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::M130Bcd;
using sim::Mercury130Sim;

namespace {

constexpr int kEqId = 43;
constexpr int kNet = 12;

}  // namespace

class Mercury130Test : public RegisterTest<Mercury130Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"mercury130.event", 60}, {"mercury130.pause", 1}, {"mercury130.busy", 2000}});
        AnswerTimeouts({{"mercury130.answer", 300}});
        ASSERT_TRUE(OpenPort("COM5"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Milk', 12.5, 2, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Bread', 1234, 1, 20, 1, 0, 0, 0)"));
    }
    void Start(int mode, int penny = 1, const std::string& eqInfo = "", int eqType = 43) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = eqType;
        row.mode = mode;
        row.netNumber = kNet;
        row.portNumber = "COM5";
        row.eqInfo = eqInfo;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Mercury130Sim>(*pty, kNet, mode != 0);
        StartWith(row, penny != 0);
    }
    // Sends one online message and waits until the register has it acknowledged and answered.
    bool Send(const std::string& message, bool answered = true) {
        const size_t n = sent++;
        reg->Queue(message);
        if (answered) return reg->WaitReply(n);
        return WaitFor([&] { return reg->Settled(); }, 10s, 5ms);
    }
    bool WaitHistory(const std::string& where, long n) {
        return WaitFor([&] { return History(where) == n; }, 5s, 10ms);
    }

    // Off-Line goods rows 1 to n (codes 901 on), all marked.
    void AddMarkedGoods(int n) {
        goodsRows = n;
        for (int i = 1; i <= n; ++i) {
            ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                        " isMarkers, typeMarker) VALUES ('', '%d', 'Goods %d', 1.5, 1, 10, 0, 0, 0, 0)",
                                        900 + i, i)));
            ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%d', 1)", kEqId,
                                        i, 900 + i)));
        }
    }
    // The npp of the rows still marked.
    std::set<int> Marked() {
        std::set<int> npps;
        for (int i = 1; i <= goodsRows; ++i)
            if (db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND npp = %d AND flag = 1", kEqId, i)))
                npps.insert(i);
        return npps;
    }

    size_t sent = 0;
    int goodsRows = 0;
};

TEST_P(Mercury130Test, GoodsRequestsGetPositionsAndAnswers) {
    Start(1);
    struct Case {
        const char* what;
        std::string request;
        uint8_t result;
        uint32_t position;
    } cases[] = {
        {"a new code gets position 1", Mercury130Sim::GoodsRequest(2, 1234, 2), 0, 1},
        {"the next new code position 2", Mercury130Sim::GoodsRequest(2, 5678, 1), 0, 2},
        {"a repeated code keeps its position", Mercury130Sim::GoodsRequest(2, 1234, 1), 0, 1},
        {"a named position finds its code", Mercury130Sim::PositionRequest(2, 2, 1), 0, 2},
        {"an unknown code", Mercury130Sim::GoodsRequest(2, 999, 1), 9, 3},
        {"more than the stock holds", Mercury130Sim::GoodsRequest(2, 1234, 11), 10, 1},
    };
    for (const Case& c : cases) {
        const size_t n = sent;
        ASSERT_TRUE(Send(c.request)) << c.what;
        const std::string a = reg->ReplyTo(n);
        ASSERT_EQ(a.size(), 63u) << c.what;
        EXPECT_EQ(uint8_t(a[2]), c.result) << c.what;
        std::string pos = M130Bcd(c.position, 3);
        pos[2] = char(uint8_t(pos[2]) | 0xF0);
        EXPECT_EQ(sim::Hex(a.substr(4, 3)), sim::Hex(pos)) << c.what;
    }
    const std::string first = reg->ReplyTo(0);
    EXPECT_EQ(first.substr(7, 5), std::string("Milk\0", 5));
    EXPECT_EQ(sim::Hex(first.substr(40, 5)), sim::Hex(M130Bcd(1250, 5)));
    EXPECT_EQ(uint8_t(first[46]), 2);                                   // department
    EXPECT_EQ(sim::Hex(first.substr(48, 5)), sim::Hex(M130Bcd(2000, 5)));   // the quantity asked
    EXPECT_EQ(sim::Hex(first.substr(53, 5)), sim::Hex(M130Bcd(10000, 5)));  // the stock
    // After a receipt close the positions are forgotten: position 3 names nothing.
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::Annul()), false));
    const size_t n = sent;
    ASSERT_TRUE(Send(Mercury130Sim::PositionRequest(2, 1, 1)));
    EXPECT_EQ(uint8_t(reg->ReplyTo(n)[2]), 9);
}

// The answer's price is ten packed digits of kopecks: a wider one is not sent as 0, the goods are
// not found.
TEST_P(Mercury130Test, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Mercury-130F", "price");
    AddFixedFieldGoods(*db, f);
    Start(1);
    CheckFixedField(
        f,
        [&](const std::string& code) {
            const size_t n = sent;
            if (!Send(Mercury130Sim::GoodsRequest(2, std::stoull(code), 1))) return std::string("no answer");
            const std::string a = reg->ReplyTo(n);
            if (a.size() != 63u) return sim::Hex(a);
            return uint8_t(a[2]) == 9 ? std::string("not found") : sim::Hex(a.substr(40, 5));
        },
        "99 99 99 99 99", "not found", [&] { return LogText(); });
}

TEST_P(Mercury130Test, JournalRecordsBecomeHistory) {
    Start(1);
    ASSERT_TRUE(Send(Mercury130Sim::Registration("FACTORY-87654321")));
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), "03 02 00");
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 2)));   // position 1
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, 2, 2) +
                                                 Mercury130Sim::Value(0xB6, 100)),
                     false));
    ASSERT_TRUE(WaitHistory("plu = '1234' AND q = 2 AND summa = 25 AND factoryNumber = '87654321'", 1));
    ASSERT_TRUE(WaitHistory("operationType = 2 AND summa = -1 AND sFlag = '+'", 1));
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
    // After a cancel mark the sale comes back as a cancelled one: it takes the goods back.
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::CancelMark() +
                                                 Mercury130Sim::GoodsSale(0xA3, 1, 1250, 1, 2)),
                     false));
    ASSERT_TRUE(WaitHistory("plu = '1234' AND q = -1 AND summa = -12.5", 1));
    // The payment differs from the total: event 3, and the receipt is closed anyway.
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::Total(0, 1000) +
                                                 Mercury130Sim::Shift(0xC0, 15, 12, 3, 25, 14, 5, 2)),
                     false));
    ASSERT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '15' AND operator = 2", 4));
    EXPECT_EQ(History("operationType = 4 AND summa = 10"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '15'"), 1);
}

TEST_P(Mercury130Test, ItemsAreStoredAtThePriceTheRegisterSoldAt) {
    Start(1);
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 2)));   // position 1, 12.50 in the table
    struct Case {
        const char* what;
        std::string record;
        const char* row;   // the history row it must give
    } cases[] = {
        {"goods at a price other than the table's", Mercury130Sim::GoodsSale(0xA3, 1, 6000, 2, 2),
         "plu = '1234' AND price = 60 AND q = 2 AND summa = 120 AND department = 2"},
        {"a free-price item", Mercury130Sim::FreeSale(0xA1, 80000, 1, 3),
         "(plu IS NULL OR plu = '') AND price = 800 AND q = 1 AND summa = 800 AND department = 3"},
        {"a position nobody asked for", Mercury130Sim::GoodsSale(0xA3, 9, 250, 3, 1),
         "(plu IS NULL OR plu = '') AND price = 2.5 AND q = 3 AND summa = 7.5"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(c.record), false)) << c.what;
        EXPECT_TRUE(WaitHistory(c.row, 1)) << c.what;
    }
    // The receipt balances: closed without an event.
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::Total(0, 92750) +
                                                 Mercury130Sim::Shift(0xC0, 4, 12, 3, 25, 14, 5, 1)),
                     false));
    EXPECT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '4'", 4));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(Mercury130Test, TheRegisterNumberIsTwelveCharactersAtAnswerByteSixteen) {
    Start(0);
    struct Case {
        size_t size;
        const char* reply;
    } cases[] = {
        {41, "OK:001234567890\t1\tКСА \"Меркурий-130Ф\""},
        {60, "OK:001234567890\t1\tКСА \"Меркурий-130Ф\""},
        {40, "OK:\t0\tКСА \"Меркурий-130Ф\""},
    };
    reg->SetFactoryNumber("001234567890");
    for (const Case& c : cases) {
        reg->SetIdentityAnswerSize(c.size);
        EXPECT_EQ(Command("GET_INFO:43"), c.reply) << c.size;
    }
    reg->SetIdentityAnswerSize(40);
    EXPECT_EQ(Command("GET_HISTORY:43"), "ERROR:Неверный формат ответа");
}

TEST_P(Mercury130Test, RoundingRowsBringTheTotalToTens) {
    for (const auto& [price, rounding] : std::vector<std::pair<int, int>>{{1234, -4}, {1235, 5}}) {
        SCOPED_TRACE(price);
        if (price != 1234) {
            TearDown();
            SetUp();
        }
        ASSERT_TRUE(db->Exec(Format("UPDATE plu SET price = %d WHERE plu = '5678'", price)));
        Start(1, 0, "1");
        ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::FreeSale(0xA1, uint64_t(price) * 100, 1, 1) +
                                                     Mercury130Sim::Total(0, uint64_t(price + rounding) * 100)),
                         false));
        ASSERT_TRUE(WaitHistory(Format("operationType = 3 AND summa = %d", rounding), 1));
        EXPECT_TRUE(WaitHistory("operationType = 4", 1));
    }
}

TEST_P(Mercury130Test, AnAnnulmentRollsTheReceiptBack) {
    Start(1);
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 3)));
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, 3, 2)), false));
    ASSERT_TRUE(WaitHistory("plu = '1234'", 1));
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::Annul()), false));
    ASSERT_TRUE(WaitFor([&] { return db->Count("SELECT COUNT(*) FROM events WHERE eventType = 2") == 1; }, 5s));
    EXPECT_EQ(History("sFlag IN ('+', '*')"), 0);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 10);
}

TEST_P(Mercury130Test, LinkFaultsAreRejectedAndRepeated) {
    Start(1);
    reg->CorruptNextFrame();
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    EXPECT_EQ(reg->Rejects(), 1);
    reg->MisnumberNextFrame();
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    EXPECT_EQ(reg->SequenceResets(), 1);
    reg->SplitNextFrame(4, 10ms);
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(uint8_t(reg->ReplyTo(i)[2]), 0) << i;
}

// A register slow to answer a poll (the server polls again meanwhile) and then slow to read: the
// polls that crossed its frame are read long after it went, yet the server wrote them before it
// had the frame, so the register sends it once and it is acknowledged and answered once.
TEST_P(Mercury130Test, PollsThatCrossedAFrameAreNoReasonToRepeatItHoweverLateTheyAreRead) {
    Start(1);
    reg->SlowAroundNextFrame(200ms, 600ms);
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    EXPECT_EQ(uint8_t(reg->ReplyTo(0)[2]), 0);
    // A second message goes its way after the first: the link's numbering was kept.
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 1)));
    EXPECT_EQ(uint8_t(reg->ReplyTo(1)[2]), 0);
    EXPECT_EQ(reg->Rejects(), 0);
    EXPECT_EQ(reg->SequenceResets(), 0);
}

TEST_P(Mercury130Test, ASpoiledAnswerMidLoadIsRejectedAndRepeated) {
    Start(0);
    AddMarkedGoods(4);
    reg->SpoilAnswerTo(2);
    EXPECT_EQ(Command("SEND_PLU:43\t1"), "OK:") << LogText();
    EXPECT_EQ(reg->Rejects(), 1);
    EXPECT_EQ(reg->Goods().size(), 4u);
    EXPECT_EQ(Marked(), (std::set<int>{}));
}

// The register took a goods row and fell silent before it answered: the load fails, and the
// answer it kept is not taken for the next load's first command, whose frames stay in sequence.
TEST_P(Mercury130Test, AnAnswerLeftFromAFailedLoadIsNotTakenForTheNextCommand) {
    Start(0);
    AddMarkedGoods(4);
    // Only the silence is waited out short.
    ShortenTimeouts({{"mercury130.answer", 300}});
    reg->FallSilentAfter(2);
    EXPECT_EQ(Command("SEND_PLU:43\t1"), "ERROR:Оборудование не отвечает");
    EXPECT_EQ(reg->Goods().size(), 2u);
    EXPECT_EQ(Marked(), (std::set<int>{2, 3, 4}));   // 2 is held, but its answer never came
    reg->SetSilent(false);
    AnswerTimeouts({{"mercury130.answer", 300}});
    EXPECT_EQ(Command("SEND_PLU:43\t1"), "OK:") << LogText();
    EXPECT_EQ(reg->Goods().size(), 4u);
    EXPECT_EQ(Marked(), (std::set<int>{}));
}

TEST_P(Mercury130Test, ARefusedGoodsRowEndsTheLoadWithTheRegistersCode) {
    Start(0);
    AddMarkedGoods(4);
    reg->RefuseNextGoods(17);
    EXPECT_EQ(Command("SEND_PLU:43\t1"), "ERROR:Недопустимое значения кода товара");
    EXPECT_TRUE(reg->Goods().empty());
    EXPECT_EQ(Marked(), (std::set<int>{1, 2, 3, 4}));
}

TEST_P(Mercury130Test, OnLineRefusesTheOffLineCommands) {
    Start(1);
    EXPECT_EQ(Command("SEND_PLU:43"), "ERROR:Команда недоступна в текущем режиме");
    EXPECT_EQ(Command("GET_HISTORY:43"), "ERROR:Команда недоступна в текущем режиме");
    EXPECT_EQ(Command("GET_INFO:43"), "OK:Не Off-Line\t0\tКСА \"Меркурий-130Ф\"");
}

TEST_P(Mercury130Test, OffLineLoadsGoodsAndReadsTheJournal) {
    Start(0, 1, "", 49);
    reg->SetFactoryNumber("000087654321");
    EXPECT_EQ(Command("GET_INFO:43"), "OK:000087654321\t1\tКСА \"Меркурий-112Ф\"");
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '1234', 1)", kEqId)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 2, '5678', NULL)", kEqId)));
    EXPECT_EQ(Command("SEND_PLU:43\t1"), "OK:") << LogText();
    auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 1u);   // only the marked row
    EXPECT_EQ(goods[1].name, "Milk");
    EXPECT_EQ(goods[1].price, 1250u);
    EXPECT_EQ(goods[1].code, 1234u);
    EXPECT_EQ(goods[1].department, 2);
    // The journal names goods by number: 2 is mapped from the whole list, 7 from nothing; each
    // at the price the register sold it.
    reg->SetJournal({Mercury130Sim::Shift(0xCA, 1, 12, 3, 25, 9, 0, 1), Mercury130Sim::GoodsSale(0xA3, 2, 120000, 1, 1),
                     Mercury130Sim::GoodsSale(0xA3, 7, 3400, 1, 1), Mercury130Sim::Total(0, 123400),
                     Mercury130Sim::Shift(0xC0, 8, 12, 3, 25, 9, 30, 1)},
                    2);
    EXPECT_EQ(Command("GET_HISTORY:43"), "OK:") << LogText();
    EXPECT_EQ(History("plu = '5678' AND price = 1200 AND summa = 1200 AND ticketNumber = '8' AND sFlag IS NULL"), 1);
    EXPECT_EQ(History("plu = '0' AND price = 34 AND summa = 34 AND ticketNumber = '8'"), 1);
    EXPECT_EQ(History("operationType = 4 AND summa = 1234"), 1);
    EXPECT_EQ(History("factoryNumber = '87654321'"), 3);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(Mercury130Test, AnOffLineRegisterThatDoesNotAnswer) {
    Start(0);
    // Only the silence is waited out short.
    ShortenTimeouts({{"mercury130.answer", 300}});
    reg->SetSilent(true);
    EXPECT_EQ(Command("GET_INFO:43"), "OK:\t0\tКСА \"Меркурий-130Ф\"");
    EXPECT_EQ(Command("SEND_PLU:43"), "ERROR:Оборудование не отвечает");
    reg->SetSilent(false);
    AnswerTimeouts({{"mercury130.answer", 300}});
    EXPECT_EQ(Command("GET_INFO:43"), "OK:000012345678\t1\tКСА \"Меркурий-130Ф\"");
}

TEST_P(Mercury130Test, ARegisterThatHangsUpFailsItsCommandsAndTheServerGoesOn) {
    Start(0);
    MapSerialPort("COM5", "/nonexistent/mercury130");
    reg.reset();
    pty->HangUp();
    // Once the port thread has seen the hang-up, the equipment table refuses the device; a
    // command that starts before it fails on the silent line.
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:43") == "ERROR:Оборудование 43 не работает."; }));
    EXPECT_EQ(Command("GET_INFO:43"), "OK:\t0\tКСА \"Меркурий-130Ф\"");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Mercury130Test, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class Mercury130Backends : public Mercury130Test {};
TEST_P(Mercury130Backends, AReceiptIsStoredAsItHappens) {
    Start(1);
    ASSERT_TRUE(Send(Mercury130Sim::GoodsRequest(2, 1234, 2)));
    ASSERT_TRUE(Send(Mercury130Sim::JournalBatch(Mercury130Sim::GoodsSale(0xA3, 1, 1250, 2, 2) + Mercury130Sim::Total(0, 2500) +
                                                 Mercury130Sim::Shift(0xC0, 3, 12, 3, 25, 14, 5, 1)),
                     false));
    EXPECT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '3'", 2));
    EXPECT_EQ(History("plu = '1234' AND q = 2 AND summa = 25"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(Mercury130Backends);

// The EKR registers end to end: the register asks for every code and reports every step of a
// receipt; the server answers from the database and keeps history as it happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/text.h"
#include "server/registers/ekr/ekr.h"
#include "tests/sim/ekr/ekr_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using sim::EkrSim;

namespace {

constexpr int kEqId = 31;
constexpr uint8_t kAddress = 5;

// The goods answer: name, price, the two percentages and the department.
std::string GoodsAnswer(const std::string& name, uint64_t price, uint16_t first, uint16_t second, uint8_t dept) {
    std::string a = "\x0A\x02\x00"s;
    std::string area = Cp1251ToCp866(name);
    area.resize(32, ' ');
    area += EkrSim::Packed(price, 5);
    area.resize(64, '\0');
    return a + area + EkrSim::Packed(first, 2) + EkrSim::Packed(second, 2) + char(dept);
}

}  // namespace

TEST(EkrText, DigitsAndDeviceAlphabet) {
    struct {
        std::string bytes, digits;
    } bcd[] = {{"\x34\x12"s, "1234"}, {"\x00\x00"s, "0"}, {"\x05\x00\x00"s, "5"}, {"\x01\x90"s, "9001"}};
    for (const auto& c : bcd) EXPECT_EQ(CEkr3102::BcdToText(c.bytes), c.digits) << sim::Hex(c.bytes);
    EXPECT_EQ(CEkr3102::ToDeviceText("milk: 1_2\t"), "MILK  1 2 ");
    EXPECT_EQ(CEkr3102::ToDeviceText("Масло"), Cp1251ToCp866("МАСЛО"));
}

class EkrTest : public RegisterTest<EkrSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"ekr.event", 200}, {"ekr.event_passive", 300}, {"ekr.gap", 1}});
        ASSERT_TRUE(OpenPort("COM4"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '4820000000012', 'Масло', 12.5, 2, 0, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '77', 'soap', 1234, 0, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '78', 'Tea', 1235, 3, -10, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '55', 'Free', 0, 4, 0, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('9999000000017', 'Ivanov', 5, 2400, 0, '')"));
    }
    // type 2, 7 or 62.
    void Start(int type, bool penny, int version = 0, const std::string& eqInfo = "") {
        passive = type == 62;
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = type;
        row.version = version;
        row.netNumber = kAddress;
        row.portNumber = "COM4";
        row.eqInfo = eqInfo;
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<EkrSim>(*pty, kAddress, passive);
        StartWith(row, penny, true);
        ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, passive)));
    }
    bool Send(const std::string& message) {
        const size_t n = sent++;
        reg->Queue(message);
        return reg->WaitDone(n);
    }
    std::string Reply() { return reg->ReplyTo(sent - 1); }
    long Events(int type) { return db->Count(Format("SELECT COUNT(*) FROM events WHERE eventType = %d", type)); }
    double Stock(const std::string& plu) { return db->Number("SELECT q FROM plu WHERE plu = '" + plu + "'"); }

    bool passive = false;
    size_t sent = 0;
};

TEST_P(EkrTest, AReceiptIsAnsweredAndStoredAsItHappens) {
    Start(2, true);
    EXPECT_EQ(sim::Hex(Reply()), "09 03 00 00 00");
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 2000)));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("МАСЛО", 1250, 0, 0, 2)));
    EXPECT_EQ(History("plu = '4820000000012' AND q = 2 AND summa = 25 AND sFlag = '+' AND factoryNumber = '12345678'"), 1);
    EXPECT_DOUBLE_EQ(Stock("4820000000012"), 8);
    struct {
        const char* what;
        std::string message, answer;
    } refusals[] = {
        {"an unknown code", EkrSim::Goods(1, "999", 1000), "0A 02 01"},
        {"more than the stock holds", EkrSim::Goods(1, "4820000000012", 9000), "0A 02 02"},
        {"a client card with cards off is a code", EkrSim::Goods(1, "9999000000017", 1000), "0A 02 01"},
    };
    for (const auto& c : refusals) {
        ASSERT_TRUE(Send(c.message)) << c.what;
        EXPECT_EQ(sim::Hex(Reply()), c.answer) << c.what;
    }
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    EXPECT_EQ(History("sFlag = '*'"), 1);   // the earlier item is no longer the last
    // A receipt discount of 3.00 as a whole number of kopecks.
    ASSERT_TRUE(Send(EkrSim::Discount(300, false)));
    EXPECT_EQ(sim::Hex(Reply()), "0A 06 00");
    EXPECT_EQ(History("operationType = 2 AND summa = -3 AND department = 1 AND q = 1"), 1);
    ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 'D', 125600, 42, 3, false)));
    EXPECT_EQ(Reply(), "");
    EXPECT_EQ(History("operationType = 4 AND summa = 1256 AND paymentType = 0"), 1);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '42' AND operator = 3 AND documentType = 0"), 4);
    EXPECT_EQ(History("hDate >= '2026-12-12 14:30:00' AND hDate < '2026-12-12 14:31:00'"), 4);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

// The answer's price has ten packed digits and its percentages four: a wider value is not cut to
// its last digits (a discount of 100 % is not sent as none), the goods are not found.
TEST_P(EkrTest, AValueWiderThanItsFieldIsAnsweredAsNotFound) {
    Start(2, true);
    const auto seen = [&](const std::string& code, size_t at, size_t width) {
        if (!Send(EkrSim::Goods(1, code, 1000))) return std::string("no answer");
        const std::string a = Reply();
        return sim::Hex(a) == "0A 02 01" ? std::string("not found") : sim::Hex(a.substr(at, width));
    };
    const FixedField& price = FixedFieldOf("EKR", "price");
    AddFixedFieldGoods(*db, price);
    CheckFixedField(
        price, [&](const std::string& code) { return seen(code, 35, 5); }, "99 99 99 99 99", "not found",
        [&] { return LogText(); });
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE plu IN ('9001', '9002')"));
    const FixedField& discount = FixedFieldOf("EKR", "discount");
    AddFixedFieldGoods(*db, discount, true);
    CheckFixedField(
        discount, [&](const std::string& code) { return seen(code, 69, 2); }, "99 99", "not found",
        [&] { return LogText(); });
}

TEST_P(EkrTest, ClientsDiscountsAndTensRounding) {
    Start(7, true, 1, "1");
    ASSERT_TRUE(Send(EkrSim::Goods(1, "9999000000017", 1000)));
    ASSERT_GE(Reply().size(), 3u);
    EXPECT_EQ(uint8_t(Reply()[2]), 0);
    EXPECT_EQ(Reply().substr(3, 6), "IVANOV");
    EXPECT_EQ(History("1 = 1"), 0);
    // NULL discount: the client's 5 % does not apply; 1234 rounds down to 1230.
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    EXPECT_EQ(History("plu = '77' AND summa = 1230 AND clientCode = '9999000000017'"), 1);
    EXPECT_EQ(History("operationType IN (2, 3)"), 0);
    // Its own -10 %: 1235 rounds up to 1240, the discount -124 is not rounded, the total
    // 1116 becomes 1120 through a rounding row of 4.
    ASSERT_TRUE(Send(EkrSim::Goods(1, "78", 1000)));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("TEA", 123500, 1000, 0, 3)));
    EXPECT_EQ(History("plu = '78' AND operationType = 1 AND summa = 1240"), 1);
    EXPECT_EQ(History("plu = '78' AND operationType = 2 AND summa = -124"), 1);
    EXPECT_EQ(History("operationType = 3 AND summa = 4 AND plu IS NULL"), 1);
    // 50 of the credit left: six more at 80 are refused and leave nothing behind.
    const long rows = History("1 = 1");
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 6000)));
    EXPECT_EQ(sim::Hex(Reply()), "0A 02 02");
    EXPECT_EQ(History("1 = 1"), rows);
    EXPECT_DOUBLE_EQ(Stock("4820000000012"), 10);
    // A zero discount takes the client's 5 %: 10, +0.5, and a rounding row back to 10.
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000)));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("МАСЛО", 1250, 0, 500, 2)));
    EXPECT_EQ(History("plu = '4820000000012' AND operationType = 2 AND summa = 0.5"), 1);
    EXPECT_EQ(History("operationType = 3 AND summa = -0.5"), 1);
    ASSERT_TRUE(Send(EkrSim::Close(1, 2, 2026, 9, 5, '3', 236000, 7, 1, false)));
    EXPECT_EQ(History("operationType = 4 AND paymentType = 2 AND summa = 2360"), 1);
    EXPECT_EQ(History("sFlag IS NULL AND clientCode = '9999000000017'"), 8);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '9999000000017'"), 2360);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '9999000000017'"), 40);
}

TEST_P(EkrTest, CancelsAnnulmentsAndReturns) {
    Start(2, true);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000)));
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    ASSERT_TRUE(Send(EkrSim::Cancel()));
    EXPECT_EQ(History("plu = '77'"), 0);
    EXPECT_DOUBLE_EQ(Stock("77"), 10);
    EXPECT_EQ(Events(1), 1);
    // A storno within the receipt: a negative row and an event.
    ASSERT_TRUE(Send(EkrSim::Goods(2, "4820000000012", 1000)));
    EXPECT_EQ(uint8_t(Reply()[2]), 0);
    EXPECT_EQ(History("q = -1 AND summa = -12.5"), 1);
    EXPECT_EQ(Events(1), 2);
    ASSERT_TRUE(Send(EkrSim::Annul()));
    EXPECT_EQ(History("1 = 1"), 0);
    EXPECT_DOUBLE_EQ(Stock("4820000000012"), 10);
    EXPECT_EQ(Events(2), 1);
    // A return whose paid sum differs from its total still closes, event 3 first.
    ASSERT_TRUE(Send(EkrSim::Goods(2, "4820000000012", 2000)));
    ASSERT_TRUE(Send(EkrSim::Close(3, 4, 2026, 10, 0, 'D', 2400, 8, 2, false)));
    EXPECT_EQ(History("operationType = 4 AND summa = -24"), 1);
    EXPECT_EQ(History("sFlag IS NULL AND documentType = 1 AND ticketNumber = '8'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '8'"), 1);
    // A hello with a receipt left open rolls it back, before the next line (the new receipt's).
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 3000)));
    EXPECT_DOUBLE_EQ(Stock("77"), 7);
    ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, false)));
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    EXPECT_EQ(History("sFlag IS NOT NULL"), 1);
    EXPECT_EQ(History("sFlag IS NOT NULL AND q = 1"), 1);
    EXPECT_DOUBLE_EQ(Stock("77"), 9);
    EXPECT_EQ(Events(2), 2);
}

// A discount or rounding row the database refuses answers 1, and the item goes with it: the
// register does not sell the item, so history and stock must not keep it.
TEST_P(EkrTest, AnItemWhoseDiscountOrRoundingRowFailsIsTakenBack) {
    Start(7, true, 0, "1");
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000)));
    for (int refused : {2, 3}) {
        SCOPED_TRACE(refused);
        ASSERT_TRUE(db->Exec(Format("CREATE TRIGGER refuse_rows BEFORE INSERT ON history WHEN NEW.operationType = %d"
                                    " BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    refused)));
        // -10 % with a rounding row of 4: both rows are needed.
        ASSERT_TRUE(Send(EkrSim::Goods(1, "78", 1000)));
        EXPECT_EQ(sim::Hex(Reply()), "0A 02 01");
        EXPECT_EQ(History("plu = '78' OR operationType IN (2, 3)"), 0);
        EXPECT_DOUBLE_EQ(Stock("78"), 10);
        ASSERT_TRUE(db->Exec("DROP TRIGGER refuse_rows"));
    }
    // The item before stays, and is the last one again for a cancel.
    EXPECT_EQ(History("plu = '4820000000012' AND sFlag = '*'"), 1);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "78", 1000)));
    EXPECT_EQ(History("plu = '78' OR operationType IN (2, 3)"), 3);
}

// The remaining credit after a line cancel counts what is left of the receipt, without the
// cancelled line.
TEST_P(EkrTest, ACancelledLineGivesItsCreditBack) {
    Start(2, true, 1);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "9999000000017", 1000)));
    ASSERT_EQ(uint8_t(Reply()[2]), 0);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));   // 1234 of the 2400
    ASSERT_EQ(uint8_t(Reply()[2]), 0);
    ASSERT_TRUE(Send(EkrSim::Cancel()));
    // 1851 fits the 2400 again; with the cancelled line still counted only 1166 would be left.
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1500)));
    EXPECT_EQ(uint8_t(Reply()[2]), 0);
    EXPECT_EQ(History("plu = '77' AND q = 1.5 AND summa = 1851"), 1);
    // 549 left: another 1234 is refused.
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    EXPECT_EQ(sim::Hex(Reply()), "0A 02 02");
}

TEST_P(EkrTest, AnEnteredPriceFillsOnlyAnItemWithoutOne) {
    Start(2, true);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "55", 2000)));
    ASSERT_TRUE(Send(EkrSim::Price("55", 350, 6)));
    EXPECT_EQ(History("plu = '55' AND price = 3.5 AND summa = 7 AND department = 6"), 1);
    ASSERT_TRUE(Send(EkrSim::Price("55", 900, 7)));
    ASSERT_TRUE(Send(EkrSim::Price("56", 900, 7)));
    EXPECT_EQ(History("plu = '55' AND price = 3.5 AND summa = 7 AND department = 6"), 1);
}

TEST_P(EkrTest, The2102IsNotPolledAndCountsInHundredths) {
    Start(62, false);
    EXPECT_EQ(sim::Hex(Reply()), "09 03 00 00");
    ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
    // Department 0 goes out as 1; whole roubles, yet the price in hundredths; 1234 rounds to 1230.
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("SOAP", 123400, 0, 0, 1)));
    EXPECT_EQ(History("plu = '77' AND summa = 1230"), 1);
    ASSERT_TRUE(Send(EkrSim::Discount(1000, true)));
    EXPECT_EQ(Reply(), "");   // the 2102 gets no discount answer
    EXPECT_EQ(History("operationType = 2 AND summa = -10"), 1);
    ASSERT_TRUE(Send(EkrSim::Close(5, 6, 26, 17, 45, 'U', 122000, 11, 4, true)));
    EXPECT_EQ(History("operationType = 4 AND paymentType = 4 AND summa = 1220"), 1);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '11' AND operator = 4"), 3);
    EXPECT_EQ(History("hDate >= '2026-06-05 17:45:00' AND hDate < '2026-06-05 17:46:00'"), 3);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // The server never polls the 2102: a quiet line stays quiet.
    const size_t controls = reg->Controls().size();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(reg->Controls().size(), controls);
}

TEST_P(EkrTest, LinkFaultsAreRepeatedOrIgnored) {
    Start(2, true);
    struct {
        const char* what;
        std::function<void()> fault;
    } faults[] = {
        {"a wrong check", [&] { reg->CorruptNextFrame(); }},
        {"a frame in pieces", [&] { reg->SplitNextFrame(3, 30ms); }},
    };
    for (const auto& f : faults) {
        f.fault();
        ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000))) << f.what;
        EXPECT_EQ(uint8_t(Reply()[2]), 0) << f.what;
    }
    EXPECT_EQ(reg->CheckErrors(), 1u);
    EXPECT_EQ(History("plu = '4820000000012'"), 2);
    // A frame for another address is not answered at all: the frame after it on the line, read
    // once the server is past it, is the only one acknowledged (C6) since, each copy of it that a
    // register read late says again for a poll that crossed it. A 7F in its data arrives stuffed:
    // 127 kopecks.
    const size_t controls = reg->Controls().size(), said = reg->FramesSaid();
    std::string other = reg->Frame(EkrSim::Goods(1, "77", 1000));
    other[2] = char(kAddress + 1);
    reg->SendRaw(other);
    ASSERT_TRUE(Send(EkrSim::Discount(0x7F, false)));
    const std::vector<uint8_t> all = reg->Controls();
    const std::vector<uint8_t> since(all.begin() + std::ptrdiff_t(controls), all.end());
    EXPECT_EQ(size_t(std::count(since.begin(), since.end(), uint8_t(0xC6))), reg->FramesSaid() - said)
        << sim::Hex(std::string(since.begin(), since.end()));
    EXPECT_EQ(History("plu = '77'"), 0);
    EXPECT_EQ(History("operationType = 2 AND summa = -1.27"), 1);
}

// A register slowed down reads several of the server's polls at once and answers the first with
// its message: the polls after it were said before the server had the message, and the register,
// not acknowledged yet, says it again for each. The server acknowledges every copy and carries the
// message out once; the register takes each acknowledgement as its copy's and asks once.
TEST_P(EkrTest, AMessageSaidAgainForPollsReadAtOnceIsAcknowledgedForEachCopyAndCarriedOutOnce) {
    Start(2, true);
    const struct {
        const char* what;
        std::string message;
    } cases[] = {
        {"a goods request", EkrSim::Goods(1, "77", 1000)},
        {"a receipt close", EkrSim::Close(12, 12, 2026, 14, 30, 0, 123400, 5, 1, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg->HoldReading(true);
        const size_t n = sent++;
        reg->Queue(c.message);
        // Three polls wait on the line.
        const bool polls = WaitFor([&] { return pty->UnreadByMaster() >= 12; }, 10s, 5ms);
        reg->HoldReading(false);
        ASSERT_TRUE(polls);
        ASSERT_TRUE(reg->WaitDone(n));
    }
    EXPECT_EQ(sim::Hex(reg->ReplyTo(sent - 2)), sim::Hex(GoodsAnswer("SOAP", 123400, 0, 0, 0)));
    EXPECT_DOUBLE_EQ(Stock("77"), 9) << "the stock taken twice";
    EXPECT_EQ(History("ticketNumber = '5'"), 2) << "the sale stored twice";
    EXPECT_EQ(Events(3), 0);
    // The line is quiet again: the server's polls go unanswered by an idle register.
    const size_t controls = reg->Controls().size();
    ASSERT_TRUE(WaitFor([&] { return reg->Controls().size() >= controls + 2; }, 10s, 5ms));
}

TEST_P(EkrTest, ARegisterThatHangsUpLeavesTheServerRunning) {
    Start(2, true);
    MapSerialPort("COM4", "/nonexistent/ekr");
    reg.reset();
    pty->HangUp();
    EXPECT_TRUE(WaitFor([&] { return Command("SEND_PLU:31") == "ERROR:Оборудование 31 не работает."; }));
    EXPECT_EQ(Command("GET_HISTORY:31").rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EkrTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class EkrBackends : public EkrTest {};
TEST_P(EkrBackends, AReceiptIsStoredAsItHappens) {
    Start(2, true);
    ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000)));
    ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 0, 1250, 4, 1, false)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '4'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(EkrBackends);

// The server stops in the middle of a receipt and starts again with nothing of it in memory: the
// register goes on, having said who it is only in the hello before the stop. A message the old
// server took but whose answer the register had not collected (it took our acknowledgement and went
// busy) has its answer asked for: it is answered and stored once. Every row of the receipt carries
// the register's number, the discount row written after the start included.
class EkrRestart : public EkrTest {
protected:
    void SetUp() override {
        EkrTest::SetUp();
        // A register that asks only when polled asks after the started server's quiet for what
        // the rows tell it may still ask for.
        ShortenTimeouts({{"ekr.ask", 600}});
    }
    // As a stop and a start of the server: every conversation goes, the database stays.
    // `between` runs while no server runs.
    void RestartServer(const std::function<void()>& between = {}) {
        client.reset();
        server.reset();
        table->RemoveAll();
        SetEqEnum(nullptr);
        table.reset();
        DropConversations();
        DropKeptLines();
        if (between) between();
        FamilyTest::StartServer();
    }
    // The register takes our acknowledgement of `message` and goes busy; once the old server has
    // done its work (`done`), the server stops and starts again, and the register asks for its
    // answer. True once the message is over.
    bool AcrossAStop(const std::string& message, const std::function<bool()>& done) {
        reg->HoldAfterAck();
        reg->Queue(message);
        const size_t nth = sent++;
        if (!reg->WaitHeld() || !WaitFor(done, 10s, 5ms)) return false;
        RestartServer();
        if (HasFatalFailure()) return false;
        reg->AskAnswer();
        return reg->WaitDone(nth);
    }
};

TEST_P(EkrRestart, AReceiptGoesOnWholeAndOnceAcrossAStop) {
    Start(2, true);
    enum class Stop { BeforeDiscount, DiscountAnswerAsked, CloseAnswerAsked };
    const struct {
        const char* name;
        Stop stop;
    } cases[] = {{"before the discount", Stop::BeforeDiscount},
                 {"the discount's answer asked for", Stop::DiscountAnswerAsked},
                 {"the close's answer asked for", Stop::CloseAnswerAsked}};
    uint32_t ticket = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++ticket;
        const auto acrossAStop = [&](const std::string& message, const std::string& taken) {
            return AcrossAStop(message, [&] { return History(taken) == 1; });
        };
        ASSERT_TRUE(Send(EkrSim::Goods(1, "4820000000012", 1000)));
        if (c.stop == Stop::BeforeDiscount) {
            // A price for an item that has one changes nothing; once it is over, the old server has
            // read the register's acknowledgement of the goods answer.
            ASSERT_TRUE(Send(EkrSim::Price("4820000000012", 999, 2)));
            RestartServer();
            ASSERT_FALSE(HasFatalFailure());
        }
        if (c.stop == Stop::DiscountAnswerAsked) {
            ASSERT_TRUE(acrossAStop(EkrSim::Discount(300, false), "sFlag IS NOT NULL AND operationType = 2"));
        } else {
            ASSERT_TRUE(Send(EkrSim::Discount(300, false)));
        }
        EXPECT_EQ(sim::Hex(Reply()), "0A 06 00");
        ASSERT_TRUE(Send(EkrSim::Goods(1, "77", 1000)));
        // 12.50 - 3.00 + 1234.00, paid in full.
        const std::string close = EkrSim::Close(12, 12, 2026, 14, 30, 'D', 124350, ticket, 1, false);
        const std::string receipt = Format("ticketNumber = '%u'", ticket);
        if (c.stop == Stop::CloseAnswerAsked) {
            ASSERT_TRUE(acrossAStop(close, receipt + " AND operationType = 4"));
        } else {
            ASSERT_TRUE(Send(close));
        }
        EXPECT_EQ(History(receipt + " AND operationType = 2 AND summa = -3"), 1);
        EXPECT_EQ(History(receipt + " AND operationType = 4 AND summa = 1243.5"), 1);
        EXPECT_EQ(History(receipt), 4);
        EXPECT_EQ(History(receipt + " AND factoryNumber = '12345678'"), 4);
        EXPECT_EQ(History("sFlag IS NOT NULL"), 0);
        EXPECT_EQ(Events(3), 0);
    }
}

// A goods request the old server carried out before it stopped, its answer asked for from the new
// one: the database stays as the old server left it, and the request is answered as it was then,
// also when it took the last of the stock.
TEST_P(EkrRestart, AMessageCarriedOutBeforeAStopIsNotCarriedOutAgain) {
    Start(2, true);
    const std::string butter = GoodsAnswer("МАСЛО", 1250, 0, 0, 2), soap = GoodsAnswer("SOAP", 123400, 0, 0, 0);
    const struct {
        const char* name;
        std::vector<std::string> before;
        std::string message;
        std::string answer;   // hex
        // What the old server left: the rows, one of them as given, the stock and the events.
        long rows;
        std::string row;
        double butterStock, soapStock;
        long stornos;
    } cases[] = {
        {"a sale of the whole stock", {}, EkrSim::Goods(1, "77", 10000), sim::Hex(soap), 1,
         "plu = '77' AND q = 10 AND summa = 12340 AND sFlag = '+'", 10, 0, 0},
        {"a sale", {}, EkrSim::Goods(1, "77", 1000), sim::Hex(soap), 1,
         "plu = '77' AND q = 1 AND summa = 1234 AND sFlag = '+'", 10, 9, 0},
        {"a storno", {EkrSim::Goods(1, "4820000000012", 2000)}, EkrSim::Goods(2, "4820000000012", 1000),
         sim::Hex(butter), 2, "q = -1 AND summa = -12.5 AND sFlag = '+'", 9, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("UPDATE plu SET q = 10"));
        for (const auto& m : c.before) ASSERT_TRUE(Send(m));
        const auto asLeft = [&] {
            return History("1 = 1") == c.rows && (c.row.empty() || History(c.row) == 1) &&
                   Stock("4820000000012") == c.butterStock && Stock("77") == c.soapStock && Events(1) == c.stornos;
        };
        ASSERT_TRUE(AcrossAStop(c.message, asLeft));
        EXPECT_EQ(sim::Hex(Reply()), c.answer);
        EXPECT_TRUE(asLeft()) << History("1 = 1") << " rows, stock " << Stock("4820000000012") << " and "
                              << Stock("77") << ", events " << Events(1);
    }
}

// A register slowed down after the start reads the server's polls at once and asks for its answer
// at the first: the polls after it were said before the server had the ask, and are no reply to
// it. The answer comes as it was, once, and the message is not carried out again.
TEST_P(EkrRestart, AnAskReadLateWithThePollsAfterItIsAnsweredOnce) {
    Start(2, true);
    const size_t n = sent++;
    reg->HoldAfterAck();
    reg->Queue(EkrSim::Goods(1, "77", 1000));
    ASSERT_TRUE(reg->WaitHeld());
    ASSERT_TRUE(WaitFor([&] { return History("plu = '77'") == 1; }, 10s, 5ms));
    RestartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg->HoldReading(true);
    reg->AskAnswer();
    // Two polls wait on the line.
    const bool polls = WaitFor([&] { return pty->UnreadByMaster() >= 8; }, 10s, 5ms);
    reg->HoldReading(false);
    ASSERT_TRUE(polls);
    ASSERT_TRUE(reg->WaitDone(n));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("SOAP", 123400, 0, 0, 0)));
    EXPECT_DOUBLE_EQ(Stock("77"), 9) << "the sale carried out again";
    EXPECT_EQ(History("plu = '77'"), 1);
}

// The register's first message after the start has the data of its last one before the stop: it is
// the register's next message, carried out (the register says a frame again only when it never had
// our acknowledgement, and the old server acknowledges a frame before it carries it out).
TEST_P(EkrRestart, AMessageAfterAStartIsNewThoughItLooksLikeTheLastOne) {
    Start(2, true);
    const struct {
        const char* name;
        std::vector<std::string> before;
        std::string message;
        // What the two messages leave: rows as given, the stock and the events.
        std::string rows;
        long count;
        double butterStock, soapStock;
        long stornos, voids;
    } cases[] = {
        {"the same goods scanned again", {}, EkrSim::Goods(1, "77", 1000), "plu = '77' AND q = 1", 2, 10, 8, 0, 0},
        {"the same storno again", {EkrSim::Goods(1, "4820000000012", 3000)}, EkrSim::Goods(2, "4820000000012", 1000),
         "q = -1 AND summa = -12.5", 2, 9, 10, 2, 0},
        {"a receipt discount of the same amount again", {EkrSim::Goods(1, "77", 1000)}, EkrSim::Discount(300, false),
         "operationType = 2 AND summa = -3", 2, 10, 9, 0, 0},
        {"a cancel after a cancel", {EkrSim::Goods(1, "4820000000012", 1000), EkrSim::Goods(1, "77", 1000)},
         EkrSim::Cancel(), "plu = '4820000000012'", 1, 9, 10, 2, 0},
        {"an annulment after an annulment", {EkrSim::Goods(1, "77", 2000)}, EkrSim::Annul(), "1 = 1", 0, 10, 10, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Exec("DELETE FROM history"));
        ASSERT_TRUE(db->Exec("DELETE FROM events"));
        ASSERT_TRUE(db->Exec("UPDATE plu SET q = 10"));
        for (const auto& m : c.before) ASSERT_TRUE(Send(m));
        ASSERT_TRUE(Send(c.message));
        RestartServer();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Send(c.message));
        EXPECT_EQ(History(c.rows), c.count);
        EXPECT_DOUBLE_EQ(Stock("4820000000012"), c.butterStock);
        EXPECT_DOUBLE_EQ(Stock("77"), c.soapStock);
        EXPECT_EQ(Events(1), c.stornos);
        EXPECT_EQ(Events(2), c.voids);
        // The receipt ends before the next case.
        ASSERT_TRUE(Send(EkrSim::Annul()));
    }
}

// The register takes our acknowledgement of a goods request and goes busy; the server stops and
// starts again, and the register asks for its answer just as the started server's first silence
// would end in a poll ("ekr.silence" held until the ask waits on the line). A poll crossing the ask
// would reach the register as "nothing current", and it would say the request again, a second
// sale after the start. It is answered from the newest rows: one sale, its stock taken once, its
// receipt closed without event 3.
TEST_P(EkrRestart, AnAskAtTheStartedServersFirstSilenceIsAnsweredAndStoredOnce) {
    Start(2, true);
    ASSERT_TRUE(pty->WatchSlave());
    const std::string held = ::testing::TempDir() + Format("ekr_silence_%d", int(::getpid()));
    ::unlink(held.c_str());
    reg->HoldAfterAck();
    reg->Queue(EkrSim::Goods(1, "77", 1000));
    const size_t goods = sent++;
    ASSERT_TRUE(reg->WaitHeld());
    ASSERT_TRUE(WaitFor([&] { return History("plu = '77' AND sFlag = '+'") == 1; }, 10s, 5ms));
    RestartServer([&] { ArmFaultPoint("ekr.silence=hold:" + held); });
    ASSERT_FALSE(HasFatalFailure());
    const bool silent = WaitFor([&] { return ::access(held.c_str(), F_OK) == 0; }, 10s, 2ms);
    if (silent) {
        reg->AskNow();
        EXPECT_TRUE(WaitFor([&] { return pty->UnreadBySlave() > 0; }, 10s, 1ms)) << "the ask on the line";
    }
    ArmFaultPoint("");
    ::unlink(held.c_str());
    ASSERT_TRUE(silent) << "the first silence";
    ASSERT_TRUE(reg->WaitDone(goods));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("SOAP", 123400, 0, 0, 0)));
    EXPECT_DOUBLE_EQ(Stock("77"), 9) << "the stock taken twice";
    ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 0, 123400, 5, 1, false)));
    EXPECT_EQ(History("ticketNumber = '5'"), 2) << "the sale stored twice";
    EXPECT_EQ(Events(3), 0);
}

// The 2102, never polled, asks for the answer at once.
TEST_P(EkrRestart, A2102GoodsRequestCarriedOutBeforeAStopIsAnsweredAndStoredOnce) {
    Start(62, false);
    const auto asLeft = [&] {
        return History("1 = 1") == 1 && History("plu = '77' AND summa = 1230 AND sFlag = '+'") == 1 && Stock("77") == 9;
    };
    ASSERT_TRUE(AcrossAStop(EkrSim::Goods(1, "77", 1000), asLeft));
    EXPECT_EQ(sim::Hex(Reply()), sim::Hex(GoodsAnswer("SOAP", 123400, 0, 0, 1)));
    EXPECT_TRUE(asLeft()) << History("1 = 1") << " rows, stock " << Stock("77");
}

SQL_BACKENDS(EkrRestart);

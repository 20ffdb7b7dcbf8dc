// The Mercury VM8101 and VM8105 registers end to end: the server polls, answers the register's
// goods and name requests from the database and stores its sale records and receipt closes as
// they come.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/mercury112/mercury112_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Mercury112Sim;

namespace {

constexpr int kEqId = 10;
constexpr uint32_t kNumber = 1234567;

std::string Be32(uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string GoodsAnswer(const std::string& code, uint32_t price, uint8_t department) {
    std::string a(1, '\x02');
    a += code;
    a.resize(14, '\0');
    a += Be32(price);
    a.push_back(char(0xFF));
    a.append(5, '\0');
    a.push_back(char(department));
    return a;
}

}  // namespace

class Mercury112Test : public RegisterTest<Mercury112Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"mercury112.event", 30}, {"mercury112.pause", 5}});
        ASSERT_TRUE(OpenPort("COM4"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '4600', 'Сыр российский', 250, 3, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '2000000000015', 'Bread', 1.5, 1, 10, 0, 0, 0, 0)"));
    }
    void Start(int eqType = 10, uint32_t number = kNumber) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = eqType;
        row.mode = 1;
        row.portNumber = "COM4";
        row.factoryNumber = Format("%u", number);
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Mercury112Sim>(*pty, number);
        StartWith(row);
    }
    // Sends one message and waits for its answer.
    bool Send(const Mercury112Sim::Message& m) {
        const size_t before = sent++;
        reg->Queue(m);
        return reg->WaitReply(before);
    }
    size_t sent = 0;
};

TEST_P(Mercury112Test, GoodsAndNameRequestsAreAnsweredFromTheDatabase) {
    Start();
    struct Case {
        const char* what;
        Mercury112Sim::Message request;
        std::string answer;
    } cases[] = {
        {"a numeric code", Mercury112Sim::Goods('d', 4600), GoodsAnswer("4600", 25000, 3)},
        {"its name in the register's capitals", Mercury112Sim::Goods('e', 0),
         "\x03" + Cp1251ToCp866("СЫР РОССИЙСКИЙ") + std::string(10, '\0')},
        {"a code as text", Mercury112Sim::GoodsText('d', "2000000000015"), GoodsAnswer("2000000000015", 150, 1)},
        {"an unknown code", Mercury112Sim::Goods('d', 777), GoodsAnswer("", 0, 0)},
        {"'h' gets zeros", Mercury112Sim::Goods('h', 0), std::string{4, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const size_t n = sent;
        ASSERT_TRUE(Send(c.request)) << c.what << LogText();
        EXPECT_EQ(sim::Hex(reg->ReplyTo(n)), sim::Hex(c.answer)) << c.what;
    }
}

// The answer's price is 32 bits: a wider one is not wrapped, the goods are not found.
TEST_P(Mercury112Test, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Mercury VM8101", "price");
    AddFixedFieldGoods(*db, f);
    Start();
    CheckFixedField(
        f,
        [&](const std::string& code) {
            const size_t n = sent;
            if (!Send(Mercury112Sim::Goods('d', uint32_t(std::stoul(code))))) return std::string("no answer");
            const std::string a = reg->ReplyTo(n);
            return a == GoodsAnswer("", 0, 0) ? std::string("not found") : sim::Hex(a.substr(14, 4));
        },
        "FF FF FF FF", "not found", [&] { return LogText(); });
}

TEST_P(Mercury112Test, SaleRecordsAndTheCloseBecomeHistory) {
    Start();
    // A look-up, then its sale of 2 kg: q and summa from the goods' price.
    ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600)));
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0xA0, 3, 14, 5, true, 50000, 2000)));
    EXPECT_EQ(History("plu = '4600' AND q = 2 AND summa = 500 AND sFlag = '+' AND factoryNumber = '1234567'"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '4600'"), 8);
    // A sale without goods takes its own amount.
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0x00, 5, 14, 6, false, 1234, 1000)));
    EXPECT_EQ(History("department = 5 AND summa = 12.34 AND sFlag = '+'"), 1);
    EXPECT_EQ(History("sFlag = '*'"), 1);
    // Cancel of the last item: its row goes, the one before is the last again.
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0x10, 0, 14, 7, false, 0, 0)));
    EXPECT_EQ(History("department = 5"), 0);
    EXPECT_EQ(History("plu = '4600' AND sFlag = '+'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1 AND factoryNumber = '1234567'"), 1);
    // A return line and the close: the total is negative, so the receipt is a return.
    ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600)));
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0x90, 3, 14, 8, true, 0, 3000)));
    ASSERT_TRUE(Send(Mercury112Sim::Close(1, 42)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '42' AND documentType = 1 AND paymentType = 2"), 2);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '4600'"), 11);
}

TEST_P(Mercury112Test, AReceiptStartClosesRowsLeftOpenAndCashMovesAreStored) {
    Start();
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0x00, 1, 9, 0, false, 500, 1000)));
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0xA0, 1, 9, 5, false, 700, 1000)));
    EXPECT_EQ(History("summa = 5 AND sFlag IS NULL"), 1);
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0xD0, 0, 9, 6, false, 10000, 0)));
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0xE0, 0, 9, 7, false, 2500, 0)));
    EXPECT_EQ(History("operationType = 5 AND documentType = 2 AND summa = 100 AND q = 0"), 1);
    EXPECT_EQ(History("operationType = 5 AND documentType = 2 AND summa = -25"), 1);
}

TEST_P(Mercury112Test, FaultyFramesAreDroppedAndTheRegisterRepeats) {
    // The frame in pieces is joined while the line's silence between them stays under the event
    // wait: a loaded machine stretches the simulator's 10 ms gap past the suite's 30 ms.
    AnswerTimeouts({{"mercury112.event", 30}});
    Start();
    struct Case {
        const char* what;
        std::function<void()> fault;
        int repeats;   // of the message until it is answered
    } cases[] = {
        {"a wrong check", [&] { reg->CorruptNextFrame(); }, 1},
        {"another register's number", [&] { reg->ForeignNextFrame(); }, 1},
        {"a frame in pieces", [&] { reg->SplitNextFrame(3, 10ms); }, 0},
    };
    for (const Case& c : cases) {
        const int repeats = reg->Repeats();
        c.fault();
        const size_t n = sent;
        ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600))) << c.what;
        EXPECT_EQ(sim::Hex(reg->ReplyTo(n)), sim::Hex(GoodsAnswer("4600", 25000, 3))) << c.what;
        EXPECT_EQ(reg->Repeats(), repeats + c.repeats) << c.what;
    }
}

// A register slow to answer a poll (the server polls again meanwhile) and then slow to read: the
// polls that crossed its message are read long after it went, yet the server wrote them before it
// had the message, so the register repeats nothing and the sale is stored once.
TEST_P(Mercury112Test, PollsThatCrossedAMessageAreNoReasonToRepeatItHoweverLateTheyAreRead) {
    Start();
    reg->SlowAroundNextFrame(100ms, 600ms);
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0x00, 5, 14, 6, false, 1234, 1000)));
    // Whatever the server sent after its answer has been read too.
    const int polls = reg->Polls();
    ASSERT_TRUE(WaitFor([&] { return reg->Polls() > polls + 2; }, 5s));
    EXPECT_EQ(reg->Repeats(), 0);
    EXPECT_EQ(History("department = 5 AND summa = 12.34 AND sFlag = '+'"), 1);
}

TEST_P(Mercury112Test, ASilentRegisterIsPolledUntilItIsBack) {
    Start();
    reg->SetSilent(true);
    // Two polls went unanswered (a poll is 8 bytes).
    ASSERT_TRUE(WaitFor([&] { return reg->Unheard() >= 16; }, 5s));
    reg->SetSilent(false);
    const int polls = reg->Polls();
    ASSERT_TRUE(WaitFor([&] { return reg->Polls() > polls + 2; }, 5s));
    EXPECT_TRUE(Send(Mercury112Sim::Goods('d', 4600)));
}

// The row's factoryNumber is the register number every frame carries, four bytes: the widest
// reaches the register whole; one beyond would take the frames of the register it wraps to
// (4294967297 is register 1's), so the row makes no device and the log says why.
TEST_P(Mercury112Test, TheRegisterNumberFillsItsFourBytesOrTheRowMakesNoDevice) {
    Start(10, UINT32_MAX);
    ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600))) << LogText();
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), sim::Hex(GoodsAnswer("4600", 25000, 3)));
    for (const char* beyond : {"4294967296", "4294967297", "-1", "1e3"}) {
        EXPECT_FALSE(RemadeWith(kEqId, "factoryNumber", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kEqId, "Заводской номер", beyond)) << beyond;
    }
}

TEST_P(Mercury112Test, TheVM8105DiffersOnlyInItsName) {
    Start(35);
    EXPECT_EQ(Command("GET_INFO:10"), "OK:\t0\tКСА \"Меркурий ВМ8105\"");
    ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600)));
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), sim::Hex(GoodsAnswer("4600", 25000, 3)));
    for (const char* command : {"SEND_PLU:10", "GET_HISTORY:10", "PRINT_TICKET:10\t1\t0\t0\t0\t0\t0"})
        EXPECT_EQ(Command(command), "ERROR:Команда не поддерживается данным устройством") << command;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Mercury112Test, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class Mercury112Backends : public Mercury112Test {};
TEST_P(Mercury112Backends, AReceiptIsStoredAsItHappens) {
    Start();
    ASSERT_TRUE(Send(Mercury112Sim::Goods('d', 4600)));
    ASSERT_TRUE(Send(Mercury112Sim::Sale(0xA0, 3, 14, 5, true, 25000, 1000)));
    ASSERT_TRUE(Send(Mercury112Sim::Close(0, 7)));
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '7' AND plu = '4600' AND summa = 250 AND documentType = 0"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '4600'"), 9);
}
SQL_BACKENDS(Mercury112Backends);

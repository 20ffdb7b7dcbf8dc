// The BST-003 family end to end: the register's requests answered and written at once, a card
// payment carried out on the linked terminal by the device's worker, SEND_PLU and GET_HISTORY
// off-line, GET_INFO, and frames the link must not take.
#include <gtest/gtest.h>

#include <memory>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/registers/bst003/bst003.h"
#include "server/transport/serial.h"
#include "tests/sim/bst003/bst003_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Bst003Sim;

namespace {

constexpr int kEqId = 29;
constexpr int kTerminalId = 90;
constexpr unsigned kTerminalNumber = 7;
constexpr uint8_t kAddress = 3;
constexpr uint8_t kServer = 9;
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 29";

std::string Le(uint64_t v, size_t width) {
    std::string s;
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

std::string Reply(uint8_t code, uint8_t result) { return std::string{char(code), char(result)}; }
// A card payment under way: card flag 1 (sent as 2), nothing paid yet.
const std::string kPaying = Reply(136, 0) + "\x02" + Le(0, 5);

}  // namespace

class Bst003 : public RegisterTest<Bst003Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{kBst003EventTimeout, 200}, {"lanecom.answer_margin", 500}});
        AnswerTimeouts({{kBst003AnswerTimeout, 500}, {kBst003LineTimeout, 700}});
        ASSERT_TRUE(OpenPort("COM5"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '1234', 'Молоко', 12.5, 2, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Хлеб', 30, 1, 20, 0, 0, 0, 0)"));
    }
    void TearDown() override {
        RegisterTest::TearDown();
        terminal.reset();
    }
    // server: the password byte of the frames, the row's compsw.
    void Start(int mode, int eqType = 29, bool withTerminal = false, uint8_t server = kServer) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = eqType;
        row.mode = mode;
        row.netNumber = kAddress;
        row.compsw = std::to_string(server);
        row.portNumber = "COM5";
        if (withTerminal) {
            terminal = std::make_unique<sim::LanecomSim>(kTerminalNumber, true);
            WatchViolations(terminal->ViolationRecord());
            FamilyRow t;
            t.eqId = kTerminalId;
            t.eqType = 32;
            t.mode = kModePaymentTerminal;
            t.interface = 1;
            t.netNumber = int(kTerminalNumber);
            t.compsw = "0";
            SetLoopbackPeer(t, terminal->Port());
            AddEquipment(t);
            row.paymTermId = kTerminalId;
        }
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Bst003Sim>(*pty, kAddress, server);
        StartWith(row);
    }
    void StartOnline(bool withTerminal = false) {
        Start(1, 29, withTerminal);
        if (HasFatalFailure()) return;
        // On its silences the server asks for the register's information until it has it.
        ASSERT_TRUE(WaitFor([&] { return reg->Identifications() >= 1; }, 5s));
        // ... and has taken its answer: the number is the register's.
        ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:29").rfind("OK:12345678\t1", 0) == 0; }, 10s, 20ms));
    }

    // The register asks again until the card payment has ended; the answer that ends it.
    std::string PaymentResult() {
        std::string last;
        EXPECT_TRUE(WaitFor([&] {
            last = reg->Request(Bst003Sim::Card136(1250, 2));
            return last != kPaying;
        }, 10s, 50ms));
        return last;
    }

    std::unique_ptr<sim::LanecomSim> terminal;
};

TEST(Bst003Line, CheckTableAndErrorTexts) {
    // The table's entries 1 and 128 show through the check of a byte followed by two zeros.
    EXPECT_EQ(CBst003::Check(std::string("\x01\x00\x00", 3)), 0x1021);
    EXPECT_EQ(CBst003::Check(std::string("\x80\x00\x00", 3)), 0x9188);
    EXPECT_STREQ(CBst003::GetErrorText(206), "Не найден (товар или скидка)");
    EXPECT_STREQ(CBst003::GetErrorText(255), "Тайм-аут");
    EXPECT_STREQ(CBst003::GetErrorText(32), "Неизвестная ошибка");
}

TEST_P(Bst003, GoodsAreAnsweredAndWrittenOnceEvenWhenTheRegisterRepeats) {
    StartOnline();
    EXPECT_EQ(Command("GET_INFO:29"), "OK:12345678\t1\tКСА \"БСТ-003-Ф\"");
    std::string goods = Format("%-40.40s", "Молоко") + Le(1250, 5) + "\x02";
    goods.resize(50, '\0');
    const std::string found = Reply(129, 0) + goods;
    EXPECT_EQ(sim::Hex(reg->Request(Bst003Sim::Goods129(2000, 1234, 4))), sim::Hex(found));
    EXPECT_EQ(sim::Hex(reg->Request(Bst003Sim::Goods129(2000, 1234, 4), true)), sim::Hex(found));
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 2 AND summa = 25 AND operator = 4 AND sFlag = '+'"
                                   " AND factoryNumber = '12345678'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 8"), 1);
    EXPECT_EQ(reg->Request(Bst003Sim::Goods129(1000, 999, 4)), Reply(129, 206));
    EXPECT_EQ(db->Count(kHistory), 1);
}

// compsw is the password byte every frame carries: 255 reaches the register whole; 256 would be
// the password 0 and 300 that of 44, so such a row makes no device and the log says why.
TEST_P(Bst003, TheRowsPasswordFillsItsByteOrTheRowMakesNoDevice) {
    Start(0, 29, false, 255);
    EXPECT_EQ(Command("GET_INFO:29"), "OK:12345678\t1\tКСА \"БСТ-003-Ф\"");
    for (const char* beyond : {"256", "300", "-1"}) {
        EXPECT_FALSE(RemadeWith(kEqId, "compsw", Format("'%s'", beyond))) << beyond;
        EXPECT_TRUE(RefusalLogged(kEqId, "Сетевой номер хоста", beyond)) << beyond;
    }
}

// The goods answer's price is 40 bits: a wider one is not wrapped, the goods are not found.
TEST_P(Bst003, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("BST-003", "price");
    AddFixedFieldGoods(*db, f);
    StartOnline();
    CheckFixedField(
        f,
        [&](const std::string& code) {
            const std::string a = reg->Request(Bst003Sim::Goods129(1000, std::stoull(code), 4));
            if (a == Reply(129, 206)) return std::string("not found");
            return a.size() < 47 ? sim::Hex(a) : sim::Hex(a.substr(42, 5));   // after the result and the name
        },
        "FF FF FF FF FF", "not found", [&] { return LogText(); });
    EXPECT_EQ(db->Count(kHistory + " AND plu = '9002'"), 0) << "the refused goods were sold";
}

TEST_P(Bst003, AReceiptWithFreeSaleDiscountAndOverpaymentIsClosedWithChange) {
    StartOnline();
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(1000, 5678, 2)).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::FreeSale128(2000, 500, 3, 2)), Reply(128, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Discount131(-300, 2)), Reply(131, 0));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 2 AND summa = -3 AND sFlag = '+'"), 1);
    // 30 + 10 - 3 = 37 paid with 50 in cash.
    EXPECT_EQ(reg->Request(Bst003Sim::Payment135(0, 5000, 2)), Reply(135, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Close144(2, 41)), Reply(144, 0) + std::string(20, '\0'));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND summa = -13"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '41'"), 5);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 29"), 0);
    // Paid less than the lines: event 3. Then an annulled receipt gives its stock back.
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(1000, 5678, 2)).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Payment135(0, 1000, 2)), Reply(135, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Close144(2, 42)), Reply(144, 0) + std::string(20, '\0'));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 29 AND eventType = 3 AND ticketNumber = '42'"), 1);
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(3000, 5678, 2)).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 15"), 1);
    EXPECT_EQ(reg->Request(Bst003Sim::Annul145(2)), Reply(145, 0));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 18"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 29 AND eventType = 2"), 1);
    // Cash in and out.
    EXPECT_EQ(reg->Request(Bst003Sim::Cash(80, 10000, 5, 1)), Reply(80, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Cash(81, 2500, 6, 1)), Reply(81, 0));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND documentType = 2 AND summa = 100 AND ticketNumber = '5'"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND summa = -25"), 1);
}

TEST_P(Bst003, ACardPaymentRunsOnTheLinkedTerminalWhileTheRegisterAsks) {
    StartOnline(true);
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(1000, 1234, 2)).substr(0, 2), Reply(129, 0));
    // The first request starts the payment: card flag 1 (sent as 2), nothing paid yet.
    EXPECT_EQ(reg->Request(Bst003Sim::Card136(1250, 2)), kPaying);
    EXPECT_EQ(PaymentResult(), Reply(136, 0) + "\x02" + Le(1250, 5));
    EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"12.50"});
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = 90 AND operationType = 4 AND summa = 12.5"), 1);
    EXPECT_EQ(reg->Request(Bst003Sim::Close144(2, 43)), Reply(144, 0) + std::string(20, '\0'));
    // A declined card answers 254 when the register asks after the worker ended.
    terminal->SetReply(sim::LanecomSim::Reply::Decline, 5, "Отказ");
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(1000, 1234, 2)).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Card136(1250, 2)), kPaying);
    std::string last;
    ASSERT_TRUE(WaitFor([&] {
        last = reg->Request(Bst003Sim::Card136(1250, 2));
        return last.size() < 3 || last[1] != 0;
    }, 10s, 50ms));
    EXPECT_EQ(last, Reply(136, 254));
}

// A device that is ending (its row saved again) starts no card payment: the register is told the
// terminal is busy and pays on the device made next.
TEST_P(Bst003, ACardPaymentAskedOfADeviceThatIsEndingIsAnsweredBusy) {
    StartOnline(true);
    const bool ending = BeginEnding(kEqId);
    EXPECT_TRUE(ending) << "the device did not begin to end";
    if (ending) {
        EXPECT_EQ(reg->Request(Bst003Sim::Card136(1250, 2)), Reply(136, 255));
    }
    EXPECT_EQ(FinishEnding(), "OK:");
    EXPECT_TRUE(terminal->Requests().empty());
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:29").rfind("OK:12345678\t1", 0) == 0; }, 10s, 20ms));
    EXPECT_EQ(reg->Request(Bst003Sim::Card136(1250, 2)), kPaying);
    EXPECT_EQ(PaymentResult(), Reply(136, 0) + "\x02" + Le(1250, 5));
    EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"12.50"});
}

TEST_P(Bst003, FramesTheLinkMustNotTakeGetNoReply) {
    StartOnline();
    const std::string goods = Bst003Sim::Goods129(1000, 1234, 2);
    std::string badCheck = reg->Frame(goods, 0, 200, 200);
    badCheck[badCheck.size() - 1] = char(badCheck.back() ^ 0x11);
    reg->SendRaw(badCheck);
    reg->SendRaw(reg->Frame(goods, 0, 201, 201, true));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(db->Count(kHistory), 0);
    // A frame sent a byte at a time, its escape pairs cut between chunks, is put together (the
    // quantity holds 0x7E, the operator is 0x7D).
    EXPECT_EQ(reg->Request(Bst003Sim::Goods129(0x7E, 1234, 0x7D), false, 5s, 1).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(db->Count(kHistory + " AND operator = 125 AND q = 0.126"), 1);
}

TEST_P(Bst003, SendPluWritesPriceNameAndResetsTheCounter) {
    Start(0);
    ASSERT_TRUE(db->Exec("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (29, 3, '1234', 1)"));
    EXPECT_EQ(Command("SEND_PLU:29"), "OK:");
    const auto goods = reg->Goods();
    ASSERT_EQ(goods.count(3), 1u);
    EXPECT_EQ(goods.at(3).price, 1250u);
    EXPECT_EQ(goods.at(3).name, Format("%-40.40s", "Молоко"));
    const auto commands = reg->Commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(sim::Hex(commands[3]), sim::Hex(std::string("\x1D\x02\x00\x00\x00\x00\x00", 7)));
    // A refusal is the command's error.
    reg->FailNext(30, 53);
    EXPECT_EQ(Command("SEND_PLU:29"), "ERROR:Неверный номер секции");
}

// The goods record's price is 32 bits: a wider one is not loaded wrapped; the load stops there and
// the goods keep their mark.
TEST_P(Bst003, ALoadRefusesAPriceWiderThanItsField) {
    const FixedField& f = FixedFieldOf("BST-003 load", "price");
    AddFixedFieldGoods(*db, f);
    Start(0);
    int npp = 10;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            ++npp;
            EXPECT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (29, %d, '%s', 1)", npp,
                                        code.c_str())));
            const std::string reply = Command("SEND_PLU:29\t1");
            if (reply != "OK:")
                return reply + (db->Count(Format("SELECT COUNT(*) FROM offlineplu WHERE npp = %d AND flag = 1", npp)) == 1
                                    ? ""
                                    : " (the mark went)");
            const auto goods = reg->Goods();
            return goods.count(uint16_t(npp)) ? std::to_string(goods.at(uint16_t(npp)).price) : std::string("not loaded");
        },
        "4294967295", "ERROR:Цена товара 9002 не помещается в поле устройства.", [&] { return LogText(); });
    EXPECT_EQ(reg->Goods().count(12), 0u) << "the refused price reached the register";
}

TEST_P(Bst003, GetHistoryWritesOneRowPerGoodsSoldUnderTheShiftNumber) {
    Start(0);
    ASSERT_TRUE(db->Exec("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (29, 1, '1234', NULL)"));
    ASSERT_TRUE(db->Exec("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (29, 2, '5678', 1)"));
    reg->SetIdentity("87654321", 12);
    reg->SetSold(0, 3000);
    EXPECT_EQ(Command("GET_HISTORY:29"), "OK:") << LogText();
    // Reading the counters loads no goods: their marks stay.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 29 AND flag = 1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 3 AND summa = 37.5 AND ticketNumber = 'Z12'"
                                   " AND factoryNumber = '87654321'"), 1);
    EXPECT_EQ(db->Count(kHistory), 1);
    // Only the silence is waited out short.
    ShortenTimeouts({{kBst003AnswerTimeout, 500}, {kBst003LineTimeout, 700}});
    reg->SetSilent(true);
    EXPECT_EQ(Command("GET_HISTORY:29"), "ERROR:Тайм-аут");
    EXPECT_EQ(Command("GET_INFO:29"), "OK:\t0\tКСА \"БСТ-003-Ф\"");
}

TEST_P(Bst003, Bst004IsTheSameRegisterUnderItsOwnName) {
    Start(0, 47);
    EXPECT_EQ(Command("GET_INFO:29"), "OK:12345678\t1\tКСА \"БСТ-004-Ф\"");
}

TEST_P(Bst003, Mtt201IsTheSameRegisterUnderItsOwnName) {
    Start(0, 37);
    EXPECT_EQ(Command("GET_INFO:29"), "OK:12345678\t1\tКСА \"МТТ-201Ф\"");
}

// The register answers, then its line goes away (the port's thread ends, the name leads to no
// file). A GET_INFO that meets the watchdog holding the device to reopen the port answers from
// what the device knows: its number, but not that it answers, which its last exchange said.
TEST_P(Bst003, AGoneRegisterIsNotSaidToAnswerWhileTheWatchdogHoldsItsDevice) {
    Start(0);
    ASSERT_EQ(Command("GET_INFO:29"), "OK:12345678\t1\tКСА \"БСТ-003-Ф\"");
    std::shared_ptr<ICashReg> device = table->Lookup(kEqId);
    ASSERT_TRUE(device && device->GetSerial());
    CSerial& port = *device->GetSerial();
    TempDir nowhere;
    MapSerialPort("COM5", nowhere / "gone");
    reg.reset();
    pty->HangUp();
    ASSERT_TRUE(WaitFor([&] { return port.threadEnded.load(); }, 10s, 5ms));
    EXPECT_EQ(InfoWhileTheWatchdogHolds(kEqId), "OK:12345678\t0\tКСА \"БСТ-003-Ф\"");
    EXPECT_EQ(Command("GET_INFO:29"), "OK:\t0\tКСА \"БСТ-003-Ф\"");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Bst003, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

using Bst003Backends = Bst003;

TEST_P(Bst003Backends, AReceiptIsWrittenAndClosed) {
    StartOnline();
    ASSERT_EQ(reg->Request(Bst003Sim::Goods129(2000, 1234, 3)).substr(0, 2), Reply(129, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Payment135(0, 2500, 3)), Reply(135, 0));
    EXPECT_EQ(reg->Request(Bst003Sim::Close144(3, 50)), Reply(144, 0) + std::string(20, '\0'));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '50' AND operator = 3"), 2);
}

SQL_BACKENDS(Bst003Backends);

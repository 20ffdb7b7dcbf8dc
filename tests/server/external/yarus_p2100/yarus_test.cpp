// The Yarus P2100 terminal inside the server's equipment table, driven by SERVICE "RavlT:" lines
// and by payments as a register asks for them, against the terminal simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <ctime>
#include <thread>
#include <sys/socket.h>

#include "common/format.h"
#include "platform/unique_fd.h"
#include "server/device/cash_reg.h"
#include "server/devkit/payment_terminal.h"
#include "server/external/yarus_p2100/yarus_p2100.h"
#include "tests/server/external/ravlt_cases.h"
#include "tests/sim/posprinter/pos_sim.h"
#include "tests/sim/yarus_p2100/yarus_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using Answer = sim::YarusSim::Answer;

namespace {

constexpr int kTerminalId = 69;
constexpr int kRegisterId = 11;

Answer Status(uint8_t status, std::string data = "") {
    Answer a;
    a.status = status;
    a.data = std::move(data);
    return a;
}

Answer Silent() {
    Answer a;
    a.kind = Answer::Silence;
    return a;
}


class YarusTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        AnswerTimeouts({{"yarus.answer", 150}});
        ShortenTimeouts({{"yarus.repeat_pause", 20}});
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
        terminal = sim::YarusSim::OnOwnAddress(true);
        ASSERT_TRUE(terminal->Valid());
        WatchViolations(terminal->ViolationRecord());
    }

    void TearDown() override {
        FamilyTest::TearDown();
        terminal.reset();
    }

    // registerPort: when given, a register (AMS-100F) on that port names this terminal.
    void Start(int printerWidth = 0, const std::string& registerPort = "") {
        serverPort = ListenablePort();
        ASSERT_NE(serverPort, 0);
        terminal->SetServerPort(serverPort);
        FamilyRow row;
        row.eqId = kTerminalId;
        row.eqType = 69;
        row.mode = kModePaymentTerminal;
        row.interface = 5;
        row.netNumber = printerWidth;
        const auto [b, c, d] = terminal->AddressBytes();
        SetLoopbackPeer(row, serverPort, b, c, d);
        AddEquipment(row);
        if (!registerPort.empty()) {
            FamilyRow reg;
            reg.eqId = kRegisterId;
            reg.eqType = 11;
            reg.portNumber = registerPort;
            reg.paymTermId = kTerminalId;
            AddEquipment(reg);
        }
        FamilyTest::StartServer();
        if (HasFatalFailure()) return;
        device = table->Lookup(kTerminalId);
        ASSERT_TRUE(device);
    }

    std::string Service(const std::string& args) { return Command(Format("SERVICE:%d;%s", kTerminalId, args.c_str())); }

    long HistoryRows() { return db->Count("SELECT COUNT(*) FROM history"); }

    int serverPort = 0;
    std::unique_ptr<sim::YarusSim> terminal;
    std::shared_ptr<ICashReg> device;
};

class YarusBackends : public YarusTest {};

TEST_P(YarusBackends, ASaleThroughTheServiceLineAnswersTheTerminalsCodeAndWritesNoHistory) {
    Start();
    EXPECT_EQ(Service("RavlT:0\t12.50\t"), "OK:" + sim::YarusSim::kApprovalData);
    auto d = terminal->Datagrams();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].bytes.size(), 19u);
    EXPECT_EQ(d[0].operation, 0);
    EXPECT_EQ(d[0].amount, 1250);
    EXPECT_EQ(d[0].currency, 933);
    EXPECT_NEAR(double(d[0].un), double(time(nullptr)), 5);
    EXPECT_EQ(HistoryRows(), 0);
}

TEST_P(YarusTest, EachOperationGoesOutWithItsOperationByte) {
    Start();
    struct Case {
        int operation;
        double amount;
        int byte;
        int32_t amountSent;
        bool dataBack;
    } cases[] = {
        {devkit::kPaySale, 10.005, 0, 1001, true},   // halves away from zero
        {devkit::kPayCloseDay, 5, 240, 0, true},
        {devkit::kPayCancel, 3, 4, 300, true},
        {devkit::kPayCancelByCode, 3, 4, 300, true},
        {devkit::kPayService, 7, 241, 0, false},
        {devkit::kPayRefund, 10, 1, 1000, true},
    };
    for (const Case& c : cases) {
        std::string text = "0000";
        int result = -1, copies = -1;
        ASSERT_TRUE(device->Payment(c.operation, c.amount, text, 21, &result, &copies, nullptr)) << c.operation;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(copies, 0);
        EXPECT_EQ(text, c.dataBack ? sim::YarusSim::kApprovalData : "") << c.operation;
        const sim::YarusDatagram d = terminal->Datagrams().back();
        EXPECT_EQ(d.operation, c.byte) << c.operation;
        EXPECT_EQ(d.amount, c.amountSent) << c.operation;
    }
    // Operations beyond refund, and the service index above 3, never reach the terminal.
    std::string text;
    EXPECT_FALSE(device->Payment(6, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Ошибка передачи команды");
    EXPECT_EQ(Service("RavlT:4\t1.00"), "ERROR:Ошибка передачи команды");
    EXPECT_EQ(Service("RavlT:-1\t1.00"), "ERROR:Ошибка передачи команды");
    EXPECT_EQ(terminal->Datagrams().size(), std::size(cases));
    // A text of fewer than 12 bytes gets no code.
    text = "x";
    ASSERT_TRUE(device->Payment(0, 1, text, 11, nullptr, nullptr, nullptr));
    EXPECT_EQ(text, "");
}

TEST_P(YarusTest, TheServiceLineMapsItsIndexesAndIgnoresOtherSubCommands) {
    Start();
    EXPECT_EQ(Service("RavlT:"), "OK:" + sim::YarusSim::kApprovalData);
    EXPECT_EQ(Service("RavlT:1\t2.5\t123"), "OK:" + sim::YarusSim::kApprovalData);
    EXPECT_EQ(Service("RavlT:2"), "OK:" + sim::YarusSim::kApprovalData);
    EXPECT_EQ(Service("RavlT:3"), "OK:");
    EXPECT_EQ(Service("X_REPORT:"), "OK:");
    auto d = terminal->Datagrams();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].operation, 0);
    EXPECT_EQ(d[0].amount, 0);
    EXPECT_EQ(d[1].operation, 4);
    EXPECT_EQ(d[1].amount, 250);
    EXPECT_EQ(d[2].operation, 240);
    EXPECT_EQ(d[3].operation, 241);
}

TEST_P(YarusTest, ServiceNumbersAreReadStrictlyAndFitTheirFields) {
    Start();
    // The amount field is signed 32 bits.
    const std::vector<RavlTCase> cases = RavlTCases({
        {"RavlT:0\t21474836.47", NumberOutcome::Sent, 2147483647},
        {"RavlT:0\t21474836.48", NumberOutcome::WrongValue},
        {"RavlT:0\t-21474836.49", NumberOutcome::WrongValue},
        {"RavlT:0\t99999999999999999999", NumberOutcome::WrongValue},
        {"RavlT:1\t21474836.48\t5", NumberOutcome::WrongValue},
    });
    CheckRavlTCases(
        cases, kWrongDataReply, [&](const std::string& args) { return Service(args); },
        [&] { return terminal->Datagrams().size(); },
        [&](const RavlTCase& c) {
            EXPECT_EQ(terminal->Datagrams().back().operation, 0) << c.args;
            EXPECT_EQ(terminal->Datagrams().back().amount, c.units) << c.args;
        });
}

TEST_P(YarusTest, AskAgainAnswersAreRepeatedWithShortDatagrams) {
    Start();
    terminal->Script({Status(1), Status(1), Status(2, "CODE")});
    EXPECT_EQ(Service("RavlT:0\t1"), "OK:CODE");
    auto d = terminal->Datagrams();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].bytes.size(), 19u);
    EXPECT_EQ(d[1].bytes.size(), 12u);
    EXPECT_EQ(d[2].bytes.size(), 12u);
    EXPECT_EQ(d[2].sequence, d[0].sequence + 2);
    ASSERT_EQ(terminal->Done().size(), 1u);
}

TEST_P(YarusTest, FailedAnswersGiveTheirTexts) {
    Start();
    Answer otherUn = Status(2);
    otherUn.otherUn = true;
    Answer shortAnswer;
    shortAnswer.kind = Answer::Raw;
    shortAnswer.raw = std::string("\x02\x01\x02", 3);
    struct Case {
        Answer answer;
        const char* error;
    } cases[] = {
        {Status(0), "Операция не выполнена"},
        {Status(3), "Оборудование занято"},
        {Status(7), "Неизвестный код ответа"},
        {otherUn, "Несовпадение UN запроса и ответа"},
        {shortAnswer, "Неверная длина ответа"},
        {Status(2, std::string(140, 'x')), "Недостаточный размер буфера ответа"},
    };
    for (const Case& c : cases) {
        terminal->Script({c.answer});
        EXPECT_EQ(Service("RavlT:0\t1"), std::string("ERROR:") + c.error);
    }
    EXPECT_EQ(terminal->Datagrams().size(), std::size(cases));
}

TEST_P(YarusTest, ASilentTerminalIsAskedSixTimes) {
    // The silences are waited out short.
    ShortenTimeouts({{"yarus.answer", 150}});
    Start();
    terminal->Script(std::vector<Answer>(6, Silent()));
    EXPECT_EQ(Service("RavlT:0\t1"), "ERROR:Оборудование не отвечает");
    auto d = terminal->Datagrams();
    ASSERT_EQ(d.size(), 6u);
    for (const auto& one : d) EXPECT_EQ(one.bytes.size(), 19u);
    EXPECT_TRUE(terminal->Done().empty());
}

// The terminal knows a request by its number: two requests of one second must not share it, or
// the second could be answered as the first.
TEST_P(YarusTest, EveryRequestHasANumberOfItsOwnEvenWithinOneSecond) {
    Start();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(Service("RavlT:0\t1.00"), "OK:" + sim::YarusSim::kApprovalData);
        ASSERT_EQ(Service("RavlT:0\t2.00"), "OK:" + sim::YarusSim::kApprovalData);
        if (std::time(nullptr) == before) break;   // both numbers were taken in one second
    }
    const auto d = terminal->Datagrams();
    ASSERT_GE(d.size(), 2u);
    for (size_t i = 1; i < d.size(); ++i) EXPECT_GT(d[i].un, d[i - 1].un) << i;
    EXPECT_NEAR(double(d.back().un), double(std::time(nullptr)), 5);
}

TEST_P(YarusTest, ALateAnswerIsNotTakenForTheNextOne) {
    // The late answer comes after a short wait.
    ShortenTimeouts({{"yarus.answer", 150}});
    Start();
    // The refusal of the first datagram comes after the wait; the resends queued meanwhile are
    // answered in turn, and only the answer to the last one sent counts.
    Answer late = Status(0);
    late.delayMs = 400;
    terminal->Script({late});
    EXPECT_EQ(Service("RavlT:0\t1"), "OK:" + sim::YarusSim::kApprovalData);
    EXPECT_GT(terminal->Datagrams().size(), 2u);
}

TEST_P(YarusTest, ASlipDuringAPaymentGoesToTheCaller) {
    Start(24);
    const std::string dashes(32, '-');
    Answer approved = Status(2, "AUTH");
    approved.slip = "1" + dashes + "\r\n" + "Сумма" + std::string(22, ' ') + "12.50\r\n";
    terminal->Script({approved});
    std::string text, slip = "keep:";
    int copies = 0;
    ASSERT_TRUE(device->Payment(0, 12.5, text, 21, nullptr, &copies, &slip));
    EXPECT_EQ(copies, 1);
    // The word at the left and the amount at the right of 24 columns.
    EXPECT_EQ(slip, "keep: \r \r \r \r \r" + dashes.substr(0, 24) + "\r" + "Сумма" + std::string(14, ' ') + "12.50\r");
}

TEST_P(YarusTest, SlipsOutsideAPaymentGoToTheLinkedRegisterOrAreLogged) {
    Start();
    // No register names this terminal.
    ASSERT_TRUE(terminal->SendSlip("1Итог\r\n"));
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Оборудование для  терминала 69 неизвестно.") != std::string::npos; },
                        5s, 10ms));
    // Kinds '0' and '6' are acknowledged and nothing more.
    const size_t before = LogText().size();
    EXPECT_TRUE(terminal->SendSlip("6status"));
    EXPECT_TRUE(terminal->SendSlip("0status"));
    EXPECT_EQ(LogText().size(), before);
}

TEST_P(YarusTest, ASlipForARegisterThatIsSwitchedOffIsLogged) {
    Start(0, "ОТКЛ.");
    ASSERT_TRUE(terminal->SendSlip("1Итог\r\n"));
    EXPECT_TRUE(WaitFor(
        [&] { return LogText().find("Оборудование 11 для терминала 69 не работает.") != std::string::npos; }, 5s,
        10ms));
}

// The slip holds the register it is printed on as a command does: a receipt asked for meanwhile
// waits for none of its lines and never mixes with them on the paper.
TEST_P(YarusTest, ASlipOnTheRegisterNeverMixesWithAReceiptAskedForMeanwhile) {
    constexpr int kPrinterId = 28;
    constexpr int kSlipLines = 2000;
    auto pty = OpenSerialPty("COM6");
    ASSERT_TRUE(pty);
    auto printer = std::make_unique<sim::PosSim>(*pty);
    WatchViolations(printer->ViolationRecord());
    FamilyRow reg;
    reg.eqId = kPrinterId;
    reg.eqType = 28;
    reg.mode = kModeReceiptPrinter;
    reg.portNumber = "COM6";
    reg.paymTermId = kTerminalId;
    AddEquipment(reg);
    Start();
    const auto addReceipt = [&] {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa,"
                                    " department) VALUES (%d, 1, 1, '', 'Хлеб', 30, 1, 30, 1)", kPrinterId)));
    };
    const std::string print = Format("PRINT_TICKET:%d\t\t0", kPrinterId);
    addReceipt();
    ASSERT_EQ(Command(print), "OK:0\t\t");   // the paper starts with a bill of its own
    addReceipt();
    std::string slip = "1";
    for (int i = 1; i <= kSlipLines; ++i) slip += Format("СЛИП %04d\r\n", i);
    const auto printed = [&](int line) {
        for (const sim::PosBill& bill : printer->Bills())
            for (const std::string& l : bill.lines)
                if (l == Format("<СЛИП %04d", line)) return true;
        return false;
    };
    ASSERT_TRUE(terminal->SendSlip(slip));
    // The receipt is asked for while the slip is on its way to the paper.
    ASSERT_TRUE(WaitFor([&] { return printed(10); }, 10s, 1ms));
    const std::string reply = Command(print);
    EXPECT_TRUE(reply == "OK:0\t\t" || reply == Format("ERROR:Оборудование %d занято другим процессом.", kPrinterId))
        << reply;
    ASSERT_TRUE(WaitFor([&] { return printed(kSlipLines); }, 10s, 10ms));
    std::this_thread::sleep_for(50ms);   // what else would follow has arrived
    // The slip's lines stand together, in order, inside one bill.
    int next = 1;
    bool ended = false;
    for (const sim::PosBill& bill : printer->Bills()) {
        for (const std::string& line : bill.lines) {
            const bool slipLine = line.rfind("<СЛИП ", 0) == 0;
            if (slipLine) {
                ASSERT_FALSE(ended) << "the slip went on after other lines";
                EXPECT_EQ(line, Format("<СЛИП %04d", next)) << "the slip's lines out of order";
                ++next;
            } else if (next > 1) {
                ended = true;
            }
        }
        if (next > 1 && next <= kSlipLines) FAIL() << "a new bill began inside the slip, at line " << next;
    }
    EXPECT_EQ(next, kSlipLines + 1);
}

TEST_P(YarusTest, OnlyTheTerminalMayConnectAndASlipIsBounded) {
    Start();
    // Another loopback address gets no acknowledgement.
    EXPECT_FALSE(terminal->SendSlip("1Итог\r\n", "127.0.0.1"));
    // A message without an end is dropped with its connection once it grows past the bound.
    sim::ByteLink link = sim::TcpConnect(serverPort, "127.0.0.1", 0, terminal->Address().c_str());
    ASSERT_TRUE(link.Valid());
    link.Write(std::string(kYarusMaxMessage + 10, 'x'));
    EXPECT_TRUE(link.WaitClosed(5000ms));
    EXPECT_EQ(LogText().find("терминала"), std::string::npos);
}

TEST(YarusSlipLayout, NarrowPrintersGetTheSlipReLaid) {
    const std::string dashes(32, '-');
    const std::string head = " \r \r \r \r \r";
    // Printer widths outside 18 to 31 keep the lines, cut to the slip's width.
    EXPECT_EQ(LayoutSlip(dashes + "\r\n" + std::string(40, 'a') + "\r\n", 40),
              head + dashes + "\r" + std::string(32, 'a') + "\r");
    // A blank-led short title is centred; a long one wraps word by word.
    EXPECT_EQ(LayoutSlip(dashes + "\r\n  ЧЕК  \r\n", 20), head + dashes.substr(0, 20) + "\r" + "        ЧЕК         \r");
    EXPECT_EQ(LayoutSlip(dashes + "\r\n  ОПЛАТА КАРТОЙ ПО ТЕРМИНАЛУ  \r\n", 20),
              head + dashes.substr(0, 20) + "\r" + "  ОПЛАТА КАРТОЙ ПО  \r" + "     ТЕРМИНАЛУ      \r");
    // Three words spread over a full line.
    EXPECT_EQ(LayoutSlip(dashes + "\r\nA" + std::string(10, ' ') + "BB" + std::string(16, ' ') + "CCC\r\n", 20),
              head + dashes.substr(0, 20) + "\r" + "A       BB       CCC\r");
    // A slip without separator lines keeps its lines.
    EXPECT_EQ(LayoutSlip("abc\r\n", 40), head + "abc\r");
}

}  // namespace

SQL_BACKENDS(YarusBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, YarusTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

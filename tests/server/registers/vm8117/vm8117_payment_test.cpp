// The payment dialogue of the VM 8117/8119 register: card payments through the payment terminal
// its row names (the Yarus P2100 simulator inside the same equipment table) and online payments
// through the payment service (its HTTPS simulator), with what the register is shown and paid.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>

#include "common/format.h"
#include "common/ini_file.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "server/device/cash_reg.h"
#include "server/registers/vm8117/s_vm8117.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/sim/oplati/oplati_sim.h"
#include "tests/sim/yarus_p2100/yarus_sim.h"
#include "tests/support/control/control_port.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kTerminalId = 69;


// The payment step of a receipt: a record of type 11 with payment type and amount (hundredths).
std::string PaymentStep(uint8_t paymentType, uint32_t amount, uint32_t receipt = 0) {
    return rec::Full(rec::Payment(paymentType, amount), 1, 3, 12, receipt);
}

}  // namespace

class Vm8117Payment : public Vm8117Test {
protected:
    // A terminal of mode 6 (or another mode) that the register's row names.
    void WithTerminal(int mode = kModePaymentTerminal) {
        terminal = sim::YarusSim::OnOwnAddress(true);
        ASSERT_TRUE(terminal->Valid());
        WatchViolations(terminal->ViolationRecord());
        const int port = ListenablePort();
        ASSERT_NE(port, 0);
        terminal->SetServerPort(port);
        FamilyRow row;
        row.eqId = kTerminalId;
        row.eqType = 69;
        row.mode = mode;
        row.interface = 5;
        const auto [b, c, d] = terminal->AddressBytes();
        SetLoopbackPeer(row, port, b, c, d);
        extraRows.push_back(row);
        AnswerTimeouts({{"yarus.answer", 300}});
        ShortenTimeouts({{"yarus.repeat_pause", 20}});
    }
    // The register asks what to do at this receipt step; the server's flags byte.
    uint8_t Step(const std::string& record) {
        const size_t n = reg->Replies().size();
        reg->Ask(3, record);
        if (!reg->WaitReplies(n + 1)) return 0xEE;
        const std::string reply = reg->Replies().back();
        return reply.size() >= 3 ? uint8_t(reply[2]) : 0xEF;
    }
    // The job has ended: its last message (03 08) reached the register and the device has let
    // the job go. The register may ask again at once, and the device refuses a step while its job
    // thread still winds down after that message.
    bool JobEnded(int eights = 1) {
        return WaitFor([&] {
            auto device = std::dynamic_pointer_cast<CSVM8117>(table->Lookup(kEqId));
            return reg->State().eights >= eights && device && !device->PaymentRunning();
        }, 5s, 10ms);
    }
    bool Shown(const std::string& left, const std::string& right) {
        for (const auto& p : reg->State().printed)
            if (p == left + "|" + right) return true;
        return false;
    }

    std::unique_ptr<sim::YarusSim> terminal;
};

TEST_P(Vm8117Payment, ACardPaymentGoesThroughTheTerminalAndPaysTheReceipt) {
    WithTerminal();
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    EXPECT_EQ(Step(PaymentStep(3, 2500)), 3) << "a job started";
    ASSERT_TRUE(JobEnded()) << Trace();
    const auto done = terminal->Done();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].operation, 0);
    EXPECT_EQ(done[0].amount, 2500);
    const auto st = reg->State();
    ASSERT_EQ(st.payments.size(), 1u);
    EXPECT_EQ(st.payments[0], std::make_pair(uint8_t(3), 2500u)) << "paid on the register by card";
    EXPECT_TRUE(Shown("     ПОЖАЛУЙСТА     ", "ВСТАВЬТЕ КРЕД. КАРТУ"));
    EXPECT_TRUE(Shown(" ОПЛАТА ПРОИЗВЕДЕНА ", "      СПАСИБО       "));
    // A cash payment is none of the server's business.
    EXPECT_EQ(Step(PaymentStep(0, 1000)), 0);
}

TEST_P(Vm8117Payment, OneJobAtATimeAndARefusalEndsTheDialogue) {
    WithTerminal();
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    sim::YarusSim::Answer slow;
    slow.status = 0;       // refused
    slow.delayMs = 150;
    terminal->Script({slow});
    EXPECT_EQ(Step(PaymentStep(3, 2500)), 3);
    EXPECT_EQ(Step(PaymentStep(3, 2500)), 2) << "a second job while the first runs is refused";
    ASSERT_TRUE(JobEnded()) << Trace();
    EXPECT_TRUE(reg->State().payments.empty()) << "a refused card pays nothing";
    bool refusal = false;
    for (const auto& p : reg->State().printed) refusal = refusal || p.rfind("ОТКАЗ. КОД", 0) == 0 || p.rfind("       ОШИБКА", 0) == 0;
    EXPECT_TRUE(refusal);
}

// The terminal holds its answer until the row's change has begun: the change waits for the job,
// which pays once (the server's wait for the terminal long enough that it never sends it again).
TEST_P(Vm8117Payment, ARegisterRebuiltDuringAPaymentEndsItsJobFirst) {
    WithTerminal();
    ShortenTimeouts({{"yarus.answer", 20000}});
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    terminal->Gate().Hold();
    EXPECT_EQ(Step(PaymentStep(3, 2500)), 3);
    EXPECT_TRUE(terminal->Gate().WaitHeld()) << "the terminal never got the operation";
    std::future<std::string> update;
    {
        PassedPoint turn("eqenum.turn");
        update = std::async(std::launch::async, [&] { return Command("EQ_UPDATE:7"); });
        EXPECT_TRUE(turn.Passed(1, 10s)) << "the row's change never began";
    }
    terminal->Gate().Release();
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_EQ(terminal->Done().size(), 1u);
    EXPECT_EQ(reg->State().payments.size(), 1u) << "the job cut before it paid the register";
    // The new device object serves the register.
    EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
}

TEST_P(Vm8117Payment, ATerminalRowOfAnotherModeIsNoTerminal) {
    WithTerminal(1);
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    EXPECT_EQ(Step(PaymentStep(3, 2500)), 3);
    ASSERT_TRUE(JobEnded());
    EXPECT_TRUE(Shown("      ВНИМАНИЕ      ", "ОШИБКА ОПРЕДЕЛЕН. БТ"));
    EXPECT_NE(LogText().find("Обработка интерактивности. Указанный ID - это не банковский терминал"), std::string::npos);
    EXPECT_TRUE(terminal->Done().empty());
}

// The terminal is held by a control client's sale: the register's card payment does not reach
// it, and the register is told that the terminal is busy, not that it is none.
TEST_P(Vm8117Payment, APaymentOnATerminalBusyWithAServiceIsRefusedAsBusy) {
    WithTerminal();
    // Each of the terminal's six tries waits long enough for the test to act while it holds.
    ShortenTimeouts({{"yarus.answer", 1000}});
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    terminal->Gate().Hold();
    auto service = std::async(std::launch::async, [&] { return Command(Format("SERVICE:%d;RavlT:0\t1.00", kTerminalId)); });
    const bool held = terminal->Gate().WaitHeld();
    EXPECT_TRUE(held) << "the service never reached the terminal";
    if (held) {
        EXPECT_EQ(Step(PaymentStep(3, 2500)), 3);
        EXPECT_TRUE(JobEnded()) << Trace();
    }
    terminal->Gate().Release();
    EXPECT_EQ(service.get(), "OK:" + sim::YarusSim::kApprovalData);
    bool busy = false;
    for (const auto& p : reg->State().printed) busy = busy || p.rfind("       ОШИБКА       |БТ занят", 0) == 0;
    EXPECT_TRUE(busy) << Trace();
    EXPECT_EQ(LogText().find("Указанный ID - это не банковский терминал"), std::string::npos);
    EXPECT_TRUE(reg->State().payments.empty()) << "a refused card pays nothing";
    ASSERT_EQ(terminal->Done().size(), 1u);
    EXPECT_EQ(terminal->Done()[0].amount, 100) << "the service's sale alone";
}

TEST_P(Vm8117Payment, TheRegistersBusyAnswerIsRetriedUntilItPays) {
    WithTerminal();
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    reg->Refuse(4, 0x04, 32, 3);
    EXPECT_EQ(Step(PaymentStep(3, 1500)), 3);
    ASSERT_TRUE(JobEnded());
    size_t tries = 0;
    for (const auto& c : reg->Commands()) tries += c.substr(0, 3) == std::string("\x04\x04\x03", 3);
    EXPECT_EQ(tries, 4u);
    EXPECT_EQ(reg->State().payments.size(), 1u);
}

TEST_P(Vm8117Payment, ACashOnlyRegisterRefusesASaleWithoutCode) {
    lockNal = 1;
    StartNetwork();
    WaitIdentity();
    EXPECT_EQ(Step(rec::Sale("", 1000, 1000, 1000)), 3);
    // The register is told the sale is refused: message 03 06 ends this job.
    ASSERT_TRUE(WaitFor([&] { return reg->Commands().back() == std::string("\x03\x06", 2); }, 5s)) << Trace();
    EXPECT_TRUE(Shown("       ОШИБКА       ", " ОПЕРАЦИЯ ЗАПРЕЩЕНА "));
    EXPECT_EQ(Step(rec::Sale("1234", 1250, 1000, 1250)), 0) << "goods with a code are the register's own";
}

TEST_P(Vm8117Payment, ACreditPaymentAboveTheClientsCreditIsStopped) {
    UseCredit(true);
    StartNetwork();
    WaitIdentity();
    std::string byCode("\x01", 1);
    byCode += std::string("777") + std::string(10, '\0');
    reg->Ask(2, byCode);
    ASSERT_TRUE(reg->WaitReplies(1));
    EXPECT_EQ(Step(PaymentStep(2, 6000)), 3);
    EXPECT_TRUE(WaitFor([&] { return Shown("   ОШИБКА КЛИЕНТА   ", "КРЕДИТ = 50.00      "); }, 3s)) << Trace();
    EXPECT_EQ(Step(PaymentStep(2, 4000)), 0) << "within the credit the register goes on by itself";
}

TEST_P(Vm8117Payment, TheKnownClientIsPrintedOnTheReceiptAsAComment) {
    StartNetwork();
    WaitIdentity();
    reg->Edit([](sim::Vm8117State& s) { s.firmware = 0x39; });
    ASSERT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    std::string comment(32, '\0');
    comment[0] = 13;
    EXPECT_EQ(Step(comment), 0) << "no client known yet";
    reg->Ask(2, std::string("\x01", 1) + "777" + std::string(10, '\0'));
    ASSERT_TRUE(reg->WaitReplies(2));
    EXPECT_EQ(Step(comment), 3);
    const std::string expected = std::string("\x04\x12\x00", 3) + "777" + std::string(13, '\0');
    ASSERT_TRUE(WaitFor([&] { return reg->Commands().back() == std::string("\x04\x06", 2); }, 3s)) << Trace();
    const auto commands = reg->Commands();
    EXPECT_EQ(commands[commands.size() - 2], expected);
}

// The client the register asked for belongs to its receipt, not to the device object: a device
// made again before the receipt's next step still prints it.
TEST_P(Vm8117Payment, TheKnownClientOutlivesARebuildOfTheDevice) {
    StartNetwork();
    WaitIdentity();
    reg->Edit([](sim::Vm8117State& s) { s.firmware = 0x39; });
    reg->Ask(2, std::string("\x01", 1) + "777" + std::string(10, '\0'));
    ASSERT_TRUE(reg->WaitReplies(1));
    EXPECT_EQ(Command("EQ_UPDATE:7"), "OK:");
    ASSERT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    std::string comment(32, '\0');
    comment[0] = 13;
    EXPECT_EQ(Step(comment), 3) << "the client was forgotten";
    const std::string expected = std::string("\x04\x12\x00", 3) + "777" + std::string(13, '\0');
    ASSERT_TRUE(WaitFor([&] { return !reg->Commands().empty() && reg->Commands().back() == std::string("\x04\x06", 2); },
                        3s)) << Trace();
    const auto commands = reg->Commands();
    EXPECT_EQ(commands[commands.size() - 2], expected);
}

// Numbers the cashier enters at the register pick the terminal's work.
TEST_P(Vm8117Payment, EnteredNumbersPickTheTerminalsOperation) {
    WithTerminal();
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    struct Case {
        uint32_t entered;
        size_t terminalOperations;   // done on the terminal by this number
        int32_t amount;
        size_t registerPayments;
        const char* left;
        const char* right;
    } cases[] = {
        {12341, 1, 1234, 0, " ОПЛАТА ПРОИЗВЕДЕНА ", "      СПАСИБО       "},   // a repeat of a payment
        {0, 1, 0, 0, " ОПЕРАЦИЯ ЗАВЕРШЕНА ", "      СПАСИБО       "},       // the terminal's own menu
        {5000, 0, 0, 0, "      ВНИМАНИЕ      ", "НЕТ ОПЕР. ДЛЯ ОТМЕНЫ"},      // receipt 5: unknown, no sum
        {300, 0, 0, 0, "       ОШИБКА       ", ""},                          // a report it does not make
    };
    int eights = 0;
    for (const auto& c : cases) {
        std::string entered = rec::Payment(0, 0);
        entered[0] = 15;
        std::string v;
        sim::AppendLe(v, c.entered, 4);
        entered.replace(18, 4, v);
        const size_t done = terminal->Done().size();
        const size_t paid = reg->State().payments.size();
        reg->Edit([](sim::Vm8117State& s) { s.printed.clear(); });
        EXPECT_EQ(Step(entered), 3) << c.entered;
        ASSERT_TRUE(JobEnded(++eights)) << c.entered << " " << Trace();
        const auto ops = terminal->Done();
        EXPECT_EQ(ops.size() - done, c.terminalOperations) << c.entered;
        if (c.terminalOperations && ops.size() > done) {
            EXPECT_EQ(ops.back().amount, c.amount) << c.entered;
        }
        EXPECT_EQ(reg->State().payments.size() - paid, c.registerPayments) << c.entered;
        bool shown = false;
        for (const auto& p : reg->State().printed) shown = shown || p.rfind(std::string(c.left) + "|" + c.right, 0) == 0;
        EXPECT_TRUE(shown) << c.entered;
    }
    EXPECT_NE(LogText().find("Обработка интерактивности. Возврат денег и сумма = 0"), std::string::npos);
}

// The register's Z report closes the terminal's day first, whether the terminal manages or not;
// the cashier's 200 closes only the terminal's day.
TEST_P(Vm8117Payment, EndOfDayOnTheTerminalAndTheRegister) {
    WithTerminal();
    StartNetwork("", 41, kTerminalId);
    WaitIdentity();
    reg->Edit([](sim::Vm8117State& s) { s.firmware = 0x20; });
    ASSERT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    std::string entered200 = rec::Payment(0, 0);
    entered200[0] = 15;
    entered200.replace(18, 4, std::string("\xC8\x00\x00\x00", 4));
    sim::YarusSim::Answer refused;
    refused.status = 0;
    struct Case {
        std::string record;
        bool terminalRefuses;
        int zReports;
        const char* left;
        const char* right;
    } cases[] = {
        {rec::Begin(3, 1, 3, 22, 0, 90), false, 1, "   СМЕНА  ЗАКРЫТА   ", ""},
        {rec::Begin(3, 1, 3, 22, 0, 91), true, 1, "   СМЕНА  ЗАКРЫТА   ", ""},
        {entered200, false, 0, " БИЗНЕС-ДЕНЬ ЗАКРЫТ ", ""},
    };
    int eights = 0;
    for (const auto& c : cases) {
        if (c.terminalRefuses) terminal->Script({refused});
        const int zBefore = reg->State().zReports;
        reg->Edit([](sim::Vm8117State& s) { s.printed.clear(); });
        EXPECT_EQ(Step(c.record), 3) << c.left;
        ASSERT_TRUE(JobEnded(++eights)) << Trace();
        EXPECT_EQ(reg->State().zReports - zBefore, c.zReports) << c.left << c.terminalRefuses;
        EXPECT_TRUE(Shown(c.left, std::string(20, ' ').replace(0, std::string(c.right).size(), c.right)))
            << c.left << c.terminalRefuses;
    }
    const auto done = terminal->Done();
    EXPECT_EQ(done.size(), 2u) << "two days closed on the terminal, one refused";
    for (const auto& d : done) EXPECT_NE(d.operation, 0) << "a close of day, not a sale";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Payment, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// Online payments: the register's own payment service object, made from the settings file.
class Vm8117Online : public Vm8117Payment {
protected:
    void SetUp() override {
        Vm8117Payment::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        SetTimeout("oplati.poll", 5);
        service.SetRegNum("REG-7");
        const std::string token = service.IssueToken();
        CIniFile ini;
        ini.Set(kSection, "URL", service.Host());
        ini.Set(kSection, "CAFile", service.CaFile());
        ini.Set("7", "RegNum", "REG-7");
        ini.Set("7", "Token", token);
        std::filesystem::create_directories(RavlenEtcDir());
        ASSERT_TRUE(ini.Save(RavlenEtcDir() + "/Oplati.ini"));
    }
    static constexpr const char* kSection = "Oplati";
    sim::OplatiSim service;
};

TEST_P(Vm8117Online, AnOnlinePaymentGoesThroughThePaymentService) {
    StartNetwork();
    WaitIdentity();
    EXPECT_EQ(Step(PaymentStep(4, 1250, 88)), 3);
    ASSERT_TRUE(JobEnded()) << Trace() << LogText();
    const auto payments = service.Payments();
    ASSERT_EQ(payments.size(), 1u) << LogText();
    const auto st = reg->State();
    ASSERT_EQ(st.payments.size(), 1u) << LogText();
    EXPECT_EQ(st.payments[0], std::make_pair(uint8_t(4), 1250u)) << "paid on the register as an online payment";
    EXPECT_TRUE(Shown("     ПОЖАЛУЙСТА     ", "      ЖДИТЕ...      "));
    EXPECT_TRUE(Shown("  КОД  АВТОРИЗАЦИИ  ", "        4821        "));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE eqId = -7 AND ticketNumber = '88'"), 1);

    // The receipt is annulled at the register: the service reverses its payment.
    std::string annul = rec::Full(rec::Begin(7, 1, 3, 12, 0), 1, 3, 12, 89);
    std::string numbers;
    sim::AppendLe(numbers, 88, 4);
    annul.replace(13, 4, numbers);
    std::string amount;
    sim::AppendLe(amount, 1250, 4);
    annul.replace(56, 4, amount);
    EXPECT_EQ(Step(annul), 3);
    ASSERT_TRUE(JobEnded(2)) << Trace() << LogText();
    EXPECT_EQ(service.Payments().size(), 2u) << "the payment and its reversal" << LogText();
    EXPECT_TRUE(Shown(" ОТМЕНА ПРОИЗВЕДЕНА ", "      СПАСИБО       ")) << LogText();
    const std::string annulled = std::string("\x04\x0A\x58\x00\x00\x00\x00\x00", 8);
    const auto commands = reg->Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), annulled), commands.end()) << "the register annuls 88 too";
    // Entering 900 without a department asks for the number.
    std::string entered = rec::Payment(0, 0);
    entered[0] = 15;
    entered.replace(18, 4, std::string("\x84\x03\x00\x00", 4));
    const size_t n = reg->Replies().size();
    reg->Ask(3, entered);
    ASSERT_TRUE(reg->WaitReplies(n + 1));
    const std::string reply = reg->Replies().back();
    ASSERT_EQ(reply.size(), 19u);
    EXPECT_EQ(uint8_t(reply[2]), 4);
    EXPECT_EQ(sim::FieldText(reply, 3, 16), "ВВЕДИТЕ НОМЕР");
}

// The VM 8119 shows the buyer's code beside its own fixed text, in its own column width.
TEST_P(Vm8117Online, TheVm8119ShowsTheCodeWithItsOwnText) {
    StartNetwork("", 51);
    WaitIdentity();
    reg->SetWidths(24, 16);
    EXPECT_EQ(Step(PaymentStep(4, 1250, 88)), 3);
    ASSERT_TRUE(JobEnded()) << Trace() << LogText();
    ASSERT_EQ(service.Payments().size(), 1u) << LogText();
    EXPECT_TRUE(Shown("КОД  АВТОРИЗАЦИИ", "      4821      ")) << LogText();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Online, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

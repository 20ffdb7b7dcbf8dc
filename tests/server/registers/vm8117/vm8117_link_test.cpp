// The VM 8117/8119 link under faults: framed messages on a serial line with their check, NAK,
// ENQ and SYN rules; answers that come too late; datagrams from strangers on the network.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/transport/server_socket.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {
const char* const kDrawer = "SERVICE:7;GET_DRAWERSUMMA:1";
const char* const kTimeout = "ERROR:Тайм-аут";

size_t CountOf(const std::string& s, char c) { return size_t(std::count(s.begin(), s.end(), c)); }
}  // namespace

class Vm8117Link : public Vm8117Test {
protected:
    // A sale reported from another port of the register's address is neither acknowledged nor
    // stored; the register's own is.
    void StrangerIsIgnored() {
        sim::UdpPeer stranger(address.c_str(), 0);
        ASSERT_TRUE(stranger.Valid());
        std::string report("\x01\x01\x09\x00", 4);
        report += rec::Sale("1234", 1250, 1000, 1250, 2);
        ASSERT_TRUE(stranger.SendTo(report, regPort));
        EXPECT_EQ(stranger.Receive(300ms), "") << "no acknowledgement to a stranger";
        EXPECT_EQ(db->Count(Hist("1 = 1")), 0);
        reg->Report(9, rec::Sale("1234", 1250, 1000, 1250, 2));
        EXPECT_TRUE(WaitCount(Hist("plu = '1234'"), 1));
    }
    // Rows 7 and 8 on one port number, both registers known.
    void StartTwoRegisters() {
        secondRegister = true;
        StartNetwork();
        ASSERT_TRUE(reg2);
        reg2->Edit([](sim::Vm8117State& s) { s.factory = 22222222; });
        WaitIdentity();
        ASSERT_TRUE(reg2->WaitCommands(1));
    }
    // Each register's answers and reports reach its own row.
    void EachRegisterIsServed() {
        EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
        EXPECT_EQ(Command("GET_INFO:8"), "OK:22222222\t1\tКСА \"ВМ 8117\"");
        reg2->Report(1, rec::Sale("1234", 1250, 1000, 1250, 2));
        reg->Report(1, rec::Sale("5678", 3000, 1000, 3000, 1));
        EXPECT_TRUE(WaitFor([&] { return db->Count("SELECT COUNT(*) FROM history WHERE eqId = 8 AND plu = '1234'") == 1; }, 3s));
        EXPECT_TRUE(WaitCount(Hist("plu = '5678'"), 1));
    }
};

TEST_P(Vm8117Link, SerialRegisterAnswersAndBlockModeStaysOff) {
    AddOfflinePlu(1, "1234");
    StartSerial("0\t0\t1");
    WaitIdentity();
    EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    // Whole files go only over the network: on a serial line goods travel one a message.
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:") << Trace();
    EXPECT_EQ(reg->State().goods.count("1234"), 1u);
    EXPECT_EQ(reg->Commands().back().substr(0, 2), std::string("\x03\x0D", 2));
}

TEST_P(Vm8117Link, FaultsOfTheRegistersAnswers) {
    StartSerial();
    WaitIdentity();
    struct Case {
        sim::Fault fault;
        const char* reply;
        bool nak;   // the server asked for the frame again
    } cases[] = {
        {sim::Fault::BadCheck, "OK:150000", true},
        {sim::Fault::Split, "OK:150000", false},
        {sim::Fault::Silent, kTimeout, false},
    };
    for (const auto& c : cases) {
        const size_t naks = CountOf(reg->ControlBytes(), '\x15');
        reg->Inject(c.fault);
        EXPECT_EQ(Command(kDrawer), c.reply) << int(c.fault) << " " << Trace();
        EXPECT_EQ(CountOf(reg->ControlBytes(), '\x15') > naks, c.nak) << int(c.fault);
        reg->ClearFaults();
        EXPECT_EQ(Command(kDrawer), "OK:150000") << "after fault " << int(c.fault);
    }
}

TEST_P(Vm8117Link, AnAnswerAfterItsTimeOutIsNotTakenForTheNextCommand) {
    StartSerial();
    WaitIdentity();
    reg->SetLateDelay(500ms);
    reg->Inject(sim::Fault::Late, 1, 1);   // the status answer goes, the report's answer comes late
    EXPECT_EQ(Command("SERVICE:7;X_REPORT:1\t0"), kTimeout);
    reg->Edit([](sim::Vm8117State& s) { s.drawer = 777; });
    EXPECT_EQ(Command(kDrawer), "OK:777");
}

TEST_P(Vm8117Link, AnAnswerOfATypeTheServerDoesNotKnowEndsTheCommandAtOnce) {
    StartSerial();
    WaitIdentity();
    struct Case {
        const char* command;
        uint8_t cls, type, answerType;
        size_t sent;   // commands the register got, the one answered so included
    } cases[] = {
        {"SERVICE:7;REPEAT_TICKET:1", 4, 0x0C, 11, 2},   // the status 04 10, then 04 0C
        {"SERVICE:7;REPEAT_TICKET:1", 4, 0x0C, 14, 2},
        {"SERVICE:7;REPEAT_TICKET:1", 4, 0x10, 21, 1},
        {kDrawer, 3, 0x14, 4, 2},
        {kDrawer, 3, 0x14, 24, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.answerType));
        const size_t before = reg->CommandCount();
        reg->AnswerAs(c.cls, c.type, c.answerType);
        EXPECT_EQ(Command(c.command), "ERROR:Неизвестная команда") << Trace();
        // The answer ended the command: nothing was sent again.
        EXPECT_EQ(reg->CommandCount(), before + c.sent);
        EXPECT_EQ(Command(kDrawer), "OK:150000");
    }
}

TEST_P(Vm8117Link, ABusyRegisterKeepsTheCommandWaitingAndAnInterruptedOneGoesAgain) {
    StartSerial();
    WaitIdentity();
    // Three SYN bytes over three waiting periods: the answer in the fourth is taken.
    reg->BusyOnNext(3, 200ms);
    EXPECT_EQ(Command(kDrawer), "OK:150000");
    const size_t before = reg->CommandCount();
    reg->InterruptNext();
    EXPECT_EQ(Command("SERVICE:7;REPEAT_TICKET:1"), "OK:");
    const auto commands = reg->Commands();
    ASSERT_EQ(commands.size(), before + 3) << Trace();
    EXPECT_EQ(commands[before], std::string("\x04\x10", 2));
    EXPECT_EQ(commands[before + 1], std::string("\x04\x10", 2)) << "sent again after ENQ";
    EXPECT_EQ(commands[before + 2], std::string("\x04\x0C", 2));
}

TEST_P(Vm8117Link, ABrokenFrameFromTheRegisterIsRefusedAndNotTaken) {
    StartSerial();
    WaitIdentity();
    std::string report("\x01\x01\x05\x00", 4);
    report += rec::Sale("1234", 1250, 1000, 1250, 2);
    std::string broken = sim::Vm8117Frame(report);
    std::swap(broken[broken.size() - 3], broken[broken.size() - 2]);
    reg->SendRaw(broken);
    EXPECT_TRUE(WaitFor([&] { return CountOf(reg->ControlBytes(), '\x15') == 1; }, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(db->Count(Hist("1 = 1")), 0);
    reg->Report(5, rec::Sale("1234", 1250, 1000, 1250, 2));
    EXPECT_TRUE(WaitCount(Hist("plu = '1234'"), 1));
}

TEST_P(Vm8117Link, DatagramsFromAnotherPortOfTheRegistersAddressAreIgnored) {
    StartNetwork();
    WaitIdentity();
    StrangerIsIgnored();
}

TEST_P(Vm8117Link, ALostAcknowledgementCostsOneCommandNotTheLink) {
    StartNetwork();
    WaitIdentity();
    reg->SetAckReplies(false);
    reg->Ask(1, std::string(17, '\0'));
    ASSERT_TRUE(reg->WaitReplies(1));
    EXPECT_EQ(Command(kDrawer), "ERROR:Ошибка связи с оборудованием");
    reg->SetAckReplies(true);
    EXPECT_EQ(Command(kDrawer), "OK:150000");
}

TEST_P(Vm8117Link, TwoRegistersOnOnePortNumberAreEachServed) {
    ASSERT_NO_FATAL_FAILURE(StartTwoRegisters());
    EachRegisterIsServed();
}

// Their sockets opened anew (each may well take its old descriptor number) are tied to their
// registers again before they send: otherwise either socket could take the other's datagrams.
TEST_P(Vm8117Link, SocketsOpenedAnewAreTiedToTheirRegistersAgain) {
    ASSERT_NO_FATAL_FAILURE(StartTwoRegisters());
    for (int eqId : {7, 8}) ASSERT_TRUE(table->Lookup(eqId)->GetServerSocket()->Open()) << eqId;
    EachRegisterIsServed();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Link, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

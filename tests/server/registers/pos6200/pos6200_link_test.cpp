// The Fasy Pos6200 register whose line goes away and comes back: what GET_INFO says of it while
// the watchdog holds the device to reopen its port, and the register served once it greets again.
#include "tests/server/registers/pos6200/pos6200_fixture.h"

#include <atomic>
#include <future>
#include <memory>

#include "platform/serial_port.h"
#include "server/device/cash_reg.h"
#include "server/registers/pos6200/pos6200.h"
#include "server/transport/serial.h"
#include "tests/support/line_client.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kAnswers = "OK:12345678\t1\tКСА \"Fasy Pos6200\"";
// GET_INFO that finds the device held tells what it knows: the register's number, not answering.
const std::string kSilent = "OK:12345678\t0\tКСА \"Fasy Pos6200\"";

// The modem lines of the register's cable (a pty has none): DSR as the test sets it.
class CableLines : public ISerialLines {
public:
    void SetDtr(bool) override {}
    void SetRts(bool) override {}
    bool Read(unsigned& lines) override {
        lines = dsr ? kLineDsr : 0;
        return true;
    }
    std::atomic<bool> dsr{true};
};

}  // namespace

class Pos6200Link : public Pos6200Test {
protected:
    CSerial* Port() {
        CPos6200* link = Link();
        return link ? &link->port : nullptr;
    }
    CPos6200* Link() {
        for (const auto& device : table->Devices())
            if (device->eqId == kRegisterId) return dynamic_cast<CPos6200*>(device.get());
        return nullptr;
    }
};

// The register answers, then its line goes away (the port's thread ends, the name leads to no
// file). A GET_INFO that meets the watchdog holding the device to reopen the port must not say
// it answers (the greeting it had was of the line that went), neither while no file is there nor
// once the register is back behind the name and the port is opened on it, nor while a command
// holds the device on the reopened port before the register has greeted; only a GET_INFO that
// wakes it and gets its greeting does. Its goods request after that is answered.
TEST_P(Pos6200Link, AGoneRegisterIsNotSaidToAnswerWhileTheWatchdogReopensItsPort) {
    Start();
    ASSERT_EQ(Command("GET_INFO:1"), kAnswers);
    CSerial* port = Port();
    ASSERT_TRUE(port);
    TempDir nowhere;
    MapSerialPort("COM3", nowhere / "gone");
    reg.reset();
    pty->HangUp();
    ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms));
    EXPECT_EQ(InfoWhileTheWatchdogHolds(kRegisterId), kSilent);
    EXPECT_FALSE(port->open.load());
    EXPECT_EQ(Command("GET_INFO:1"), "OK:\t0\tКСА \"Fasy Pos6200\"");

    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
    reg = std::make_unique<sim::Pos6200Sim>(*pty, kIdentity, false);
    WatchViolations(reg->ViolationRecord());
    EXPECT_EQ(InfoWhileTheWatchdogHolds(kRegisterId), kSilent);
    ASSERT_TRUE(port->open.load());

    // Its port is open again, but it has not greeted since: a command that wakes it in vain holds
    // the device, and a GET_INFO meanwhile must not say it answers either.
    reg->SetSilent(true);
    {
        HeldPoint judged("pos6200.woken");
        LineClient other(this->port);
        auto service = std::async(std::launch::async, [&] { return other.Command("SERVICE:1;X_REPORT:1\t0"); });
        ASSERT_TRUE(judged.Reached(10s)) << LogText();
        EXPECT_EQ(Command("GET_INFO:1"), kSilent);
        judged.Release();
        EXPECT_NE(service.get(), "OK:");
    }
    reg->SetSilent(false);
    // A loaded machine may take its greeting past the shortened wait: GET_INFO asks again then.
    EXPECT_TRUE(WaitFor([&] { return Command("GET_INFO:1") == kAnswers; }, 10s)) << LogText();
    EXPECT_EQ(Ask("B01", "1234:1"), "1234:1250:2:Молоко 2,5%:0:0:0");
}

// The register's wake-up fails as it goes out (the cable's DSR is down under DSR/DTR handshake: the
// write runs out of time), which ends the wait for its greeting at once; a stray byte on the line
// (noise) is read before the wait is judged and counts as the line heard again. The register, which
// never greeted, must not be said to answer; once it greets, it is.
TEST_P(Pos6200Link, AWakeUpIsAnsweredOnlyByAGreeting) {
    Options options;
    options.flowControl = kFlowDsrDtr;
    Start(options);
    CPos6200* link = Link();
    ASSERT_TRUE(link);
    auto lines = std::make_shared<CableLines>();
    link->port.Close();
    link->port.SetLineControl(lines);
    ASSERT_TRUE(link->port.Open());
    ASSERT_EQ(Command("GET_INFO:1"), kAnswers);

    const int greetings = reg->Greetings();
    reg->SetSilent(true);
    lines->dsr = false;
    {
        HeldPoint judged("pos6200.woken");
        auto info = std::async(std::launch::async, [&] { return Command("GET_INFO:1"); });
        ASSERT_TRUE(judged.Reached(10s)) << LogText();
        EXPECT_TRUE(link->LinkDown());
        lines->dsr = true;
        ASSERT_TRUE(pty->Master().Write(std::string(1, '\0')));
        EXPECT_TRUE(WaitFor([&] { return !link->LinkDown(); }, 10s, 5ms));
        judged.Release();
        EXPECT_EQ(info.get(), "OK:\t0\tКСА \"Fasy Pos6200\"");
    }
    EXPECT_EQ(reg->Greetings(), greetings);
    reg->SetSilent(false);
    // A loaded machine may take its greeting past the shortened wait: GET_INFO asks again then.
    EXPECT_TRUE(WaitFor([&] { return Command("GET_INFO:1") == kAnswers; }, 10s)) << LogText();
    EXPECT_EQ(Ask("B01", "1234:1"), "1234:1250:2:Молоко 2,5%:0:0:0");
}

INSTANTIATE_TEST_SUITE_P(Backends, Pos6200Link, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

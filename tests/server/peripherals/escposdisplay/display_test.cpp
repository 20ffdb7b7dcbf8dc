// The customer display through SERVICE SEND_TODISPLAY: the client's text reaches the display as
// it was sent, and what the display does not take is reported.
#include <gtest/gtest.h>

#include "common/format.h"
#include "tests/sim/escposdisplay/display_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 53;

class DisplayTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pty = OpenSerialPty("COM5");
        ASSERT_TRUE(pty);
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 53;
        row.mode = 8;
        row.portNumber = "COM5";
        AddEquipment(row);
        display = std::make_unique<sim::DisplaySim>(*pty);
        WatchViolations(display->ViolationRecord());
        StartServer();
    }
    void TearDown() override {
        FamilyTest::TearDown();
        display.reset();
        pty.reset();
    }
    std::string Show(const std::string& text) { return Command(Format("SERVICE:%d;SEND_TODISPLAY:", kEqId) + text); }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::DisplaySim> display;
};

class DisplayBackends : public DisplayTest {};

TEST_P(DisplayBackends, TheClientsTextReachesTheDisplayAsItWasSent) {
    // The client drives the display with its own commands: they pass unchanged, as do 8-bit letters.
    const std::string text = "\x1B@Итого:\f  12.50\x01";
    EXPECT_EQ(Show(text), "OK:");
    ASSERT_TRUE(WaitFor([&] { return display->Received() == text; }, 5s));
    EXPECT_EQ(display->Screen(), "  12.50\x01");
}

TEST_P(DisplayTest, EmptyLongAndUnknownRequests) {
    EXPECT_EQ(Show(""), "OK:");
    EXPECT_EQ(Show(std::string(1500, 'a')), "OK:");
    ASSERT_TRUE(WaitFor([&] { return display->Received().size() >= 1023; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(display->Received(), std::string(1023, 'a'));
    EXPECT_EQ(Command(Format("SERVICE:%d;CLEAR:", kEqId)), "ERROR:Неизвестная ошибка");
}

TEST_P(DisplayTest, ADisplayThatWentAwayIsAnError) {
    pty->HangUp();
    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return (reply = Show("x")) != "OK:"; }, 5s, 50ms));
    // Either the write fails or the server has already taken the device out of work.
    EXPECT_TRUE(reply == "ERROR:Ошибка записи в порт" || reply == Format("ERROR:Оборудование %d не работает.", kEqId))
        << reply;
}

}  // namespace

SQL_BACKENDS(DisplayBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, DisplayTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

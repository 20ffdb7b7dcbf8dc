// A device let go past the bound of the change that ended it while its register's exchange was in
// hand on the port thread (a BST-001F line coming in a byte at a time): closing its port ends the
// exchange, so the device ends at once, and the process's stop does not wait for it.
#include <gtest/gtest.h>

#include <future>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/registers/register_finish/finish_fixture.h"
#include "tests/sim/bst001f/bst001f_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 13;
constexpr unsigned kNetNumber = 9;

TEST_P(FinishTest, ADeviceLetGoWithAnExchangeInHandEndsAndTheStopDoesNotWait) {
    ShortenTimeouts({{"bst001f.event", 500}, {"eqenum.finish", 300}});
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 12;
    row.mode = 1;
    row.netNumber = kNetNumber;
    row.portNumber = "COM65";
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    sim::Bst001Sim reg(*pty, kNetNumber);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const std::weak_ptr<ICashReg> device = Device(kEqId);
    ASSERT_FALSE(device.expired());

    // The register answers a poll with a goods request a byte at a time, closer together than the
    // link's silence: the exchange stays in hand for seconds.
    reg.SplitNextLine(1, 150ms);
    reg.Queue("123456;1;1;1234;0;1;");
    const int polls = reg.Polls();
    ASSERT_TRUE(WaitFor([&] { return reg.Polls() > polls; }, 10s, 2ms));
    RemoveRow(kEqId);
    std::future<std::string> update = UpdateWhileHeld(kEqId);
    EXPECT_EQ(update.get(), "OK:");
    EXPECT_NE(LogText().find(Format("[EqEnum] Оборудование %d: обмен не завершен, связь закрыта.", kEqId)),
              std::string::npos);
    // Guards against a hang only: the device ends with its port, not at the stop.
    EXPECT_TRUE(WaitFor([&] { return device.expired(); }, 10s, 5ms)) << "the device let go never ended";
    std::future<void> stopping = StopWhileHeld();
    std::future<void> stopped = std::async(std::launch::async, [&] { FinishStop(stopping); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the device";
}

}  // namespace

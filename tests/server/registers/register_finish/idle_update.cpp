// An EQ_UPDATE of one row beside a register whose rebuild waits for its exchange in hand: the
// other row's change is its own, and is answered while the register's still waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/format.h"
#include "tests/server/registers/register_finish/finish_fixture.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;

namespace {

constexpr int kIdleTerminal = 90;

TEST_P(FinishTest, AnEqUpdateOfAnIdleDeviceDoesNotWaitForAnotherRowsRebuild) {
    const auto& cases = FinishCases();
    ASSERT_FALSE(cases.empty());
    // Any register will do; the CEQL one holds its payment at the terminal.
    const auto ceql = std::find_if(cases.begin(), cases.end(), [](const FinishCase& c) { return c.name.rfind("CEQL", 0) == 0; });
    const FinishCase& held = ceql != cases.end() ? *ceql : cases.front();
    SCOPED_TRACE(held.name);
    registers.emplace_back(held.name, held.make());
    FinishRegister& reg = *registers.back().second;
    reg.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    // A held terminal keeps the payment for as long as the test needs, not its short time-out.
    ShortenTimeouts({{"trpos.answer_margin", 60000}});
    const auto idle = AddTrPosTerminal(*this, kIdleTerminal, 9);
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    reg.Link(*this);
    ASSERT_FALSE(HasFatalFailure());

    reg.Begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    std::future<std::string> waiting = UpdateWhileHeld(reg.EqId());
    auto other = std::async(std::launch::async, [&] { return Reply(Format("EQ_UPDATE:%d", kIdleTerminal)); });
    // A guard against a hang only: the register's exchange is held until the test lets it go.
    const bool answered = other.wait_for(20s) == std::future_status::ready;
    reg.Release(*this);
    ASSERT_TRUE(answered) << "the idle row's EQ_UPDATE waited for the other row's rebuild";
    EXPECT_EQ(other.get(), "OK:");
    EXPECT_TRUE(reg.Answered(*this));
    EXPECT_EQ(waiting.get(), "OK:");
    EXPECT_EQ(reg.Recorded(*this), 1);
    // The device made for the idle row pays.
    EXPECT_EQ(Reply(Format("SERVICE:%d;RavlT:0\t12.50", kIdleTerminal)).rfind("OK:", 0), 0u);
}

}  // namespace

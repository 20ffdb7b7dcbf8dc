// The register's side of the line as the server's end sees it, played here on the slave end of the
// pty so that each order happens every time. The server polls a line that stays quiet and gives the
// exchange up when its polls go unanswered: a register whose frame is late meets those polls and the
// end of the exchange after it, and the server confirms the frame once it reads it.
#include <gtest/gtest.h>

#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"

using namespace std::chrono_literals;
using sim::FavoritSim;

namespace {

constexpr char kDle = 0x10, kEtx = 0x03;
const std::string kEnq{kDle, 0x05}, kAck{kDle, 0x06}, kEot{kDle, 0x04};
const std::chrono::milliseconds kRead = sim::Scaled(5s);

// The register's next frame, whole: DLE STX to DLE ETX (a doubled DLE is data) and the check byte.
std::string Frame(sim::ByteLink& line) {
    std::string rx;
    const auto deadline = std::chrono::steady_clock::now() + kRead;
    while (std::chrono::steady_clock::now() < deadline) {
        rx += line.ReadSome(100ms);
        for (size_t i = 2; i + 2 < rx.size(); ++i) {
            if (rx[i] != kDle) continue;
            if (rx[i + 1] == kEtx) return rx;
            ++i;
        }
    }
    return "";
}

}  // namespace

TEST(FavoritCrossing, OnlyTheEndOfAnExchangeWhosePollsCrossedOurFrameMayFollowIt) {
    sim::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    sim::ByteLink server = pty.OpenSlave();
    ASSERT_TRUE(server.Valid());
    FavoritSim reg(pty, true);
    const std::string afterFrame = "favorit: control 4 after our frame";
    const struct {
        const char* name;
        std::string afterOurFrame;   // what the server says once it granted the line
        std::vector<std::string> violations;
    } cases[] = {
        {"its polls crossed the frame, then it gave up", kEnq + kEnq + kEnq + kEot, {}},
        {"it gave up with no poll", kEot, {afterFrame}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reg.Queue(FavoritSim::Journal(8, 1, 0, 1250, true));
        // The server's poll: the register asks for the line once the server's turn ends.
        ASSERT_TRUE(server.Write(kEnq));
        ASSERT_EQ(server.ReadExactly(2, kRead), kAck);
        ASSERT_TRUE(server.Write(kEot));
        ASSERT_EQ(server.ReadExactly(2, kRead), kEnq);
        ASSERT_TRUE(server.Write(kAck));
        ASSERT_FALSE(Frame(server).empty());
        // The frame read at last, and confirmed: the register ends its turn.
        ASSERT_TRUE(server.Write(c.afterOurFrame + kAck));
        EXPECT_EQ(server.ReadExactly(2, kRead), kEot);
        EXPECT_EQ(reg.ViolationsSeen(), c.violations);
        EXPECT_TRUE(reg.WaitFor([&] { return reg.Idle(); }, 5s));
    }
}

// The on-line register takes its next turn without waiting for the answer to its poll: a go-ahead
// answering that poll may reach it after its own message went. The server's side is played here
// on the slave end of the pty, so the crossing happens every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include "tests/sim/lota/lota_sim.h"

using namespace std::chrono_literals;
using sim::LotaSim;

namespace {

constexpr uint8_t kAddress = 3;
constexpr char kPoll = char(kAddress | 0xF0), kGoAhead = char(kAddress | 0xE0);

sim::ByteLink OpenServerEnd(const sim::PtyPair& pty) {
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return sim::ByteLink(fd);
}

// Reads what the register says until its own frame has come, the polls before it skipped.
bool FrameAfterPolls(sim::ByteLink& line, std::string& frame) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string rx;
    while (std::chrono::steady_clock::now() < deadline) {
        rx += line.ReadSome(100ms);
        const size_t start = rx.find_first_not_of(kPoll);
        if (start == std::string::npos) {
            rx.clear();
            continue;
        }
        const size_t length = uint8_t(rx[start]);
        if (rx.size() - start >= length) {
            frame = rx.substr(start, length);
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(LotaCrossing, OnlyAGoAheadAnsweringThePollBeforeAMessageMayCrossIt) {
    sim::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    sim::ByteLink server = OpenServerEnd(pty);
    ASSERT_TRUE(server.Valid());
    LotaSim reg(pty, kAddress, true);
    const std::string ack(1, '\0'), notFound = sim::LotaFrame(kAddress | 0xF0, 0x0F, std::string(1, '\x03'));
    const std::string openMessage = "line asked for while the register's message was open";
    // Its polls go unanswered; the last before its message is the one a go-ahead may answer.
    ASSERT_EQ(server.ReadExactly(2, 5s), std::string(2, kPoll));
    const std::string message = LotaSim::GoodsRequest('0', 1234, 1);
    reg.Queue(message);
    std::string frame;
    ASSERT_TRUE(FrameAfterPolls(server, frame));
    EXPECT_EQ(frame, sim::LotaFrame(0x0F, kAddress | 0xF0, message));
    // The answer to that poll, late: it crosses the message. A second one answers no poll.
    ASSERT_TRUE(server.Write(std::string(2, kGoAhead) + ack + notFound));
    ASSERT_TRUE(reg.WaitReply('0', 0, 5s));
    EXPECT_EQ(reg.ReplyTo('0'), std::string(1, '\x03'));
    EXPECT_EQ(reg.Crossed(), 1);
    EXPECT_EQ(reg.ViolationsSeen(), std::vector<std::string>{openMessage});

    // Once the message is acknowledged, a go-ahead can no longer answer the poll before it.
    ASSERT_EQ(server.ReadExactly(2, 5s), ack + kPoll);
    reg.Queue(message);
    ASSERT_TRUE(FrameAfterPolls(server, frame));
    ASSERT_TRUE(server.Write(ack + kGoAhead + notFound));
    ASSERT_TRUE(reg.WaitReply('0', 1, 5s));
    EXPECT_EQ(reg.ViolationsSeen(), (std::vector<std::string>{openMessage, openMessage}));

    // The server, still holding its request, answers the next poll and is let through.
    ASSERT_EQ(server.ReadExactly(2, 5s), ack + kPoll);
    ASSERT_TRUE(server.Write(std::string(1, kGoAhead)));
    ASSERT_EQ(server.ReadExactly(1, 5s), std::string(1, kGoAhead));
    EXPECT_EQ(reg.Granted(), 1);
    EXPECT_EQ(reg.Crossed(), 1);
    EXPECT_EQ(reg.ViolationsSeen().size(), 2u);
}

// The registers' side of the line as the server's end sees it, played here on the slave end of the
// pty so that each order happens every time. The on-line register takes its next turn without
// waiting for the answer to its poll: the server answers each poll it reads, so go-aheads answering
// its polls may reach it after its own message went. A register whose reading thread is scheduled late reads a request written in time
// as written in time.
#include <gtest/gtest.h>

#include "tests/sim/lota/lota_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"

#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using sim::LotaSim;

namespace {

constexpr uint8_t kAddress = 3;
constexpr char kPoll = char(kAddress | 0xF0), kGoAhead = char(kAddress | 0xE0);
// What the server's end waits for the register to say, bounded as every wait of a test.
const std::chrono::milliseconds kRead = sim::Scaled(5s);

// Reads what the register says until its own frame has come, the polls before it skipped (counted
// into `polls` when given).
bool FrameAfterPolls(sim::ByteLink& line, std::string& frame, size_t* polls = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + kRead;
    std::string rx;
    while (std::chrono::steady_clock::now() < deadline) {
        rx += line.ReadSome(100ms);
        const size_t start = rx.find_first_not_of(kPoll);
        if (start == std::string::npos) {
            if (polls) *polls += rx.size();
            rx.clear();
            continue;
        }
        if (polls && rx.size() - start >= uint8_t(rx[start])) *polls += start;
        const size_t length = uint8_t(rx[start]);
        if (rx.size() - start >= length) {
            frame = rx.substr(start, length);
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(LotaCrossing, OnlyGoAheadsAnsweringThePollsBeforeAMessageMayCrossIt) {
    sim::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    sim::ByteLink server = pty.OpenSlave();
    ASSERT_TRUE(server.Valid());
    LotaSim reg(pty, kAddress, true);
    const std::string ack(1, '\0'), notFound = sim::LotaFrame(kAddress | 0xF0, 0x0F, std::string(1, '\x03'));
    const std::string openMessage = "line asked for while the register's message was open";
    // Its polls go unanswered (the server slow to read them), and each may be answered by a
    // go-ahead that crosses the message.
    ASSERT_EQ(server.ReadExactly(2, kRead), std::string(2, kPoll));
    const std::string message = LotaSim::GoodsRequest('0', 1234, 1);
    reg.Queue(message);
    std::string frame;
    size_t polls = 2;
    ASSERT_TRUE(FrameAfterPolls(server, frame, &polls));
    EXPECT_EQ(frame, sim::LotaFrame(0x0F, kAddress | 0xF0, message));
    // The answers to those polls, late: they cross the message. One more answers no poll.
    ASSERT_TRUE(server.Write(std::string(polls + 1, kGoAhead) + ack + notFound));
    ASSERT_TRUE(reg.WaitReply('0', 0, 5s));
    EXPECT_EQ(reg.ReplyTo('0'), std::string(1, '\x03'));
    EXPECT_EQ(reg.Crossed(), int(polls));
    EXPECT_EQ(reg.ViolationsSeen(), std::vector<std::string>{openMessage});

    // Once the message is acknowledged, a go-ahead can no longer answer the poll before it.
    ASSERT_EQ(server.ReadExactly(2, kRead), ack + kPoll);
    reg.Queue(message);
    ASSERT_TRUE(FrameAfterPolls(server, frame));
    ASSERT_TRUE(server.Write(ack + kGoAhead + notFound));
    ASSERT_TRUE(reg.WaitReply('0', 1, 5s));
    EXPECT_EQ(reg.ViolationsSeen(), (std::vector<std::string>{openMessage, openMessage}));

    // The server, still holding its request, answers the next poll and is let through.
    ASSERT_EQ(server.ReadExactly(2, kRead), ack + kPoll);
    ASSERT_TRUE(server.Write(std::string(1, kGoAhead)));
    ASSERT_EQ(server.ReadExactly(1, kRead), std::string(1, kGoAhead));
    EXPECT_EQ(reg.Granted(), 1);
    EXPECT_EQ(reg.Crossed(), int(polls));
    EXPECT_EQ(reg.ViolationsSeen().size(), 2u);
}

// The line granted, the server's request comes at once, but the register's thread is held after a
// read that found nothing for longer than the register keeps a line granted and unused: the request
// is still the granted line's, answered, and no violation.
TEST(LotaLateRead, ARequestWrittenInTimeIsTakenHoweverLateItIsRead) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<sim::LotaLinkSim>(sim::PtyPair&)> make;
        uint8_t serverHeader;   // the server's frames begin with it after the length
        std::string request;
        std::function<std::string()> answer;   // what the register says after the request
        std::chrono::milliseconds held;   // past the register's time-out for a granted line
    } cases[] = {
        {"type 5",
         [](sim::PtyPair& p) {
             auto r = std::make_unique<LotaSim>(p, kAddress, false);
             r->SetIdentity("12345678", 42, 11, 3, 25);
             return r;
         },
         kAddress | 0xF0, "z",
         [] { return std::string(1, '\0') + sim::LotaFrame(0x0F, kAddress | 0xF0, std::string("\0\0\x2A\x11\x03\x25\0\0\0", 9)); },
         1700ms},
        {"type 8",
         [](sim::PtyPair& p) {
             auto r = std::make_unique<sim::LotaOnSim>(p, kAddress);
             r->SetConfig(3, 2);
             return r;
         },
         kAddress | 0xE0, "\x0F", [] { return sim::LotaFrame(0x0F, kAddress | 0xE0, std::string("\0\x03\x02", 3)); },
         400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::PtyPair pty;
        ASSERT_TRUE(pty.Valid());
        sim::ByteLink server = pty.OpenSlave();
        ASSERT_TRUE(server.Valid());
        auto reg = c.make(pty);
        reg->HoldQuietRead();
        ASSERT_TRUE(server.Write(std::string(1, kGoAhead)));
        ASSERT_EQ(server.ReadExactly(1, kRead), std::string(1, kGoAhead));
        ASSERT_TRUE(reg->WaitReadHeld());
        ASSERT_TRUE(server.Write(sim::LotaFrame(c.serverHeader, 0x0F, c.request)));
        std::this_thread::sleep_for(c.held);
        reg->ReleaseRead();
        const std::string answer = c.answer();
        EXPECT_EQ(sim::Hex(server.ReadExactly(answer.size(), kRead)), sim::Hex(answer));
        EXPECT_EQ(reg->Requests(), std::vector<std::string>{c.request});
        EXPECT_EQ(reg->ViolationsSeen(), std::vector<std::string>{});
    }
}

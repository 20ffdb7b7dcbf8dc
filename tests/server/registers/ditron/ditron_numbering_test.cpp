// The register's side of the line as the server's end sees it, played here on the slave end of the
// pty so that each order happens every time. The server acknowledges each frame it reads, in turn,
// and numbers its frames after the last it read: an acknowledgement is that of the register's oldest
// frame unacknowledged, and a server frame may carry the number of any frame not acknowledged yet.
#include <gtest/gtest.h>

#include "tests/sim/ditron/ditron_sim.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/test_scale.h"

using namespace std::chrono_literals;
using sim::DitronSim;

namespace {

constexpr char kDle = 0x10, kStx = 0x02, kEtx = 0x03, kAck = 0x06;
const std::chrono::milliseconds kRead = sim::Scaled(5s);

// A server frame numbered `number` with the data `data`.
std::string ServerFrame(uint8_t number, const std::string& data) {
    const std::string body = std::string{char(number), 0} + data;
    std::string f{kDle, kStx};
    uint8_t check = kEtx;
    for (char c : body) {
        f.push_back(c);
        if (c == kDle) f.push_back(c);
        check ^= uint8_t(c);
    }
    return f + std::string{kDle, kEtx, char(check)};
}

// What the register says, read in order: its acknowledgements and its frames.
class Said {
public:
    explicit Said(sim::ByteLink& line) : m_line(line) {}
    // The next byte, which must be an acknowledgement.
    bool Ack() {
        if (!Wait([&] { return !m_rx.empty(); })) return false;
        const char b = m_rx[0];
        m_rx.erase(0, 1);
        return b == kAck;
    }
    // The next frame, whole (its bytes as sent); empty when none comes in time.
    std::string Frame() {
        size_t end = 0;
        if (!Wait([&] { return (end = FrameEnd()) > 0; })) return "";
        std::string f = m_rx.substr(0, end);
        m_rx.erase(0, end);
        return f;
    }

private:
    template <class Done>
    bool Wait(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + kRead;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_rx += m_line.ReadSome(100ms);
        }
        return true;
    }
    // Past a frame at the front: DLE ETX (not a doubled DLE), then the check byte; 0 before that.
    size_t FrameEnd() const {
        for (size_t i = 2; i + 2 < m_rx.size(); ++i) {
            if (m_rx[i] != kDle) continue;
            if (m_rx[i + 1] == kEtx) return i + 3;
            ++i;
        }
        return 0;
    }
    sim::ByteLink& m_line;
    std::string m_rx;
};

// Its number and letter.
uint8_t Number(const std::string& frame) { return frame.size() > 2 ? uint8_t(frame[2]) : 0; }
char Letter(const std::string& frame) { return frame.size() > 6 ? frame[6] : 0; }

}  // namespace

TEST(DitronNumbering, AnAcknowledgementIsTheOldestFramesAndAServerFrameMayFollowAnyNotAcknowledged) {
    sim::PtyPair pty;
    ASSERT_TRUE(pty.Valid());
    sim::ByteLink server = pty.OpenSlave();
    ASSERT_TRUE(server.Valid());
    DitronSim reg(pty, false, "DT000042");
    const auto violations = [&] { return reg.ViolationRecord()->Seen(); };
    Said said(server);
    // Woken, it announces itself: the server's frames follow the BEL's number, 0x1F, plus one.
    ASSERT_TRUE(server.Write("\x1F"));
    const std::string bel = server.ReadExactly(8, kRead);
    ASSERT_EQ(bel.size(), 8u);
    uint8_t last = uint8_t(bel[1]) + 1;
    // Its parameters, then its number: it answers, and its journal records follow the number at once.
    ASSERT_TRUE(server.Write(ServerFrame(last, std::string("U\0\x01", 3))));
    ASSERT_TRUE(said.Ack());
    std::string frame = said.Frame();
    ASSERT_EQ(Letter(frame), 'U');
    last = Number(frame);
    ASSERT_TRUE(server.Write(std::string(1, kAck)));
    reg.Queue('Y', "first");
    reg.Queue('Y', "second");
    ASSERT_TRUE(server.Write(ServerFrame(last, "T")));
    ASSERT_TRUE(said.Ack());
    const std::string number = said.Frame();
    ASSERT_EQ(Letter(number), 'T');
    const std::string first = said.Frame();
    ASSERT_EQ(Letter(first), 'Y');

    // The number's acknowledgement is not the record's: the next record waits. The server, which
    // has read the number and not yet the record, asks for the parameters again: that crosses
    // the record, and the answer is the next the register says.
    ASSERT_TRUE(server.Write(std::string(1, kAck) + ServerFrame(Number(number), std::string("U\0\x01", 3))));
    ASSERT_TRUE(said.Ack());
    frame = said.Frame();
    EXPECT_EQ(Letter(frame), 'U') << "a record went on another frame's acknowledgement";
    EXPECT_EQ(violations(), std::vector<std::string>{});

    // The record's acknowledgement, then the answer's: the second record goes.
    ASSERT_TRUE(server.Write(std::string(1, kAck)));
    EXPECT_TRUE(reg.WaitDone(0));
    ASSERT_TRUE(server.Write(std::string(1, kAck)));
    const std::string second = said.Frame();
    EXPECT_EQ(Letter(second), 'Y');
    // A server frame may follow it, not yet acknowledged; one behind what was acknowledged may not.
    ASSERT_TRUE(server.Write(ServerFrame(Number(second), "T")));
    ASSERT_TRUE(said.Ack());
    EXPECT_EQ(Letter(said.Frame()), 'T');
    EXPECT_EQ(violations(), std::vector<std::string>{});
    ASSERT_TRUE(server.Write(ServerFrame(Number(first), "T")));
    ASSERT_TRUE(said.Ack());
    EXPECT_EQ(Letter(said.Frame()), 'T');
    EXPECT_EQ(violations().size(), 1u);
}

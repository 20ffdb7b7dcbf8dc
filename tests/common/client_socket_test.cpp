/*
 * Drives a socket client against simulated peers on loopback and checks what its calls return and
 * what its notices deliver. A test opens the client, gives it a peer address and then connects or
 * sends. Received bytes, datagrams and errors reach the test through overridden notices, which can
 * run on the client's event thread, so tests wait for a result with WaitFor before they compare
 * it. Time limits are overridden test by test and cleared by the fixture afterwards.
 */
#include "common/client_socket.h"

#include "common/timeouts.h"
#include "platform/system_error.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/recorded.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class RecordingClient : public CClientSocket {
public:
    // Destroy() has to run here and not just in a base destructor: once this body ends the
    // recording members are destroyed, and a notice arriving later would write into them.
    ~RecordingClient() override { Destroy(); }
    void OnError(const char* text) override { errors.Add(text); }
    void OnReceive(const char* data, size_t length) override { tcp.Append(data, length); }
    void OnReceiveFrom(const char* data, size_t length) override { datagrams.Add(std::string(data, length)); }
    void OnTimeout() override { ++timeouts; }

    RecordedBytes tcp;
    Recorded<std::string> datagrams, errors;
    // Counted up on the event thread while the test thread polls it, hence atomic.
    std::atomic<int> timeouts{0};
};

// Notices that take their time on the event thread, as a protocol class's may: another thread
// can then give the socket up and connect again while a notice of the old socket is under way.
class SlowNoticeClient : public RecordingClient {
public:
    // Release() comes first so that a notice held in OnConnect can return. Destroy() then runs
    // while pause and m_released still exist for a notice under way.
    ~SlowNoticeClient() override {
        Release();
        Destroy();
    }
    void OnConnect(int error) override {
        // The exchange clears the flag in the same step that tests it, so one notice is held and
        // later ones pass straight through.
        if (holdFirstConnect.exchange(false)) WaitFor([this] { return m_released.load(); });
        RecordingClient::OnConnect(error);
    }
    void OnRead(int index) override {
        // The delay precedes the base handler, so the client has not yet dealt with the notice
        // while the other thread moves on.
        Pause();
        RecordingClient::OnRead(index);
    }
    void OnClose(int index) override {
        Pause();
        RecordingClient::OnClose(index);
    }
    void Release() { m_released = true; }

    std::atomic<bool> holdFirstConnect{false};  // until Release()
    // Not atomic: set it before the client is opened, when no notice can be reading it.
    std::chrono::milliseconds pause{0};         // of the event thread's read and close notices

private:
    void Pause() const {
        // A notice raised by a call on the test's own thread is not slowed; the delay would
        // otherwise stretch Connect and Disconnect themselves and spoil the overlap.
        if (std::this_thread::get_id() != m_owner) std::this_thread::sleep_for(pause);
    }
    // Taken at construction, so build the client on the thread that will call Connect and
    // Disconnect.
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<bool> m_released{false};
};

class ClientSocketTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so a shortened limit does not leak into the next
    // test.
    void TearDown() override { ClearTimeouts(); }
    // A client with its TCP peer on the listener.
    void Start(RecordingClient& client, int port) {
        // A failed ASSERT here leaves Start alone; the calling test records the failure but
        // carries on.
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(client.SetTcpPeer("127.0.0.1", port));
    }
    // googletest builds a new fixture for each test, so a connection left waiting on one listener
    // cannot be accepted by another test.
    sim::TcpListenerPeer server;
};

TEST_F(ClientSocketTest, ExchangesBytesWithItsPeer) {
    RecordingClient client;
    Start(client, server.Port());
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.state, CClientSocket::kConnected);
    sim::ByteLink peer = server.Accept();
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(client.Send("HELLO", 5));
    EXPECT_EQ(peer.ReadExactly(5), "HELLO");
    std::string answer(10000, '\0');
    // The pattern repeats every 251 bytes, out of step with power-of-two block sizes: byte 256 is
    // 5, not 0 again. A lost, doubled or swapped block therefore changes the text.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = char(i % 251);
    ASSERT_TRUE(peer.Write(answer));
    ASSERT_TRUE(WaitFor([&] { return client.tcp.Text().size() == answer.size(); }));
    EXPECT_EQ(client.tcp.Text(), answer);
    // A lower bound, because TCP may hand the bytes over in more pieces than the read size
    // requires.
    EXPECT_GE(client.tcp.Chunks().size(), 3u);
    for (size_t n : client.tcp.Chunks()) EXPECT_LE(n, CClientSocket::kReadSize);
    // Connected already: no second connection is made.
    EXPECT_TRUE(client.Connect());
    EXPECT_FALSE(server.Accept(200ms).Valid());
}

TEST_F(ClientSocketTest, RefusedConnectFailsAtOnceAndTheNextConnectWorks) {
    RecordingClient client;
    Start(client, sim::RefusingTcpPort());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(client.state, CClientSocket::kDisconnected);
    EXPECT_FALSE(client.Send("x", 1));
    // The peer can be replaced on the same open client after a failed connect; no second Open() is
    // needed.
    ASSERT_TRUE(client.SetTcpPeer("127.0.0.1", server.Port()));
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(server.Accept().Valid());
}

TEST_F(ClientSocketTest, SilentPeerEndsTheConnectAfterTheWait) {
    // Shorter than the 5000 ms from the environment, so the test need not sit out the usual wait.
    SetTimeout("clientsocket.connect", 300);
    sim::SilentTcpPeer silent;
    RecordingClient client;
    Start(client, silent.Port());
    EXPECT_FALSE(client.Connect());
    // Giving up must also end the attempt: a state left at connecting would show here.
    EXPECT_EQ(client.state, CClientSocket::kDisconnected);
}

TEST_F(ClientSocketTest, PeerCloseDisconnectsAndReconnectIsOnDemand) {
    RecordingClient client;
    Start(client, server.Port());
    ASSERT_TRUE(client.Connect());
    sim::ByteLink peer = server.Accept();
    peer.Close();
    // No client call prompts this change; the client has to notice the peer's close by itself.
    ASSERT_TRUE(WaitFor([&] { return client.state == CClientSocket::kDisconnected; }));
    EXPECT_FALSE(client.Send("x", 1));
    EXPECT_FALSE(server.Accept(300ms).Valid());  // no reconnect by itself
    ASSERT_TRUE(client.Connect());
    sim::ByteLink again = server.Accept();
    ASSERT_TRUE(client.Send("again", 5));
    EXPECT_EQ(again.ReadExactly(5), "again");
}

TEST_F(ClientSocketTest, DisconnectEndsTheStreamAndOutwaitsAPeerThatStaysOpen) {
    RecordingClient client;
    Start(client, server.Port());
    ASSERT_TRUE(client.Connect());
    {
        sim::ByteLink peer = server.Accept();
        // Disconnect() waits for the peer to close its side, and the test thread is inside that
        // call, so the peer must answer from another thread.
        std::thread answer([&] {
            peer.WaitClosed();
            peer.Close();
        });
        EXPECT_TRUE(client.Disconnect());
        answer.join();
    }
    // The second peer does not close, so this limit is what ends the wait. Disconnect() still
    // returns true, and the peer still sees the end of the stream.
    SetTimeout("clientsocket.disconnect", 300);
    ASSERT_TRUE(client.Connect());
    sim::ByteLink stubborn = server.Accept();
    EXPECT_TRUE(client.Disconnect());
    EXPECT_EQ(client.state, CClientSocket::kDisconnected);
    EXPECT_TRUE(stubborn.WaitClosed());
}

TEST_F(ClientSocketTest, UnresolvableHostLeavesThePeerAddressZero) {
    RecordingClient client;
    ASSERT_TRUE(client.Open());
    // An IPv6 address: refused by the machine itself (an IPv4 socket), no name server asked.
    EXPECT_FALSE(client.SetTcpPeer("::1", 80));
    EXPECT_EQ(client.TcpPeer().sin_addr.s_addr, 0u);
    EXPECT_FALSE(client.SetUdpPeer(nullptr, 80));
}

// Linux would take address 0 for this very host.
TEST_F(ClientSocketTest, ConnectRefusesAnUnresolvedPeer) {
    RecordingClient client;
    ASSERT_TRUE(client.Open());
    // The real listener's port is used on purpose: if address 0 were taken for this host, the
    // connection would arrive at server and the Accept below would catch it.
    EXPECT_FALSE(client.SetTcpPeer(nullptr, server.Port()));
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.state, CClientSocket::kDisconnected);
    // Exactly one entry: the failed SetTcpPeer reports nothing through OnError, and Connect
    // reports the missing destination once.
    EXPECT_EQ(client.errors.Items(), std::vector<std::string>{SystemErrorText(EDESTADDRREQ)});
    EXPECT_FALSE(server.Accept(300ms).Valid());
    ASSERT_TRUE(client.SetTcpPeer("127.0.0.1", server.Port()));
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(server.Accept().Valid());
}

// The peer hangs up while the client gives the connection up at once (a disconnect wait of 1 ms)
// and connects again: the event thread's notices of the old socket, slowed down so they are
// still under way, must neither end the new attempt nor touch the new socket.
TEST_F(ClientSocketTest, NoticesOfAReplacedSocketLeaveTheNextConnectionAlone) {
    struct Case {
        const char* peer;
        std::string lastWords;
    };
    // The second case leaves unread bytes as well as a close, so a slowed read notice can also be
    // under way.
    for (const Case& c : {Case{"hangs up", ""}, Case{"says goodbye and hangs up", "BYE"}}) {
        SCOPED_TRACE(c.peer);
        SetTimeout("clientsocket.disconnect", 1);
        SlowNoticeClient client;
        // Longer than the 1 ms disconnect wait, so Disconnect can give up while the event thread
        // still sleeps in a notice.
        client.pause = 5ms;
        Start(client, server.Port());
        // Whether an old notice overlaps the next connect depends on timing, so many rounds are
        // run on one client.
        for (int round = 0; round < 100; ++round) {
            ASSERT_TRUE(client.Connect()) << "round " << round;
            sim::ByteLink peer = server.Accept();
            ASSERT_TRUE(peer.Valid()) << "round " << round;
            if (!c.lastWords.empty()) {
                ASSERT_TRUE(peer.Write(c.lastWords));
            }
            peer.Close();
            ASSERT_TRUE(client.Disconnect()) << "round " << round;
        }
        EXPECT_EQ(client.errors.Items(), std::vector<std::string>{});
    }
}

// A connect given up at its wait while its outcome is still on the event thread: that late
// success must not answer the next Connect, which is refused.
TEST_F(ClientSocketTest, LateConnectOutcomeOfAGivenUpSocketIsVoid) {
    SlowNoticeClient client;
    client.holdFirstConnect = true;
    Start(client, server.Port());
    // Loopback connects quickly, but the notice of it is held, so Connect runs into these 20 ms
    // and fails.
    SetTimeout("clientsocket.connect", 20);
    EXPECT_FALSE(client.Connect());
    // With the longer limit back, the next Connect has time to meet the stale success and must end
    // by its own refusal.
    ClearTimeouts();
    ASSERT_TRUE(client.SetTcpPeer("127.0.0.1", sim::RefusingTcpPort()));
    // The second Connect blocks the test thread, so the held notice has to be released from
    // another one.
    std::thread releaser([&] {
        WaitFor([&] { return client.state == CClientSocket::kConnecting; });
        std::this_thread::sleep_for(50ms);  // the refused attempt is under way by now
        client.Release();
    });
    EXPECT_FALSE(client.Connect());
    releaser.join();
    EXPECT_EQ(client.state, CClientSocket::kDisconnected);
}

TEST_F(ClientSocketTest, UdpTakesDatagramsOnlyFromItsPeer) {
    sim::UdpPeer device("127.0.0.1");
    sim::UdpPeer stranger("127.0.0.2");
    RecordingClient client;
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.SetUdpPeer("127.0.0.1", device.Port()));
    ASSERT_TRUE(client.SendTo("ASK", 3));
    int clientPort = 0;
    // The client's own port is learned from its first datagram; the other peers need it to reach
    // the same socket.
    EXPECT_EQ(device.Receive(5s, &clientPort), "ASK");
    ASSERT_TRUE(stranger.SendTo("FOREIGN", clientPort));
    // Same address as the device but another port, so a filter on the address alone would let this
    // one through.
    sim::UdpPeer samePortElsewhere("127.0.0.1");
    ASSERT_TRUE(samePortElsewhere.SendTo("OTHERPORT", clientPort));
    ASSERT_TRUE(device.SendTo("ANSWER", clientPort));
    ASSERT_TRUE(WaitFor([&] { return client.datagrams.Size() > 0; }));
    ASSERT_TRUE(device.SendTo("LAST", clientPort));
    ASSERT_TRUE(WaitFor([&] { return client.datagrams.Size() == 2; }));
    // ANSWER was sent after both foreign datagrams, so the exact list shows that neither was
    // delivered.
    EXPECT_EQ(client.datagrams.Items(), (std::vector<std::string>{"ANSWER", "LAST"}));
}

TEST_F(ClientSocketTest, ModeLimitsWhatTheSocketDoes) {
    RecordingClient tcpOnly;
    ASSERT_TRUE(tcpOnly.Create(CClientSocket::kModeTcp));
    // The result is ignored: what counts is that SendTo and Ping fail in this mode even after a
    // peer was offered.
    tcpOnly.SetUdpPeer("127.0.0.1", 9);
    EXPECT_FALSE(tcpOnly.SendTo("x", 1));
    EXPECT_FALSE(tcpOnly.Ping());
    RecordingClient udpOnly;
    ASSERT_TRUE(udpOnly.Create(CClientSocket::kModeUdp));
    udpOnly.SetTcpPeer("127.0.0.1", server.Port());
    EXPECT_FALSE(udpOnly.Connect());
    // Neither Open() nor Create() was called, so the calls must fail without a socket behind them.
    RecordingClient unopened;
    EXPECT_FALSE(unopened.Connect());
    EXPECT_FALSE(unopened.Send("x", 1));
}

// Loopback hosts answer echoes; without ICMP rights the check is skipped, which also passes.
TEST_F(ClientSocketTest, PingAnswersForAReachablePeer) {
    RecordingClient client;
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.SetTcpPeer("127.0.0.1", server.Port()));
    ASSERT_TRUE(client.SetUdpPeer("127.0.0.3", 9));
    EXPECT_TRUE(client.Ping());
    EXPECT_TRUE(client.Ping(true));
    EXPECT_TRUE(client.errors.Items().empty());
}

TEST_F(ClientSocketTest, QuietSocketCallsOnTimeout) {
    RecordingClient client;
    // Set before Open(), so that the first wait already uses the 50 ms.
    client.waitTimeout = 50;
    ASSERT_TRUE(client.Open());
    // Five calls, about 250 ms of quiet, show that the notice repeats and does not fire just once.
    EXPECT_TRUE(WaitFor([&] { return client.timeouts >= 5; }));
}

TEST_F(ClientSocketTest, TracerRecordsBothSockets) {
    TempDir dir;
    std::string trace = dir / "Trace3.log";
    sim::UdpPeer device;
    {
        RecordingClient client;
        client.tracer.Open(trace.c_str());
        Start(client, server.Port());
        ASSERT_TRUE(client.SetUdpPeer("127.0.0.1", device.Port()));
        ASSERT_TRUE(client.Connect());
        sim::ByteLink peer = server.Accept();
        ASSERT_TRUE(client.Send("\x01\x02", 2));
        ASSERT_TRUE(peer.Write("\x03"));
        // The scope must not end before the read arrived, or its trace entry might be missing.
        ASSERT_TRUE(WaitFor([&] { return client.tcp.Text() == "\x03"; }));
        ASSERT_TRUE(client.SendTo("\x04", 1));
    }
    // Read after the client is gone, because the stop line is expected at the end of its life.
    std::string file = ReadFile(trace);
    for (const char* entry : {"TCPWRITE_CS + ", "TCPREAD_CS + ", "UDPWRITE_CS + "})
        EXPECT_NE(file.find(entry), std::string::npos) << entry;
    // The bytes follow the entry's heading line as two-digit hex, each with a blank after it.
    EXPECT_NE(file.find("seconds\r\n01 02 "), std::string::npos);
    EXPECT_NE(file.find("CLIENT SOCKET TRACER STOP\r\n"), std::string::npos);
}

}  // namespace

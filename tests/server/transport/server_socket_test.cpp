/*
 * Drives a CServerSocket over real loopback TCP and UDP sockets and checks what it delivers,
 * answers, refuses and reports. RecordingServer is both the server and its own event receiver:
 * callbacks store bytes, datagrams, errors and time-outs, and the test body polls those records
 * with WaitFor, because the traffic arrives on another thread. TCP tests usually connect a client,
 * learn its connection id through Identify, then send by that id. Time-outs are process-wide
 * settings, so tests that change them clear them at the end.
 */
#include "server/transport/server_socket.h"

#include "common/timeouts.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/support/recorded.h"
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The probe gives the port up on return, so the number is only a hint and the caller must be ready
// for its bind to fail.
int FreeUdpPort() {
    sim::UdpPeer probe;
    return probe.Port();
}

struct ServerRecords : IServerSocketEvents {
    void OnReceive(int connection, const char* data, size_t length) override {
        std::lock_guard lock(m_lock);
        // Bytes and m_last change under one lock, so a reader that sees a new id in Last() also
        // finds its bytes in From().
        m_received[connection].Append(data, length);
        m_last = connection;
    }
    void OnReceiveFrom(const sockaddr_in* sender, socklen_t, const char* data, size_t length) override {
        // The sender is stored before the datagram, so a test that has waited for the datagram
        // count can read the matching sender.
        senders.Add(*sender);
        datagrams.Add(std::string(data, length));
    }
    void OnError(const char* text) override { errors.Add(text); }
    void OnTimeout() override { ++timeouts; }
    // Both sides are in network byte order, as inet_addr returns it. The initial 0 matches no
    // ordinary caller, so everyone is let in until a test sets an address.
    bool AcceptFilter(const sockaddr_in* caller) override { return caller->sin_addr.s_addr != refused.load(); }

    std::string From(int connection) {
        std::lock_guard lock(m_lock);
        // Asking for an id that has sent nothing creates an empty record and returns empty text.
        return m_received[connection].Text();
    }
    std::vector<size_t> ChunksFrom(int connection) {
        std::lock_guard lock(m_lock);
        return m_received[connection].Chunks();
    }
    int Last() {
        std::lock_guard lock(m_lock);
        return m_last;
    }
    Recorded<std::string> datagrams, errors;
    Recorded<sockaddr_in> senders;
    std::atomic<int> timeouts{0};
    std::atomic<uint32_t> refused{0};

private:
    std::mutex m_lock;
    std::map<int, RecordedBytes> m_received;
    int m_last = -1;
};

// The socket base comes second, so it is destroyed, and its thread ended, before the records.
class RecordingServer : public ServerRecords, public CServerSocket {
public:
    RecordingServer(int tcp, int udp) : CServerSocket(tcp, udp, this) {}
    // Opens on a free port; another test process may take a port between look-up and bind.
    bool OpenOnFreePort(bool udp = false) {
        for (int attempt = 0; attempt < 20 && !open; ++attempt) {
            (udp ? udpPort : tcpPort) = udp ? FreeUdpPort() : FreeTcpPort();
            // The result is not used: Open() also returns true when no port is set, so the loop
            // goes by the open flag.
            Open();
        }
        // Failed attempts leave bind errors behind; dropping them lets tests compare the whole
        // error list.
        errors.Clear();
        return open;
    }
    // The id of the connection that next says `hello`.
    int Identify(sim::ByteLink& client, const std::string& hello) {
        // Read before the write, or a quick delivery could already have changed it and the wait
        // would never see a difference.
        int before = Last();
        // The text must equal all that the connection has sent so far, so this works only for a
        // client's first message, with no other client talking meanwhile. If "GET_A\r" comes in
        // two pieces, the id changes at the first but the match waits for the second.
        if (!client.Write(hello) || !WaitFor([&] { return Last() != before && From(Last()) == hello; })) return -1;
        return Last();
    }
};

class ServerSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.OpenOnFreePort());
        port = server.tcpPort;
    }
    void TearDown() override { ClearTimeouts(); }
    RecordingServer server{0, 0};
    int port = 0;
};

TEST(ServerSocket, NoPortsIsAWarningNotAFailure) {
    RecordingServer server(0, 0);
    EXPECT_TRUE(server.Open());
    EXPECT_FALSE(server.open);
    EXPECT_EQ(server.errors.Items(), std::vector<std::string>{"Внимание. Не установлен ни один порт для прослушивания"});
}

TEST(ServerSocket, PortInUseFailsWithTheSystemText) {
    sim::TcpListenerPeer taken(0, "0.0.0.0");
    RecordingServer server(taken.Port(), 0);
    EXPECT_FALSE(server.Open());
    EXPECT_EQ(server.errors.Items(), std::vector<std::string>{"Error 98: Address already in use"});
}

// A socket that could not be set up tells the failure of that set-up, code and text, not the
// error another call has left since.
TEST(ServerSocket, ASetUpThatFailedIsToldWithItsOwnCodeAndText) {
    // Looked up before the limit is lowered, because no socket can be opened under it.
    const int port = FreeTcpPort();
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest unused descriptor number, which is the first one the next socket
    // would get.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    // The limit is one above the highest number allowed: if dup gave 7, only 0 to 6 remain, all in
    // use, and the next socket fails with EMFILE (24). The hard limit stays, so the old value can
    // be put back.
    none.rlim_cur = rlim_t(lowestFree);   // no descriptor more
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Constructed under the limit, since the failure has to happen here and be kept until Open()
    // reports it.
    auto server = std::make_unique<RecordingServer>(port, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Leaves EBADF (9) in errno, so a server that read errno only in Open() would report 9 and not
    // 24.
    EXPECT_EQ(::close(-1), -1);   // another failure since
    EXPECT_FALSE(server->Open());
    EXPECT_EQ(server->errors.Items(), std::vector<std::string>{"Error 24: Too many open files"});
}

TEST_F(ServerSocketTest, ReceivesAndAnswersEachClient) {
    sim::ByteLink a = sim::TcpConnect(port), b = sim::TcpConnect(port);
    int idA = server.Identify(a, "GET_A\r");
    int idB = server.Identify(b, "GET_B\r");
    ASSERT_GE(idA, 0);
    ASSERT_GE(idB, 0);
    EXPECT_NE(CServerSocket::SlotOf(idA), CServerSocket::SlotOf(idB));
    // Answered in the opposite order to the connects, so a reply sent by order and not by id would
    // reach the wrong client.
    ASSERT_TRUE(server.Send(idB, "OK:B\r", 5));
    ASSERT_TRUE(server.Send(idA, "OK:A\r", 5));
    EXPECT_EQ(a.ReadExactly(5), "OK:A\r");
    EXPECT_EQ(b.ReadExactly(5), "OK:B\r");
    std::string big(6000, 'L');
    ASSERT_TRUE(a.Write(big));
    // The record still holds the 6 bytes of "GET_A\r", so the total is 6006. How TCP splits them
    // is not fixed; only the upper bound of each chunk is checked.
    ASSERT_TRUE(WaitFor([&] { return server.From(idA).size() == 6 + big.size(); }));
    for (size_t n : server.ChunksFrom(idA)) EXPECT_LE(n, CServerSocket::kReadSize);
}

TEST_F(ServerSocketTest, FiftyClientsAtMostAndAFreedIndexIsReused) {
    std::vector<sim::ByteLink> clients;
    for (int i = 0; i < CServerSocket::kMaxConnections; ++i) clients.push_back(sim::TcpConnect(port));
    // A connect can succeed from the listen queue before the server accepts it, so the count is
    // awaited before the extra client tries.
    ASSERT_TRUE(WaitFor([&] { return server.connectionCount == 50; }));
    sim::ByteLink extra = sim::TcpConnect(port);
    EXPECT_TRUE(extra.WaitClosed());
    EXPECT_EQ(server.connectionCount, 50);
    EXPECT_EQ(server.errors.Items(), std::vector<std::string>{"Error 111: Connection refused"});

    int gone = server.Identify(clients[7], "bye");
    clients[7].Close();
    // The index must be free before the next client connects, or that client would be turned away
    // as the 51st.
    ASSERT_TRUE(WaitFor([&] { return server.connectionCount == 49; }));
    sim::ByteLink next = sim::TcpConnect(port);
    // Identify needs an id different from the last one, so this also shows that a reused slot gets
    // a new id.
    int id = server.Identify(next, "hello");
    ASSERT_GE(id, 0);
    EXPECT_EQ(CServerSocket::SlotOf(id), CServerSocket::SlotOf(gone));
    // A late reply to the client that left does not reach the new one.
    EXPECT_FALSE(server.Send(gone, "late", 4));
    ASSERT_TRUE(server.Send(id, "mine", 4));
    EXPECT_EQ(next.ReadExactly(4), "mine");
}

TEST_F(ServerSocketTest, ClientThatStopsReadingIsClosedAfterTheSendTimeout) {
    SetTimeout("serversocket.send", 300);
    sim::ByteLink stalled = sim::TcpConnect(port, "127.0.0.1", 4096);
    sim::ByteLink other = sim::TcpConnect(port);
    int id = server.Identify(stalled, "x");
    int otherId = server.Identify(other, "y");
    // 64 MiB is far more than the socket buffers hold, so Send cannot finish while the client
    // reads nothing.
    std::string flood(64 << 20, 'F');
    EXPECT_FALSE(server.Send(id, flood.data(), flood.size()));
    EXPECT_FALSE(server.IsConnected(id));
    EXPECT_EQ(server.errors.Items(), std::vector<std::string>{"Error 110: Connection timed out"});
    EXPECT_TRUE(server.Send(otherId, "still", 5));
    EXPECT_EQ(other.ReadExactly(5), "still");
}

TEST_F(ServerSocketTest, ClosedOrUnknownConnectionsTakeNoSends) {
    sim::ByteLink a = sim::TcpConnect(port);
    int id = server.Identify(a, "a");
    server.CloseConnection(id);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_FALSE(server.Send(id, "x", 1));
    EXPECT_EQ(server.connectionCount, 0);
    // None of these names a live connection, the only one having been closed above.
    for (int bad : {-1, 0, 1, 52, 63}) EXPECT_FALSE(server.Send(bad, "x", 1)) << bad;
}

TEST_F(ServerSocketTest, AcceptFilterRefusesCallers) {
    server.refused = inet_addr("127.0.0.9");
    sim::ByteLink refused = sim::TcpConnect(port, "127.0.0.1", 0, "127.0.0.9");
    // The TCP handshake completes before the filter decides, so a refusal shows as a close and not
    // as a failed connect.
    EXPECT_TRUE(refused.WaitClosed());
    sim::ByteLink welcome = sim::TcpConnect(port, "127.0.0.1", 0, "127.0.0.10");
    EXPECT_GE(server.Identify(welcome, "hi"), 0);
}

TEST(ServerSocket, UdpDatagramsAndAnswers) {
    RecordingServer server(0, 0);
    ASSERT_TRUE(server.OpenOnFreePort(true));
    int udp = server.udpPort;
    ASSERT_TRUE(server.UdpSocket());
    EXPECT_GE(server.UdpSocket()->Get(), 0);
    sim::UdpPeer device;
    ASSERT_TRUE(device.SendTo("REQ", udp));
    ASSERT_TRUE(WaitFor([&] { return server.datagrams.Size() == 1; }));
    EXPECT_EQ(server.datagrams.Items()[0], "REQ");
    sockaddr_in sender = server.senders.Items().back();
    EXPECT_EQ(ntohs(sender.sin_port), device.Port());
    ASSERT_TRUE(server.SendTo(&sender, "ANS", 3));
    EXPECT_EQ(device.Receive(), "ANS");
    EXPECT_FALSE(server.SendTo(nullptr, "x", 1));
}

// A peer switched off answers each datagram with "port unreachable" (a socket tied to it meets it
// as ECONNREFUSED): told when it begins and then once per log.repeat however many datagrams go,
// and its end once, when the peer's first datagram comes.
TEST(ServerSocket, AUdpPeerThatRefusesEveryDatagramIsToldAsARepeatedFailure) {
    struct TiedServer : RecordingServer {
        using RecordingServer::RecordingServer;
        void OnUdpOpened(int fd) override {
            // Linux reports "port unreachable" reliably only to a connected UDP socket, hence the
            // connect below. It uses peerPort, which must be set before the server opens.
            const sockaddr_in a = sim::LoopbackAddress(peerPort);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        int peerPort = 0;
    };
    const int peerPort = FreeUdpPort();   // nothing listens there now
    auto server = std::make_unique<TiedServer>(0, 0);
    server->peerPort = peerPort;
    ASSERT_TRUE(server->OpenOnFreePort(true));
    const sockaddr_in peer = sim::LoopbackAddress(peerPort);
    const std::string refused = "Error 111: Connection refused";
    // Each refusal is met by the event thread's read or the next send, whichever comes first.
    auto refusals = [&](size_t told) {
        // Up to 200 sends with 2 ms pauses, at least 400 ms in all, ending early once enough
        // errors are recorded. Send results are ignored because a send may itself return the
        // pending refusal.
        for (int i = 0; i < 200 && server->errors.Size() < told; ++i) {
            server->SendTo(&peer, "Q", 1);
            std::this_thread::sleep_for(2ms);
        }
        return server->errors.Size() >= told;
    };
    SetTimeout("log.repeat", 60000);
    ASSERT_TRUE(refusals(1));
    // The repeat interval outlasts the test, so this call runs through all its sends and the count
    // stays at 1.
    EXPECT_FALSE(refusals(2)) << "told again within log.repeat";
    EXPECT_EQ(server->errors.Items(), std::vector<std::string>{refused});
    SetTimeout("log.repeat", 0);
    EXPECT_TRUE(refusals(3)) << "told again once log.repeat has passed";
    SetTimeout("log.repeat", 60000);

    // Takes the very port the server's socket is tied to, since a connected UDP socket receives
    // from its peer alone.
    sim::UdpPeer back("127.0.0.1", peerPort, true);
    ASSERT_TRUE(back.Valid());
    ASSERT_TRUE(back.SendTo("A", server->udpPort));
    ASSERT_TRUE(WaitFor([&] { return server->datagrams.Size() == 1; }));
    // A second datagram shows that the recovery is not told again.
    ASSERT_TRUE(back.SendTo("A", server->udpPort));
    ASSERT_TRUE(WaitFor([&] { return server->datagrams.Size() == 2; }));
    const std::vector<std::string> errors = server->errors.Items();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Связь восстановлена");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Связь восстановлена"), 1);
    ClearTimeouts();
}

TEST_F(ServerSocketTest, QuietServerCallsOnTimeout) {
    server.waitTimeout = 50;
    sim::ByteLink wake = sim::TcpConnect(port);  // the new wait time-out counts from the next wait
    // Several calls are awaited, so a single time-out that did not repeat would fail.
    EXPECT_TRUE(WaitFor([&] { return server.timeouts >= 5; }));
}

TEST_F(ServerSocketTest, TracerRecordsTheTraffic) {
    TempDir dir;
    std::string trace = dir / "Trace9.log";
    {
        RecordingServer traced(0, 0);
        // Opened before the server starts, so the trace covers the connection from its beginning.
        traced.tracer.Open(trace.c_str());
        ASSERT_TRUE(traced.OpenOnFreePort());
        sim::ByteLink c = sim::TcpConnect(traced.tcpPort);
        int id = traced.Identify(c, "\x41");
        ASSERT_TRUE(traced.Send(id, "\x42", 1));
        EXPECT_EQ(c.ReadExactly(1), "\x42");
    }
    // Read after the inner scope has destroyed the server, since the stop line is expected at the
    // end of its life. The byte sent, \x42, shows up as the hex text "42 ".
    std::string file = ReadFile(trace);
    EXPECT_NE(file.find("TCPREAD_SS + "), std::string::npos);
    EXPECT_NE(file.find("seconds\r\n42 "), std::string::npos);
    EXPECT_NE(file.find("SERVER SOCKET TRACER STOP\r\n"), std::string::npos);
}

}  // namespace

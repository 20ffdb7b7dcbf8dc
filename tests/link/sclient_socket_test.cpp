/*
 * Drives the link client over loopback sockets and checks what its callers are left with: the
 * reply line, the progress counts, the texts shown to the user, and a link that can take the next
 * command. A typical LinkTest case gives the scripted peer a responder that turns a received line
 * into bytes and pauses, then sends lines ending in \r through SendCommand, Execute or Follow.
 * Recording doubles catch what the error box and the progress bar are told, and a waiter double
 * runs the request on a second thread so that a test can give it up midway. Where a connect has to
 * hang, or the way a connection ends matters, a raw listener takes the peer's place. Timeouts are
 * set by name through free functions, outside any link object, so they have to be cleared between
 * cases.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "link/ravl_socket.h"
#include "common/fault_point.h"
#include "common/timeouts.h"
#include "tests/sim/control/control_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Pause;
using sim::Script;
using sim::SendBytes;

namespace {

struct RecordingBox : IRavlErrorBox {
    std::vector<std::string> shown;
    void ShowError(const std::string& text) override { shown.push_back(text); }
};

struct RecordingBar : IRavlProgress {
    // Guards the fields below, so that Saw can be asked from one thread while another moves the
    // bar.
    std::mutex mutex;
    // -1 means not told yet; a low of 0 at the end of a test therefore shows that SetRange was
    // called.
    int low = -1, high = -1, pos = -1;
    std::vector<std::pair<int, int>> moves;   // (high, pos)
    void SetRange(int l, int h) override {
        std::lock_guard lock(mutex);
        low = l;
        high = h;
    }
    void SetPos(int p) override {
        std::lock_guard lock(mutex);
        pos = p;
        // The position is stored with the range in force: SetRange(0, 10) and then SetPos(3) gives
        // (10, 3), which a test can tell from 3 of 100.
        moves.emplace_back(high, p);
    }
    bool Saw(int h, int p) {
        std::lock_guard lock(mutex);
        for (auto& m : moves)
            if (m == std::make_pair(h, p)) return true;
        return false;
    }
};

// Gives UTF-8 bytes whatever the execution character set is. Texts from Execute, Follow,
// GetLogFile and the error box are compared with these, while replies of SendCommand are compared
// with plain literals.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// A listener whose backlog is full: further connects to it go unanswered.
struct FullListener {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Stays 0 when bind, listen or getsockname fails, because the constructor then returns early;
    // users assert that it is above 0 before going on.
    int port = 0;
    std::vector<int> fillers;
    FullListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still zero at bind, so the kernel picks a free one; getsockname
        // writes it back into addr, which the fillers then connect to.
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 0) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        for (int i = 0; i < 3; ++i) {
            // Non-blocking, because once the queue is full a connect gets no answer and a blocking
            // one would hang the constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            // The descriptors stay open until the destructor; closing them here would give up the
            // connects that keep the queue full.
            fillers.push_back(fd);
        }
        port = ntohs(addr.sin_port);
    }
    ~FullListener() {
        for (int fd : fillers) ::close(fd);
        ::close(listener);
    }
    // A copy would close the same descriptors a second time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetTimeout("link.follow_poll", 5);
        ASSERT_TRUE(link.Open());
        link.SetErrorBox(&box);
        link.SetServer("127.0.0.1", peer.Port());
    }
    // A limit shortened by one test would otherwise carry over into the next.
    void TearDown() override { ClearTimeouts(); }

    // Drops the success flag, since the reply tells the outcome by itself: it begins with OK: or
    // with ERROR:, also when the link refuses the line locally.
    std::string Send(const std::string& line, bool wait = true) {
        std::string reply;
        link.SendCommand(line, wait, reply);
        return reply;
    }

    // Members are destroyed in reverse order, so the link goes first, while the peer it is
    // connected to and the box it points to still exist.
    sim::ControlPeer peer;
    RecordingBox box;
    CRavlSocket link;
};

TEST_F(LinkTest, WaitingFormReturnsTheFinalLineAndKeepsTheConnection) {
    std::string reply;
    EXPECT_TRUE(link.SendCommand("GET_INFO:5\r", true, reply));
    // SendCommand hands back the whole line with its OK: prefix; Execute, tested below, strips it.
    EXPECT_EQ(reply, "OK:Касса 5\t1\tТестовая касса");
    EXPECT_EQ(link.Reply(), reply);
    EXPECT_TRUE(link.SendCommand("CLOSE_CASHIER:5\r", true, reply));
    EXPECT_EQ(reply, "OK:");
    EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"GET_INFO:5", "CLOSE_CASHIER:5"}));
    // One accepted connection for two commands: the first reply did not close it.
    EXPECT_EQ(peer.Accepted(), 1);
}

TEST_F(LinkTest, ExecuteGivesTheTextAfterOkInUtf8AndShowsErrorsOnlyWhenAsked) {
    std::string reply;
    EXPECT_TRUE(link.Execute("GET_INFO:5\r", reply, true));
    EXPECT_EQ(reply, U8(u8"Касса 5\t1\tТестовая касса"));
    EXPECT_TRUE(box.shown.empty());

    reply.clear();
    EXPECT_FALSE(link.Execute("GET_INFO:99\r", reply, false));
    EXPECT_TRUE(box.shown.empty());
    EXPECT_FALSE(link.Execute("GET_INFO:99\r", reply, true));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Ошибка получения информации об устройстве 99."));

    EXPECT_TRUE(link.Execute("OPEN_CASHIER:5\t1\r", reply, true));
    EXPECT_EQ(reply, "");
}

TEST_F(LinkTest, ReplyLinesJoinAcrossReadsAndBytesAfterTheFinalLineAreDropped) {
    peer.SetResponder([](const std::string& line) -> Script {
        // The pauses make the three pieces arrive in separate reads; the line is complete only at
        // the \r, which gives OK:abc.
        if (line == "A:1") return {SendBytes("OK:"), Pause(50ms), SendBytes("ab"), Pause(50ms), SendBytes("c\r")};
        // Both lines come in one send. If the second were kept, it would answer the GET_INFO:3
        // that follows.
        if (line == "A:2") return {SendBytes("OK:second\rOK:stray\r")};
        return sim::ServerAnswer(line);
    });
    EXPECT_EQ(Send("A:1\r"), "OK:abc");
    EXPECT_EQ(Send("A:2\r"), "OK:second");
    EXPECT_EQ(Send("GET_INFO:3\r"), "OK:Касса 3\t1\tТестовая касса");
}

TEST_F(LinkTest, ProgressLinesNeverCompleteARequest) {
    peer.SetResponder([](const std::string&) -> Script {
        // The 400 ms gap leaves the request pending long enough for the checks between the
        // progress line and the final one.
        return {SendBytes("PROGRESS:3\t10\r"), Pause(400ms), SendBytes("OK:\r")};
    });
    std::string reply;
    // With wait false the call returns once the command is under way, so progress is watched from
    // here and WaitIdle picks up the end.
    EXPECT_TRUE(link.SendCommand("SEND_PLU:7\r", false, reply));
    EXPECT_TRUE(WaitFor([&] { return link.Done() == 3; }));
    EXPECT_EQ(link.Total(), 10);
    EXPECT_TRUE(link.IsPending());
    EXPECT_EQ(link.ProgressText(), "PROGRESS:3\t10");
    EXPECT_TRUE(link.WaitIdle(5s));
    EXPECT_EQ(link.Reply(), "OK:");
}

TEST_F(LinkTest, FollowingFormMovesTheBarFromZeroOfHundredToTheLatestValues) {
    peer.SetResponder([](const std::string&) -> Script {
        // The first pause lets the bar stand at 0 of 100 before any progress is known; the second
        // gives the following loop time to see 3 of 10 before the final line ends it.
        return {Pause(200ms), SendBytes("PROGRESS:3\t10\r"), Pause(300ms), SendBytes("OK:\r")};
    });
    RecordingBar bar;
    link.SetProgress(&bar);
    // Starts non-empty, so the check for "" shows that Follow wrote the reply.
    std::string reply = "x";
    EXPECT_TRUE(link.Follow("SEND_PLU:7\t1\r", reply, true));
    link.SetProgress(nullptr);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(bar.Saw(100, 0));
    EXPECT_TRUE(bar.Saw(10, 3));
    EXPECT_EQ(bar.low, 0);
    EXPECT_EQ(peer.LastLine(), "SEND_PLU:7\t1");
}

TEST_F(LinkTest, FollowingFormGivesUpOnASilentServerAfterTheReplyLimit) {
    SetTimeout("link.reply", 300);
    peer.SetResponder([](const std::string& line) -> Script {
        // The answer comes after 1500 ms against a limit of 300 ms, so the request has ended long
        // before it.
        if (line.rfind("GET_HISTORY:", 0) == 0) return {Pause(1500ms), SendBytes("OK:late\r")};
        return sim::ServerAnswer(line);
    });
    std::string reply;
    EXPECT_FALSE(link.Follow("GET_HISTORY:4\r", reply, true));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Превышено время ожидания ответа от сервера"));
    EXPECT_EQ(Send("GET_INFO:4\r"), "OK:Касса 4\t1\tТестовая касса");
}

TEST_F(LinkTest, SecondCommandIsRefusedWithoutDisturbingThePendingOne) {
    peer.SetResponder([](const std::string& line) -> Script {
        if (line.rfind("GET_HISTORY:", 0) == 0)
            return {SendBytes("PROGRESS:1\t2\r"), Pause(300ms), SendBytes("PROGRESS:2\t2\rOK:\r")};
        return sim::ServerAnswer(line);
    });
    std::string reply;
    ASSERT_TRUE(link.SendCommand("GET_HISTORY:4\r", false, reply));
    EXPECT_FALSE(link.SendCommand("GET_INFO:4\r", true, reply));
    // The refusal goes into the caller's own reply string. The pending request keeps its state,
    // and Reply() later gives its OK: and not this error.
    EXPECT_EQ(reply, "ERROR:Необходимо дождаться выполнения предыдущей команды");
    EXPECT_FALSE(link.SendCommand("GET_INFO:4\r", false, reply));
    EXPECT_EQ(reply, "ERROR:Необходимо дождаться выполнения предыдущей команды");
    EXPECT_TRUE(link.IsPending());
    EXPECT_TRUE(link.WaitIdle(5s));
    EXPECT_EQ(link.Reply(), "OK:");
    EXPECT_EQ(link.Done(), 2);
    // The refused lines did not reach the peer at all.
    EXPECT_EQ(peer.Lines(), std::vector<std::string>{"GET_HISTORY:4"});

    // The refused caller of the following form sees its own refusal.
    ASSERT_TRUE(link.SendCommand("GET_HISTORY:4\r", false, reply));
    EXPECT_FALSE(link.Follow("SEND_PLU:4\r", reply, true));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Необходимо дождаться выполнения предыдущей команды"));
    EXPECT_TRUE(link.WaitIdle(5s));
    EXPECT_EQ(link.Reply(), "OK:");
}

TEST_F(LinkTest, TimedOutRequestsLateReplyNeverAnswersTheNextCommand) {
    SetTimeout("link.reply", 200);
    peer.SetResponder([](const std::string& line) -> Script {
        // Counted from the arrival of the line, the link gives up at about 200 ms and the late
        // answer is written at about 600 ms.
        if (line == "GET_INFO:1") return {Pause(600ms), SendBytes("OK:late\r")};
        return sim::ServerAnswer(line);
    });
    std::string reply;
    EXPECT_FALSE(link.SendCommand("GET_INFO:1\r", true, reply));
    EXPECT_EQ(reply, "ERROR:Превышено время ожидания ответа от сервера");
    EXPECT_FALSE(link.IsPending());
    EXPECT_EQ(link.Reply(), reply);
    EXPECT_TRUE(link.SendCommand("GET_INFO:2\r", true, reply));
    EXPECT_EQ(reply, "OK:Касса 2\t1\tТестовая касса");
    // The next command waits in the gap where the late line comes.
    peer.SetResponder([](const std::string& line) -> Script {
        // Sent soon after the 200 ms timeout and answered 800 ms later, this command is waiting
        // when OK:late is written at about 600 ms. Were that line still listened to, the reply
        // would be OK:late and not OK:three.
        if (line == "GET_INFO:3") return {Pause(800ms), SendBytes("OK:three\r")};
        return sim::ServerAnswer(line);
    });
    // The 200 ms limit has to be raised first, or this command would time out before its answer at
    // 800 ms.
    SetTimeout("link.reply", 5000);
    EXPECT_TRUE(link.SendCommand("GET_INFO:3\r", true, reply));
    EXPECT_EQ(reply, "OK:three");
    // The timed-out request cost its connection; the second one served both GET_INFO:2 and
    // GET_INFO:3.
    EXPECT_EQ(peer.Accepted(), 2);
}

// The shell's waiter as the link sees it: the request on a thread of its own; the user gives the
// wait up once `before` has returned (or not at all), and the request is waited for.
struct GivingUpWaiter : IRavlWaiter {
    // Runs on the caller's thread while the request runs on the worker. Left empty, the wait is
    // not given up and the request simply runs to its end.
    std::function<void()> before;
    std::function<void()> after;   // once given up
    std::string note;
    bool WaitForServer(const std::string& noteUtf8, const std::function<bool()>& request,
                       const std::function<void()>& giveUp) override {
        note = noteUtf8;
        bool result = false;
        // result is written by the worker and read only after the join, so it needs no lock.
        std::thread worker([&] { result = request(); });
        if (before) {
            before();
            giveUp();
            if (after) after();
        }
        // Giving up does not detach the request. WaitForServer returns only when the request
        // itself has ended, so the times measured by the tests include that.
        worker.join();
        return result;
    }
};

// A wait the user gives up ends at once, whether the command waits for its reply or its connect
// hangs, is not shown as an error, and its late reply never answers the next command.
TEST_F(LinkTest, AWaitGivenUpEndsAtOnceAndItsLateReplyAnswersNothing) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    peer.SetResponder([&](const std::string& line) -> Script {
        if (line != "GET_INFO:1") return sim::ServerAnswer(line);
        std::unique_lock lock(mutex);
        // Holds the answer back until the test releases it, for at most 10 s. An Execute that ends
        // within 5 s was therefore ended by the give-up and not by a reply.
        changed.wait_for(lock, 10s, [&] { return released; });
        return {SendBytes("OK:late\r")};
    });
    GivingUpWaiter waiter;
    link.SetWaiter(&waiter);
    // Gives up only once the peer has the line, so the wait that is cut short is the one for the
    // reply and not the connect.
    waiter.before = [&] { ASSERT_TRUE(peer.WaitLines(1)); };
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.Execute("GET_INFO:1\r", reply, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A given-up wait keeps its ERROR: prefix in the reply, and the box stays empty although
    // Execute was told to show errors.
    EXPECT_EQ(reply, U8(u8"ERROR:Ожидание ответа от сервера отменено"));
    EXPECT_EQ(waiter.note, U8(u8"Ожидание ответа Ravl сервера 127.0.0.1:") + std::to_string(peer.Port()));
    EXPECT_TRUE(box.shown.empty());
    {
        // Set under the mutex the responder waits with, so the change cannot slip in between its
        // check and its sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    waiter.before = nullptr;
    // Runs while OK:late is being let go, which is the moment a late line could be taken for this
    // command's answer.
    EXPECT_TRUE(link.Execute("GET_INFO:2\r", reply, true));
    EXPECT_EQ(reply, U8(u8"Касса 2\t1\tТестовая касса"));

    // The connect waits unanswered (for clientsocket.connect, 60 s).
    FullListener full;
    ASSERT_GT(full.port, 0);
    link.SetServer("127.0.0.1", full.port);
    // Given up once the connect is under way: the link's SYN waits unanswered (SYN_SENT, 02).
    const std::string peerPort = ":" + [&] {
        char hex[8];
        // /proc/net/tcp prints a port as four upper-case hex digits after a colon, so port 40000
        // is looked for as ":9C40".
        std::snprintf(hex, sizeof hex, "%04X", full.port);
        return std::string(hex);
    }();
    waiter.before = [&] {
        for (int tries = 0; tries < 500; ++tries) {
            std::ifstream table("/proc/net/tcp");
            std::string local, remote, state, rest;
            std::getline(table, rest);
            while (table >> rest >> local >> remote >> state && std::getline(table, rest))
                if (remote.size() > 5 && remote.substr(remote.size() - 5) == peerPort && state == "02") return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the link never connected";
    };
    const auto connecting = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.Execute("GET_INFO:2\r", reply, true));
    // 5 s is far below the 60 s connect limit, so running into that limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - connecting, 5s);
    EXPECT_EQ(reply, U8(u8"ERROR:Ожидание ответа от сервера отменено"));
    EXPECT_TRUE(box.shown.empty());
    // The waiter is local while the link belongs to the fixture, so the pointer is withdrawn
    // before the waiter is destroyed.
    link.SetWaiter(nullptr);
}

// Given up at the very moment its connect begins (held there, past the last look at the give-up),
// the command still ends at once: the connect is never started, rather than waited out for
// clientsocket.connect against a host that never answers.
TEST_F(LinkTest, AWaitGivenUpAsItsConnectBeginsEndsAtOnce) {
    FullListener full;
    ASSERT_GT(full.port, 0);
    link.SetServer("127.0.0.1", full.port);
    // Longer than the 3 s checked below: a connect that was started and waited out against the
    // full listener would fail the test.
    SetTimeout("clientsocket.connect", 8000);
    TempDir dir;
    const std::string held = dir.Path() + "/connect";
    // The file is the signal in both directions: its appearance tells the test that the connect
    // has been reached, and its removal lets the held thread go on.
    ArmFaultPoint("link.connect=hold:" + held);
    GivingUpWaiter waiter;
    link.SetWaiter(&waiter);
    waiter.before = [&] {
        // Looks every 10 ms for up to 10 s. The wait must not be given up before the hold is
        // reached, or an earlier check would end the command and the case would go untested.
        for (int tries = 0; tries < 1000 && !std::filesystem::exists(held); ++tries) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(held));
    };
    std::chrono::steady_clock::time_point givenUp;
    waiter.after = [&] {
        // The clock starts at the give-up and not at Execute, because the time taken to reach the
        // hold is not what is measured.
        givenUp = std::chrono::steady_clock::now();
        // Removed only after giveUp has returned, so the held thread finds the wait already given
        // up when it resumes.
        std::filesystem::remove(held);
    };
    std::string reply;
    EXPECT_FALSE(link.Execute("GET_INFO:2\r", reply, true));
    EXPECT_LT(std::chrono::steady_clock::now() - givenUp, 3s);
    EXPECT_EQ(reply, U8(u8"ERROR:Ожидание ответа от сервера отменено"));
    // The line never left the link; after the successful command below the same call returns true.
    EXPECT_FALSE(link.LineSent());
    EXPECT_TRUE(box.shown.empty());
    // Disarmed before the next command, whose connect would otherwise be held as well.
    ArmFaultPoint("");
    SetTimeout("clientsocket.connect", 60000);

    // The next command connects as usual.
    waiter.before = nullptr;
    link.SetServer("127.0.0.1", peer.Port());
    EXPECT_TRUE(link.Execute("GET_INFO:2\r", reply, true));
    EXPECT_EQ(reply, U8(u8"Касса 2\t1\tТестовая касса"));
    EXPECT_TRUE(link.LineSent());
    link.SetWaiter(nullptr);
}

// A wait the user gives up ends its connection with a reset, which the server tells apart from a
// client that only finished sending; a reply that does not come in time ends it in order, as before.
TEST_F(LinkTest, AWaitGivenUpResetsItsConnection) {
    // A raw listener is used because the test needs the errno of the server's own recv.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_TRUE(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 4) == 0 &&
                ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    link.SetServer("127.0.0.1", ntohs(addr.sin_port));
    // The server's side: the line arrives, no answer goes back, and then what the link's end gives.
    const auto serve = [&](std::string& line, int& error) {
        const int fd = ::accept(listener, nullptr, nullptr);
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\r') line += c;
        // After the line, recv tells how the link closed: a reset makes it fail with ECONNRESET,
        // while an orderly close returns 0 and leaves error at 0.
        error = ::recv(fd, &c, 1, 0) < 0 ? errno : 0;
        ::close(fd);
    };
    for (const bool givenUp : {true, false}) {
        std::string line, reply;
        // Starts at a value that neither outcome produces, so a server thread that set nothing
        // cannot pass for an orderly close.
        int error = -1;
        std::thread server([&] { serve(line, error); });
        GivingUpWaiter waiter;
        if (givenUp) {
            // Waits for the line to be sent, so that the server has a whole line to read before
            // the connection ends.
            waiter.before = [&] { ASSERT_TRUE(WaitFor([&] { return link.LineSent(); })); };
            link.SetWaiter(&waiter);
        } else {
            // The second round has no waiter; the 300 ms reply limit ends the request.
            SetTimeout("link.reply", 300);
        }
        EXPECT_FALSE(link.Execute("GET_V32CONFIG\r", reply, false));
        // line and error belong to the server thread until it has ended.
        server.join();
        link.SetWaiter(nullptr);
        SetTimeout("link.reply", 300000);
        EXPECT_EQ(line, "GET_V32CONFIG");
        EXPECT_EQ(error, givenUp ? ECONNRESET : 0) << (givenUp ? "given up" : "timed out");
        link.AllowCommands();
    }
    ::close(listener);
}

TEST_F(LinkTest, DataWhileNoCommandIsPendingIsDropped) {
    peer.SetResponder([](const std::string& line) -> Script {
        // Comes 100 ms after the request is over: a final line, a progress line and an unfinished
        // piece. The sleep below gives them time to arrive with no command pending.
        if (line == "A:1") return {SendBytes("OK:first\r"), Pause(100ms), SendBytes("OK:junk\rPROGRESS:9\t9\rhalf")};
        return sim::ServerAnswer(line);
    });
    EXPECT_EQ(Send("A:1\r"), "OK:first");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link.Reply(), "OK:first");
    // PROGRESS:9 was not counted; the reply to GET_INFO:6 then shows that "half" was not left in
    // front of the next line.
    EXPECT_EQ(link.Done(), 0);
    EXPECT_EQ(Send("GET_INFO:6\r"), "OK:Касса 6\t1\tТестовая касса");
}

TEST_F(LinkTest, ReplyLineLengthLimit) {
    struct Case {
        // Length of the reply line with its OK: prefix but without the closing \r.
        size_t length;
        // Empty means that the line itself is expected back unchanged.
        std::string expected;
    };
    for (const Case& c : {Case{4096, ""}, Case{4097, "ERROR:Переполнение буфера приема"}}) {
        // The prefix takes 3 bytes, so 4093 x's make a line of 4096, the longest accepted; one
        // more gives the overflow error.
        std::string line = "OK:" + std::string(c.length - 3, 'x');
        // Captured by copy, because the peer keeps the responder after this pass of the loop has
        // ended.
        peer.SetResponder([line](const std::string& l) -> Script {
            if (l == "BIG:1") return {SendBytes(line + "\r")};
            return sim::ServerAnswer(l);
        });
        std::string reply = Send("BIG:1\r");
        EXPECT_EQ(reply, c.expected.empty() ? line : c.expected) << c.length;
        // What is left of an over-long line never becomes the next reply.
        EXPECT_EQ(Send("GET_INFO:2\r"), "OK:Касса 2\t1\tТестовая касса") << c.length;
    }
}

TEST_F(LinkTest, ALineOfNoKnownKindEndsTheRequestWithBadData) {
    // A complete line that begins with none of OK:, ERROR: and PROGRESS: ends the request at once,
    // without waiting for the reply limit.
    peer.SetResponder([](const std::string&) -> Script { return {SendBytes("HELLO\r")}; });
    EXPECT_EQ(Send("GET_INFO:1\r"), "ERROR:Приняты ошибочные данные");
    EXPECT_FALSE(link.IsPending());
}

TEST_F(LinkTest, ServerDroppingTheConnectionEndsTheRequestAndTheNextCommandReconnects) {
    peer.SetResponder([](const std::string& line) -> Script {
        // The progress line does not count as an answer, so closing after it still leaves the
        // request open and it ends with the lost-connection error.
        if (line.rfind("GET_HISTORY:", 0) == 0) return {SendBytes("PROGRESS:1\t5\r"), sim::CloseConnection()};
        return sim::ServerAnswer(line);
    });
    std::string reply;
    EXPECT_FALSE(link.Execute("GET_HISTORY:2\r", reply, true));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Связь с Ravl сервером прервана"));
    EXPECT_EQ(Send("GET_INFO:2\r"), "OK:Касса 2\t1\tТестовая касса");
    EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(LinkTest, NewServerAddressDropsTheConnection) {
    EXPECT_EQ(Send("GET_INFO:2\r"), "OK:Касса 2\t1\tТестовая касса");
    sim::ControlPeer other;
    link.SetServer("127.0.0.1", other.Port());
    // SetServer alone replaces the stored reply, though no command was pending: the earlier OK:
    // line is gone as soon as the address changes.
    EXPECT_EQ(link.Reply(), "ERROR:Связь с Ravl сервером прервана");
    EXPECT_EQ(Send("GET_INFO:3\r"), "OK:Касса 3\t1\tТестовая касса");
    EXPECT_EQ(other.Lines(), std::vector<std::string>{"GET_INFO:3"});
}

TEST_F(LinkTest, LinesThatDoNotFitOrHoldACarriageReturnAreRefusedLocally) {
    std::string line;
    // "SERVICE:1" is 9 bytes, ";SEND_TODISPLAY:" 16 and the \r 1, so 229 characters of text make
    // exactly 255, the longest line accepted.
    EXPECT_TRUE(CSClientSocket::FormatCommand(line, "SERVICE:%d;SEND_TODISPLAY:%s\r", 1, std::string(229, 'a').c_str()));
    EXPECT_EQ(line.size(), 255u);
    EXPECT_EQ(Send(line), "OK:");
    EXPECT_FALSE(CSClientSocket::FormatCommand(line, "SERVICE:%d;SEND_TODISPLAY:%s\r", 1, std::string(230, 'a').c_str()));
    // A line that does not fit is emptied and not cut short, so no partial command is left to
    // send.
    EXPECT_TRUE(line.empty());

    // 255 characters and the \r make 256. SendCommand checks the length too, for lines not built
    // by FormatCommand.
    EXPECT_EQ(Send(std::string(255, 'a') + "\r"), "ERROR:Длина команды превышает допустимую");
    EXPECT_EQ(Send("SERVICE:1;SEND_TODISPLAY:a\rGET_INFO:1\r"), "ERROR:Недопустимый символ в команде");
    // Same error as a \r in the middle: a command must hold exactly one, as its last character.
    EXPECT_EQ(Send("GET_INFO:1"), "ERROR:Недопустимый символ в команде");
    // Only the 255-byte line got through; the other three were refused before anything was sent.
    EXPECT_EQ(peer.Lines().size(), 1u);
}

TEST_F(LinkTest, GetLogFileJoinsChunksWithoutTabs) {
    peer.SetResponder([](const std::string& line) -> Script {
        // The number after the colon is the chunk, counted from 0. Tabs are dropped from the text
        // and line feeds kept, since only \r ends a reply.
        if (line == "GET_LOGFILE:0") return {SendBytes("OK:строка 1\t\nстрока 2\t\n\r")};
        if (line == "GET_LOGFILE:1") return {SendBytes("OK:строка 3\t\n\r")};
        return {SendBytes("OK:\r")};
    });
    std::string text;
    EXPECT_TRUE(link.GetLogFile(text));
    EXPECT_EQ(text, U8(u8"строка 1\nстрока 2\nстрока 3\n"));
    // Chunks 0 and 1 carry text and the empty answer to chunk 2 ends the reading, hence three
    // requests.
    EXPECT_EQ(peer.Lines().size(), 3u);

    peer.SetResponder([](const std::string&) -> Script { return {SendBytes("OK:\r")}; });
    EXPECT_TRUE(link.GetLogFile(text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(peer.Lines().back(), "GET_LOGFILE:0");
    // A new read starts again at chunk 0. Its empty answer ends it after one request, on top of
    // the three before.
    EXPECT_EQ(peer.Lines().size(), 4u);

    peer.SetResponder([](const std::string& line) -> Script {
        if (line == "GET_LOGFILE:0") return {SendBytes("OK:a\r")};
        return {SendBytes("ERROR:Ошибка чтения лог-файла\r")};
    });
    EXPECT_FALSE(link.GetLogFile(text));
    // What came before the failing chunk stays in text, so the return value is what tells a whole
    // log from a partial one.
    EXPECT_EQ(text, "a");
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Ошибка чтения лог-файла"));
}

TEST(LinkFailures, NoConnectionGivesTheLinkErrorText) {
    // These tests have no fixture to clear the limits for them.
    ClearTimeouts();
    std::string reply;
    CSClientSocket never;   // never opened
    EXPECT_FALSE(never.SendCommand("GET_INFO:1\r", true, reply));
    EXPECT_EQ(reply, "ERROR:Ошибка связи с Ravl сервером");

    CSClientSocket noPeer;   // opened, no address given
    ASSERT_TRUE(noPeer.Open());
    EXPECT_FALSE(noPeer.SendCommand("GET_INFO:1\r", true, reply));
    EXPECT_EQ(reply, "ERROR:Ошибка связи с Ravl сервером");
    EXPECT_EQ(noPeer.Reply(), reply);

    CSClientSocket refused;   // nothing listens there
    ASSERT_TRUE(refused.Open());
    refused.SetTcpPeer("127.0.0.1", FreeTcpPort());
    // Even the form that does not wait reports a refused connect from the call itself.
    EXPECT_FALSE(refused.SendCommand("GET_INFO:1\r", false, reply));
    EXPECT_EQ(reply, "ERROR:Ошибка связи с Ravl сервером");

    CSClientSocket unresolved;
    ASSERT_TRUE(unresolved.Open());
    EXPECT_FALSE(unresolved.SetTcpPeer("::1", 6666));   // IPv6: no IPv4 address, no name server asked
    EXPECT_FALSE(unresolved.SendCommand("GET_INFO:1\r", true, reply));
    EXPECT_EQ(reply, "ERROR:Ошибка связи с Ravl сервером");
}

TEST(LinkFailures, ConnectGivesUpAfterTheConnectLimit) {
    FullListener full;
    ASSERT_GT(full.port, 0);
    // Gives the fillers' connects time to settle, so that the queue is full before the link tries.
    std::this_thread::sleep_for(100ms);

    SetTimeout("clientsocket.connect", 300);
    CSClientSocket link;
    ASSERT_TRUE(link.Open());
    link.SetTcpPeer("127.0.0.1", full.port);
    std::string reply;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.SendCommand("GET_INFO:1\r", true, reply));
    EXPECT_EQ(reply, "ERROR:Ошибка связи с Ravl сервером");
    // The lower bound shows that the connect waited for its limit and did not fail at once; 250
    // instead of 300 leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_FALSE(link.IsPending());
    ClearTimeouts();
}

}  // namespace

// The manager's server link against the real control server with test devices.
#include "common/logger.h"
#include "link/ravl_socket.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "tests/support/control/control_fixture.h"

namespace {

// In C++20 a u8 literal is an array of char8_t and does not convert to std::string, so its bytes
// are read through a const char*, unchanged.
std::string U8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

struct Box : IRavlErrorBox {
    std::vector<std::string> shown;
    void ShowError(const std::string& text) override { shown.push_back(text); }
};

struct Bar : IRavlProgress {
    std::vector<std::pair<int, int>> moves;   // (high, pos)
    int high = 0;
    // Kept so that SetPos can record each position together with the range it was given in.
    void SetRange(int, int h) override { high = h; }
    void SetPos(int p) override { moves.emplace_back(high, p); }
};

class RavlSocketServerTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        EqRow row;
        row.eqId = 5;
        AddRow(row);
        StartServer();
        SetTimeout("link.follow_poll", 5);
        ASSERT_TRUE(link.Open());
        link.SetErrorBox(&box);
        link.SetServer("127.0.0.1", m_port);
    }
    // Declared before link, so it is destroyed after it and the pointer handed to SetErrorBox
    // outlives the link.
    Box box;
    CRavlSocket link;
};

TEST_F(RavlSocketServerTest, FollowsADeviceLoadToItsEndWithTheBar) {
    ScriptOf(5).progressRows = 3;
    Bar bar;
    link.SetProgress(&bar);
    std::string reply;
    EXPECT_TRUE(link.Follow("SEND_PLU:5\t1\r", reply, true));
    // The bar is local to this test while the link is a fixture member, so the pointer is taken
    // back before the bar goes away.
    link.SetProgress(nullptr);
    EXPECT_EQ(reply, "");
    ASSERT_FALSE(bar.moves.empty());
    EXPECT_EQ(bar.moves.front(), std::make_pair(100, 0));
    EXPECT_EQ(ScriptOf(5).LastCall(), "LoadPlu(1)");
    EXPECT_EQ(link.Done(), 3);
    EXPECT_EQ(link.Total(), 3);
}

TEST_F(RavlSocketServerTest, ShowsTheServersErrorText) {
    std::string reply;
    EXPECT_FALSE(link.Execute("CLOSE_CASHIER:99\r", reply, true));
    ASSERT_EQ(box.shown.size(), 1u);
    EXPECT_EQ(box.shown[0], U8(u8"Оборудование 99 неизвестно."));
    EXPECT_TRUE(link.Execute("GET_INFO:5\r", reply, true));
    EXPECT_EQ(reply, U8(u8"info:\t1\tТест \"Устройство\""));
}

TEST_F(RavlSocketServerTest, GetLogFileReadsTheServersWholeLog) {
    // A log of several chunks, Cyrillic included.
    for (int i = 0; i < 60; ++i) LogPrint("[Test] строка журнала номер %d", i);
    std::string text;
    ASSERT_TRUE(link.GetLogFile(text));
    std::string onDisk = ReadFile(Cp1251ToUtf8(LoggerPath()));
    // A carriage return ends a reply line in this protocol, so the served text carries none and
    // the file's own are removed before the two are compared.
    std::erase(onDisk, '\r');
    // Guards the test itself: a log too short would not make the link ask for several chunks.
    EXPECT_GT(onDisk.size(), 3000u);
    // The log grows by the server's own lines while it is read; what was there before is served whole.
    EXPECT_EQ(text.substr(0, onDisk.size()), onDisk);
    EXPECT_TRUE(box.shown.empty());
}

}  // namespace

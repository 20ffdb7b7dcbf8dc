// VM 8119 registers on UDP that are switched off, behind the real ravlen: each datagram the server
// sends them comes back as "port unreachable", and the log must not take a line for each. A
// failure met again and again is told when it begins, once per log.repeat while it lasts and
// when it ends, however many datagrams go out meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/format.h"
#include "common/text.h"
#include "tests/server/registers/vm8117/vm8117_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRows = 30;
constexpr int kFirstRow = 100;

// Lines of the log and of its moved-out part that hold `text8` (UTF-8 the first of them in `first`).
size_t LinesHolding(const ServerInstall& install, const std::string& text8, std::string* first = nullptr) {
    size_t n = 0;
    for (const std::string& file : {install.Root() / "log/Ravlen.old", install.LogFile()})
        for (const std::string& line : LogLineTexts(file))
            if (Utf8ToCp1251(line).find(text8) != std::string::npos && n++ == 0 && first) *first = line;
    return n;
}

// The threads of process `pid` now.
std::set<std::string> ThreadsOf(int pid) {
    std::set<std::string> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Format("/proc/%d/task", pid), ec))
        ids.insert(entry.path().filename().string());
    return ids;
}

EquipmentRow SilentRow(int eqId, int port, int address) {
    EquipmentRow row;
    row.eqId = eqId;
    row.eqType = 51;
    row.interface = 5;
    row.portNumber = "UDP";
    SetLoopbackPeer(row, port, 0, 1, address);
    return row;
}

}  // namespace

TEST(Vm8119Silent, RegistersSwitchedOffOnOneUdpPortWriteABoundedLog) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    // One port number for every row, each register at a loopback address of its own where
    // nothing listens: every datagram is refused by the host.
    const int port = FreeTcpPort();
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(install.AddEquipment(SilentRow(kFirstRow + i, port, 2 + i))) << i;
    // Questions every 50 ms instead of every 4.3 s, the log's repeat every second.
    const auto repeat = 1000ms;
    install.AddTimeouts("vm8117.socket=50,vm8117.tick=20,vm8117.retry=5,log.repeat=1000");
    auto server = install.StartAndWait();
    ASSERT_TRUE(server) << install.LogFile();
    const auto start = std::chrono::steady_clock::now();
    LineClient client(install.Port());
    ASSERT_TRUE(client.Connected());
    const std::string refused = "Error 111: Connection refused";
    // Every row has told its failure once.
    ASSERT_TRUE(WaitFor([&] { return LinesHolding(install, refused) >= size_t(kRows); }, 20s, 100ms))
        << LinesHolding(install, refused);
    // GET_INFO asked of each row meanwhile sends datagrams of its own.
    const auto span = 4s;
    while (std::chrono::steady_clock::now() - start < span)
        for (int i = 0; i < kRows; ++i) client.Command(Format("GET_INFO:%d", kFirstRow + i));
    const double repeats = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / repeat;
    std::string first;
    const size_t lines = LinesHolding(install, refused, &first);
    // Told at its beginning, then once per repeat: per row at most 1 + the repeats that fit in the
    // span (one more for a repeat that falls on the edge).
    EXPECT_LE(lines, size_t(kRows * (2 + repeats))) << "datagrams refused told one line each, as " << first;

    // One register is switched on: its failure's end is told, once.
    sim::Vm8117Sim reg("127.0.1.2", port);
    EXPECT_TRUE(WaitFor([&] { return client.Command(Format("GET_INFO:%d", kFirstRow)).rfind("OK:12345678\t1", 0) == 0; },
                        10s, 50ms));
    const std::string back = "[ВМ 8119 (00000000)] Связь восстановлена";
    EXPECT_TRUE(WaitFor([&] { return LinesHolding(install, back) > 0; }, 5s));
    EXPECT_EQ(LinesHolding(install, back), 1u);
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// While its register does not say who it is, the device asks again at each idle tick, on one thread
// of its own: no thread is made per question (each would take memory of its own, and glibc's
// arenas fill from them). The server is held at the end of two questions in a row; no thread has
// come or gone between.
TEST(Vm8119Silent, TheRegisterIsAskedAgainOnTheSameThread) {
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    ASSERT_TRUE(install.AddEquipment(SilentRow(kFirstRow, FreeTcpPort(), 2)));
    install.AddTimeouts("vm8117.socket=50,vm8117.tick=20,vm8117.retry=5");
    TempDir dir;
    const std::string held = dir / "asked";
    auto server = install.StartAndWait({"RAVLEN_FAULT=vm8117.asked=hold:" + held});
    ASSERT_TRUE(server) << install.LogFile();
    std::set<std::string> first;
    // The first question is asked while the server still starts.
    for (int question = 0; question < 4; ++question) {
        ASSERT_TRUE(WaitFor([&] { return FileExists(held); }, 20s)) << "question " << question;
        const std::set<std::string> threads = ThreadsOf(server->Pid());
        if (question == 1) {
            first = threads;
        } else if (question > 1) {
            EXPECT_EQ(threads, first) << "question " << question;
        }
        ::unlink(held.c_str());
    }
    // A question that reaches the point again during the stop is let go as well.
    server->Signal(SIGTERM);
    EXPECT_TRUE(WaitFor([&] {
        ::unlink(held.c_str());
        return !server->Running();
    }, 20s));
    EXPECT_EQ(server->Wait(1s), 0);
}

// How often the real ravlen reads its settings store, seen from outside: every open of hklm.reg
// in its folder is counted through inotify while the server starts with a full equipment table
// and reloads.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "platform/unique_fd.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"

namespace {

// Opens of one file of a folder, as the kernel reports them.
class FileOpens {
public:
    FileOpens(const std::string& folder, std::string name) : m_name(std::move(name)) {
        m_fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // Closes are watched too: the kernel merges an event into an identical one still unread,
        // so opens count one by one only with the closes between them.
        m_watching = m_fd && ::inotify_add_watch(m_fd.Get(), folder.c_str(), IN_OPEN | IN_CLOSE) >= 0;
    }
    bool Watching() const { return m_watching; }
    // Opens seen so far.
    int Count() {
        alignas(inotify_event) char buf[65536];
        for (ssize_t n; (n = ::read(m_fd.Get(), buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_OPEN) && e->len && m_name == e->name) ++m_count;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return m_count;
    }

private:
    std::string m_name;
    UniqueFd m_fd;
    bool m_watching = false;
    int m_count = 0;
};

}  // namespace

// 255 devices, each with its trace switch and port to look up: the start reads the store once,
// and so does a reload; what the store says still reaches every device.
TEST(SettingsReads, AStartAndAReloadReadTheStoreOnceWhateverTheNumberOfDevices) {
    ServerInstall install(SqlBackend::Sqlite);
    ASSERT_TRUE(install.Ready()) << install.Why();
    for (int eqId = 1; eqId <= 255; ++eqId) {
        EquipmentRow row;
        row.eqId = eqId;
        row.eqType = 11;   // AMS-100F on a serial line that is not there: looked up, not opened
        row.portNumber = Format("COM%d", 5000 + eqId);
        ASSERT_TRUE(install.AddEquipment(row));
    }
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, CRegConfig::kKey + std::string("\\Tracer"), "7", 1), RegStatus::Ok);
    // The watchdog's first pass well after the start and the reload request below.
    install.AddTimeouts("watchdog.step=3000");
    FileOpens opens(install.Root() / "etc", "hklm.reg");
    ASSERT_TRUE(opens.Watching());

    auto server = install.StartAndWait();
    ASSERT_TRUE(server);
    EXPECT_EQ(opens.Count(), 1);
    EXPECT_TRUE(FileExists(install.Root() / "log/Trace7.log"));
    EXPECT_FALSE(FileExists(install.Root() / "log/Trace8.log"));

    LineClient client(install.Port());
    const std::string config = client.Command("GET_V32CONFIG");
    ASSERT_EQ(config.rfind("OK:", 0), 0u);
    ASSERT_EQ(client.Command("SET_V32CONFIG:" + config.substr(3)), "OK:");
    const int saved = opens.Count();   // the save's own reads and writes (the reload waits for the watchdog)
    ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, std::chrono::seconds(30)));
    EXPECT_EQ(opens.Count() - saved, 1);
    client.Close();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(std::chrono::seconds(30)), 0);
}

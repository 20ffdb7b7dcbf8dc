// The watchdog's reload inside the test process: the real server start with its control server
// and watchdog, over test devices that a test can hold inside a command.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/registry.h"
#include "common/timeouts.h"
#include "server/control/device_factory.h"
#include "server/device/server_config.h"
#include "server/service/server.h"
#include "tests/support/control/control_fixture.h"
#include "tests/support/server/server_fixture.h"

namespace {

class ReloadTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        WriteSqlSettings(m_db->PortableSettings());
        m_port = FreeTcpPort();
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "TCPPort", std::to_string(m_port)),
                  RegStatus::Ok);
        auto config = std::make_unique<CRegConfig>();
        ASSERT_TRUE(config->Load());
        SetServerConfig(std::move(config));
        SetTimeout("watchdog.step", 20);
        AddRow({7, kTestType, 3, "seven"});
        ASSERT_EQ(::StartServer(), 0);
        m_started = true;
    }
    void TearDown() override {
        if (m_started) ::StopServer();
        SetServerConfig(nullptr);
        ControlTest::TearDown();
    }

    size_t LogCount(const std::string& line) {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++n;
        return n;
    }

    bool m_started = false;
};

}  // namespace

// The reload waits for a command running on a device; a configuration saved in that time still
// gets its reload.
TEST_F(ReloadTest, AConfigurationSavedWhileAReloadRunsGetsAReloadOfItsOwn) {
    ScriptOf(7).Hold();
    LineClient busy(m_port);
    busy.SendRaw("SEND_PLU:7\r");
    ASSERT_TRUE(ScriptOf(7).WaitInside(1));

    LineClient client(m_port);
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
    ASSERT_TRUE(WaitFor([&] { return LogCount("[Ravlen] Перезагрузка сервера.") == 1; }));
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
    ScriptOf(7).Release();
    EXPECT_EQ(busy.Final(), "OK:");

    EXPECT_TRUE(WaitFor([&] { return LogCount("[Ravlen] Cервер перезагружен.") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several passes: no third reload
    EXPECT_EQ(LogCount("[Ravlen] Перезагрузка сервера."), 2u);
}

// A reload that throws (here a device that cannot be made, once) ends that pass only: the
// watchdog lives on, and its next pass reloads again and brings the devices back.
TEST_F(ReloadTest, AReloadThatThrowsIsTriedAgainAtTheNextPass) {
    constexpr int kThrowingType = 9;
    std::atomic<int> attempts{0};
    struct Registered {
        ~Registered() { UnregisterDeviceType(kThrowingType); }
    } registered;
    ASSERT_TRUE(RegisterDeviceType(kThrowingType, [&](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
        if (attempts++ == 0) throw std::runtime_error("no memory for the device");
        return std::make_shared<CTestDevice>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.eqInfo);
    }));
    AddRow({9, kThrowingType, 3, "nine"});
    LineClient client(m_port);
    const std::string text = client.Command("GET_V32CONFIG").substr(3);
    EXPECT_EQ(client.Command("SET_V32CONFIG:" + text), "OK:");
    EXPECT_TRUE(WaitFor([&] { return LogCount("[Ravlen] Cервер перезагружен.") == 1; }));
    EXPECT_EQ(LogCount("[Ravlen] Ошибка при перезагрузке сервера."), 1u);
    EXPECT_NE(LogText().find("no memory for the device"), std::string::npos);
    for (const char* line : {"GET_INFO:9", "GET_INFO:7"}) EXPECT_EQ(client.Command(line).rfind("OK:", 0), 0u) << line;
}

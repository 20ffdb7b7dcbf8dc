// Families whose devices run threads of their own beside the link's (CEQL's request and tape
// threads, Novitus's request and journal threads, the cashier program's poll): those threads read
// the register's conversation, so they start only once the device holds the one it goes on with.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <filesystem>
#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/server/external/loopback_row.h"

using namespace std::chrono_literals;

// Each device is made again (EQ_UPDATE) while the change holds it right after its constructor,
// before it has taken over its conversation: none of its threads has started then; they start
// before the change answers.
TEST_P(FinishTest, ADevicesOwnThreadsStartOnlyOnceItHoldsItsConversation) {
    FamilyRow ceql;
    ceql.eqId = 25;
    ceql.eqType = 25;
    ceql.mode = 1;
    ceql.portNumber = "COM4";
    auto pty = AddSerialRegister(ceql);
    ASSERT_TRUE(pty);
    const int nobody = FreeTcpPort();
    FamilyRow novitus = LoopbackRow(72, 72, kModeOnLine, nobody);
    AddEquipment(novitus);
    AddEquipment(LoopbackRow(30, 30, kModeOnLine, nobody));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    TempDir points;
    const std::string made = points / "made", started = points / "started";
    const auto startedCount = [&] {
        std::error_code e;
        const auto n = std::filesystem::file_size(started, e);
        return e ? uintmax_t(0) : n;
    };
    for (const auto& [name, eqId] : {std::pair<const char*, int>{"CEQL", 25}, {"Novitus", 72}, {"cashier program", 30}}) {
        SCOPED_TRACE(name);
        ArmFaultPoint("eqenum.create=hold:" + made + ";device.threads=mark:" + started);
        const uintmax_t before = startedCount();
        auto update = std::async(std::launch::async, [this, eqId = eqId] { return Reply(Format("EQ_UPDATE:%d", eqId)); });
        ASSERT_TRUE(WaitFor([&] { return ::access(made.c_str(), F_OK) == 0; }, 10s, 2ms)) << "the device was not made";
        EXPECT_EQ(startedCount(), before) << "its threads run before it holds its conversation";
        ArmFaultPoint("device.threads=mark:" + started);
        ::unlink(made.c_str());
        EXPECT_EQ(update.get(), "OK:");
        EXPECT_EQ(startedCount(), before + 1) << "its threads did not start";
    }
}

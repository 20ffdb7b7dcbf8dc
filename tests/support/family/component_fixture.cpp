#include "tests/support/family/component_fixture.h"

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/devkit/vendor_component.h"

std::string TestPluginDir() { return RAVLEN_TEST_PLUGIN_DIR; }

void ComponentTerminalTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or a fatal failure in the base returns from the base's function only, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, devkit::kPluginDirValue, RAVLEN_TEST_PLUGIN_DIR),
              RegStatus::Ok);
    component = std::make_unique<sim::PayComponentControl>(RAVLEN_TEST_PLUGIN_DIR);
    ASSERT_TRUE(component->Loaded());
    ServerSqlFlags flags;
    flags.penny = true;
    UseFlags(flags);
}

void ComponentTerminalTest::TearDown() {
    if (component) component->Release();
    FamilyTest::TearDown();
    // Null when SetUp stopped early; TearDown runs even then.
    if (component) {
        if (expectTextsReleased) {
            EXPECT_EQ(component->Outstanding(), 0) << "texts of the component not released";
        }
        EXPECT_EQ(component->Overlaps(), 0) << "two operations on the terminal at once";
    }
    component.reset();
}

FamilyRow ComponentTerminalTest::TerminalRow(int eqId, int eqType, const std::string& factoryNumber,
                                             const std::string& eqInfo) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = eqType;
    row.mode = kModePaymentTerminal;
    row.factoryNumber = factoryNumber;
    row.eqInfo = eqInfo;
    return row;
}

void ComponentTerminalTest::StartTerminal(int eqId) {
    m_terminalId = eqId;
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    device = table->Lookup(eqId);
    ASSERT_TRUE(device);
}

std::string ComponentTerminalTest::Service(const std::string& args, int eqId) {
    // An `eqId` of 0 means the terminal of StartTerminal: after StartTerminal(7), the arguments
    // "X" go out as "SERVICE:7;X".
    return Command(Format("SERVICE:%d;%s", eqId ? eqId : m_terminalId, args.c_str()));
}

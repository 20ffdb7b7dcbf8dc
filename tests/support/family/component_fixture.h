#pragma once
// The base of the payment terminals that drive a vendor's component: the plug-in folder holds
// the stand-in components (tests/sim/payment_component), the test holds the one that plays
// results and records calls, and the penny flag is set. The family adds its rows in SetUp (after
// the base's, returning when it skipped or failed) and then calls StartTerminal. Every test ends
// with no two operations having been on the component at once.
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "tests/sim/payment_component/component_control.h"
#include "tests/support/family/family_fixture.h"

// The folder of the stand-in components.
std::string TestPluginDir();

class ComponentTerminalTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A terminal row (payment terminal mode) whose eqInfo names its component.
    static FamilyRow TerminalRow(int eqId, int eqType, const std::string& factoryNumber, const std::string& eqInfo);
    // Starts the server; `device` is the terminal `eqId` of the equipment table.
    void StartTerminal(int eqId);
    // A SERVICE line to the terminal (by default the one started).
    std::string Service(const std::string& args, int eqId = 0);

    // A component that hands texts to the terminal gets every one of them back by the time the
    // server stopped.
    bool expectTextsReleased = false;
    std::unique_ptr<sim::PayComponentControl> component;
    std::shared_ptr<ICashReg> device;

private:
    int m_terminalId = 0;
};

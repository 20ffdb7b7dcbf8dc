#include "tests/server/peripherals/newland/newland_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/control/control_port.h"

void NewlandTest::SetUp() {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoods("1234", "Молоко 2,5%", 56.4);
    AddGoods("5678", "Хлеб", 99.6);
}

void NewlandTest::TearDown() { FamilyTest::TearDown(); }

void NewlandTest::AddGoods(const std::string& plu, const std::string& name, double price, double q) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '%s', '%s', %.2f, 1, %.4f, 0, 0, 0, 0)",
                                plu.c_str(), name.c_str(), price, q)));
}

void NewlandTest::StartServer(bool udp, bool penny) {
    ServerSqlFlags flags;
    flags.penny = penny;
    UseFlags(flags);
    overUdp = udp;
    listenPort = ListenablePort();
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 74;
    row.mode = 0;
    row.interface = 5;
    row.portNumber = udp ? "UDP" : "TCP/IP";
    row.baudRate = listenPort;
    // The checker's address, 127.0.0.1, in the row's four address bytes.
    row.parity = 127;
    row.dataBit = 0;
    row.stopBit = 0;
    row.flowControl = 1;
    AddEquipment(row);
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    bool placed = false;
    for (const auto& device : table->Devices()) placed = placed || device->eqId == kEqId;
    ASSERT_TRUE(placed) << "the checker's row made no device";
}

std::unique_ptr<sim::NewlandSim> NewlandTest::Checker(const char* address) {
    auto checker = overUdp ? sim::NewlandSim::OverUdp(listenPort, address)
                           : sim::NewlandSim::OverTcp(listenPort, address);
    WatchViolations(checker->ViolationRecord());
    return checker;
}

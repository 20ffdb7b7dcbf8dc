/*
 * Stocks two goods for every test and builds simulators over UDP or TCP as overUdp says.
 */
#include "tests/server/peripherals/newland/newland_fixture.h"

void NewlandTest::SetUp() {
    CheckerTest::SetUp();
    // A skip or failure in the base SetUp returns only from that call, so it is checked again
    // before goods are added.
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoods("1234", "Молоко 2,5%", 56.4);
    AddGoods("5678", "Хлеб", 99.6);
}

std::unique_ptr<sim::NewlandSim> NewlandTest::Checker(const char* address) {
    auto checker = overUdp ? sim::NewlandSim::OverUdp(listenPort, address) : sim::NewlandSim::OverTcp(listenPort, address);
    WatchViolations(checker->ViolationRecord());
    return checker;
}

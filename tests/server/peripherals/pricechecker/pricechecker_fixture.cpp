/*
 * Stocks two goods for every test and hands out a price checker simulator on the transport in
 * overUdp, with its violation record watched.
 */
#include "tests/server/peripherals/pricechecker/pricechecker_fixture.h"

void PriceCheckerTest::SetUp() {
    CheckerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddGoods("1234", "Молоко 2,5%", 56.4);
    AddGoods("5678", "Хлеб", 99.6);
}

std::unique_ptr<sim::PriceCheckerSim> PriceCheckerTest::Checker(const char* address) {
    auto checker = overUdp ? sim::PriceCheckerSim::OverUdp(listenPort, address) : sim::PriceCheckerSim::OverTcp(listenPort, address);
    WatchViolations(checker->ViolationRecord());
    return checker;
}

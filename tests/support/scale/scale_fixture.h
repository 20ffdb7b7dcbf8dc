#pragma once
// A label scale under test on the family fixture: its equipment row on a pty (interface 0, COM3)
// or a loopback port (interface 1), over a fresh database with goods and the device's goods
// list, the penny flag set.
#include <functional>
#include <memory>
#include <string>

#include "tests/sim/harness/pty_pair.h"
#include "tests/support/family/family_fixture.h"

// The local date `days` from today as "YYYY-MM-DD", for a goods row's bDate.
std::string DateAhead(int days);

struct ScaleRow {
    int eqId = 0;
    int eqType = 0;
    int interface = 0;        // 0 serial (COM3 on the pty), 1 network
    int port = 0;             // network: the peer's port on 127.0.0.hostOctet
    bool udp = false;         // network: portNumber "UDP"
    int netNumber = 0;
    std::string factoryNumber;
    std::string compsw;
    std::string eqInfo;
    int hostOctet = 1;        // scales that listen on a loopback address of their own
};

struct GoodsRow {
    std::string plu;
    std::string name;
    double price = 0;
    double sq = 0;
    std::string info;
    int department = 1;
};

class ScaleTest : public FamilyTest {
protected:
    void SetUp() override;

    void AddGoods(const GoodsRow& goods);
    // One goods row of the device's list; bDate "YYYY-MM-DD" or empty; flag 1 marks it for loading.
    void AddOffline(int eqId, int npp, const std::string& plu, int bDays = 0, const std::string& bDate = "",
                    int flag = 1);
    void AddScale(const ScaleRow& row);
    // A serial scale on a pty of its own, which the rows know as `port`, rather than COM3.
    void SerialScale(const ScaleRow& row, const std::string& port);
    // A networked scale that listens on a loopback address of its own (127.0.0.2 .. 241):
    // `open(octet)` builds it there and says whether it got its ports, which another test may
    // hold; up to 30 addresses are tried. False when none served.
    static bool OpenOnOwnAddress(const std::function<bool(int octet)>& open);
    // The simulator Sim(octet) on an address of its own, and its row.
    template <class Sim>
    std::shared_ptr<Sim> OnOwnAddress(ScaleRow row) {
        std::shared_ptr<Sim> device;
        EXPECT_TRUE(OpenOnOwnAddress([&](int octet) {
            device = std::make_shared<Sim>(octet);
            row.hostOctet = octet;
            return device->Port() != 0;
        }));
        AddScale(row);
        return device;
    }
    std::string Command(const std::string& line, std::vector<std::string>* progress = nullptr) {
        return client->Command(line, progress);
    }

    std::unique_ptr<sim::PtyPair> pty;
};

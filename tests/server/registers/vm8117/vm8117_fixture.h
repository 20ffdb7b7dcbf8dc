#pragma once
// A VM 8117 register (row 7) with its simulator on a pty or on UDP and TCP of a loopback address
// of its own, in the server's equipment table behind its control server, over a fresh database
// with goods and clients.
#include <memory>
#include <string>

#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/vm8117/vm8117_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

constexpr int kEqId = 7;
extern const char* const kMilk;    // goods 1234, 12.50, department 2, 10 in stock
extern const char* const kBread;   // goods 5678, 30.00, department 1, 20 in stock, weighed

class Vm8117Test : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The register on the network (interface 5) or on a pty, with eqInfo and its row's extras.
    void StartNetwork(const std::string& eqInfo = "", int eqType = 41, int paymTermId = 0);
    void StartSerial(const std::string& eqInfo = "", int eqType = 41);
    // Waits until the link's first clock reading (the idle tick asks while the number is unknown)
    // has made each register's number known.
    void WaitIdentity();
    void UseCredit(bool on);
    void AddOfflinePlu(int npp, const std::string& plu);
    void AddOfflineClient(int npp, const std::string& code);

    std::string Hist(const std::string& where) { return "SELECT COUNT(*) FROM history WHERE eqId = 7 AND " + where; }
    bool WaitCount(const std::string& sql, long n);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    // The commands the server sent, for failure messages.
    std::string Trace();

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Vm8117Sim> reg;
    std::unique_ptr<sim::Vm8117BlockSim> blocks;
    std::string address;
    int regPort = 0;
    ServerSqlFlags flags;
    int lockNal = 0;
    // A second register (row 8) on another address with the same port number.
    bool secondRegister = false;
    std::unique_ptr<sim::Vm8117Sim> reg2;   // the register's row: cash sales only with a goods code
    // Extra rows (a payment terminal) added before the server starts.
    std::vector<FamilyRow> extraRows;
    // Passed once a clock reading has made a register's number known.
    std::unique_ptr<PassedPoint> identified;
};

// Receipt records as the register writes them (32 bytes).
namespace rec {
std::string Sale(const std::string& code, uint32_t price, uint32_t q, uint32_t sum, uint8_t dept = 1,
                 bool refund = false, uint8_t type = 19);
std::string Payment(uint8_t paymentType, uint32_t amount);
std::string Close(uint32_t total, uint32_t change, uint32_t number, bool refund = false, int day = 1);
std::string Begin(uint8_t type, int day, int month, int hour, int minute, uint32_t number = 0);
std::string Full(const std::string& record32, int day, int month, int hour, uint32_t number);
}  // namespace rec

class ServerInstall;
class BackgroundProcess;
// The installed ravlen program started; true once row 27 (on COM7) tells its register 12345678
// known, `server` then the running program.
bool StartKnowingRow27(ServerInstall& install, std::unique_ptr<BackgroundProcess>& server);

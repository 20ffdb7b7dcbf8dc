#pragma once
// The Fasy Pos6200 register of equipment row 1 on a pty with the register simulator on the other
// side, its linked Lanecom payment terminal (row 30) on loopback TCP, in the server's own
// equipment table behind its control server, over a fresh database with goods and a client.
#include <memory>
#include <string>

#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/sim/pos6200/pos6200_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/family/family_fixture.h"

constexpr int kRegisterId = 1;
constexpr int kTerminalId = 30;
constexpr int kSlipTerminalId = 31;   // a TR-POS32 that gives card cheques
constexpr char kIdentity[] = "12345678";

class Pos6200Test : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    struct Options {
        int eqType = 1;
        int mode = 1;          // 2: fiscal printer
        int netNumber = 0;     // the card amount's rounding step
        bool terminal = true;  // a linked payment terminal
        int terminalId = kTerminalId;
        bool greetsFiscal = true;   // with mode 2: the register's greeting says fiscal mode
        std::string eqInfo;
        int flowControl = 0;
    };
    // Adds the rows, starts the simulators and the server, and waits for the first greeting.
    void Start(const Options& options);
    void Start() { Start(Options{}); }

    // Queues one request and waits until the register has its answer (or gave up).
    std::string Ask(const std::string& code, const std::string& payload);
    // The rows of history of a device matching `where` (after "eqId = n AND").
    long Rows(const std::string& where, int eqId = kRegisterId);
    std::string Value(const std::string& column, const std::string& where, int eqId = kRegisterId);
    bool WaitRows(const std::string& where, long n, int eqId = kRegisterId);
    void AddOfflinePlu(int npp, const std::string& plu, bool marked = true);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa, int department);
    double Stock(const std::string& plu);

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::Pos6200Sim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
    std::unique_ptr<sim::TRPosSim> slipTerminal;
};

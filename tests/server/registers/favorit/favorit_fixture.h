#pragma once
// The Favorit register of equipment row 4 on a pty with the register simulator on the other side,
// optionally linked to a Lanecom card terminal (row 30) on loopback TCP, in the server's own
// equipment table behind its control server, over a fresh database with goods and clients.
#include <memory>
#include <string>

#include "tests/sim/favorit/favorit_sim.h"
#include "tests/sim/lanecom/lanecom_sim.h"
#include "tests/sim/trpos/trpos_sim.h"
#include "tests/support/family/family_fixture.h"

constexpr int kEqId = 4;
constexpr int kTerminalId = 30;
extern const char* const kIdentity;   // the register's identity text
extern const char* const kMilk;       // goods 1234, 12.50, 10 in stock
extern const char* const kBread;      // goods 5678, 30.00, discount -10 %, 20 in stock

// The card terminal the register is linked to.
enum class Terminal { None, Lanecom, TRPos };

class FavoritTest : public FamilyTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The register's row (version 1 = client cards; penny = the command codes with bit 7), its
    // simulator, the terminal when asked, and the server; returns when the server knows the
    // register.
    void Start(bool cards = true, int penny = 1, Terminal terminal = Terminal::None);
    void AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name, double price,
                      double q, double summa);
    // Queues one message and waits until the register has sent it and the line is idle again.
    bool Send(const std::string& records);
    bool WaitCount(const std::string& sql, long n);
    long History(const std::string& where = "");
    std::string Texts(size_t document);

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::FavoritSim> reg;
    std::unique_ptr<sim::LanecomSim> terminal;
    std::unique_ptr<sim::TRPosSim> trpos;
    bool extended = true;
};

/*
 * Sets up an in-memory register simulator and a seeded goods database around the server under
 * test. SetUp opens the pty and inserts two goods, but starts nothing. A test then calls
 * StartServer, which adds the equipment row and attaches the simulator before the server runs, and
 * WaitReady, which polls until the identity arrives. Ticket rows and count polling go straight to
 * the database.
 */
#include "tests/server/registers/ams100f/ams100f_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

const char* const kWaitKey = "ams100f.wait";

void Ams100Test::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that call, so it must be checked
    // here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The register answers at once; the designed waits only slow each test down.
    ShortenTimeouts({{kWaitKey, 1000}, {"ams100f.event", 500}, {"ams100f.phase_switch", 10}});
    ServerSqlFlags flags;
    flags.penny = true;
    flags.enableQuantity = true;
    UseFlags(flags);

    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);

    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '5678', '%s', 30, 1, 20, 0, 0, 0, 0)", kBread)));
}

void Ams100Test::StartServer() {
    // COM3 at 9600 baud, 8 data bits, one stop bit; the link sets the parity itself.
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 11;
    // The row and the simulator share variant, so a test must change it before calling
    // StartServer.
    row.version = variant;
    row.netNumber = kAddress;
    row.portNumber = "COM3";
    row.parity = 3;
    AddEquipment(row);
    // Without this, make_unique would build the new simulator before the assignment destroyed the
    // old one.
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::Ams100Sim>(*pty, kAddress, variant);
    WatchViolations(reg->ViolationRecord());
    reg->SetIdentity("12345678", "345678");
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    bool placed = false;
    for (const auto& device : table->Devices()) placed = placed || device->eqId == kEqId;
    ASSERT_TRUE(placed) << "the register's row made no device";
}

void Ams100Test::WaitReady() {
    ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", kEqId)).find("\t1\t") != std::string::npos; },
                        15s, 20ms));
}

void Ams100Test::TearDown() {
    // The server stops first, then the register leaves.
    FamilyTest::TearDown();
    // The simulator was built on *pty, so it must go before the pty.
    reg.reset();
    pty.reset();
}

void Ams100Test::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                              double price, double q, double summa, int department) {
    // Values are rounded to the printed digits: a q of 0.12345 is stored as 0.123.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa, department)));
}

bool Ams100Test::WaitCount(const std::string& sql, long n) {
    // The match is exact: with n = 1, a jump from 0 to 2 rows between polls keeps waiting.
    return WaitFor([&] { return db->Count(sql) == n; }, 15s, 50ms);
}

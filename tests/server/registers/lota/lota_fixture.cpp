/*
 * Sets up a Lota register and the server for one test. SetUp opens the port and puts two goods
 * into the fresh database; the test then calls StartServer, which writes the equipment row, puts
 * the simulator on the pty and only then starts the server on that row. The remaining helpers add
 * goods and ticket rows for later commands, or wait for and describe results. They share the
 * database and the simulator, so Trace needs StartServer to have run.
 */
#include "tests/server/registers/lota/lota_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

void LotaTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or failure in the base returns only from the base, and the database may then not be
    // there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The register's silences are short in tests: three of them give a request up.
    ShortenTimeouts({{"lota.event", 300}});
    ASSERT_TRUE(OpenPort("COM2"));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '5678', '%s', 30, 1, 20, 0, 0, 0, 0)", kBread)));
}

void LotaTest::StartServer(int mode, int lockNal, const std::string& portName) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 5;
    row.mode = mode;
    row.netNumber = kAddress;
    row.portNumber = portName;
    AddEquipment(row);
    if (lockNal) {
        ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET lockNal = %d WHERE eqId = %d", lockNal, kEqId)));
    }
    reg.reset();  // one reader on the line at a time
    // Mode 1 makes an on-line register.
    reg = std::make_unique<sim::LotaSim>(*pty, kAddress, mode == 1);
    WatchViolations(reg->ViolationRecord());
    reg->SetIdentity("12345678", 42, 11, 3, 25);
    ServerSqlFlags flags = GetServerSqlFlags();
    // The device takes the penny flag when it is made, so a change needs a new start.
    flags.penny = penny != 0;
    flags.enableQuantity = true;
    UseFlags(flags);
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    bool placed = false;
    // Without this check a rejected row would show only later, as puzzling command errors.
    for (const auto& device : table->Devices()) placed = placed || device->eqId == kEqId;
    ASSERT_TRUE(placed) << "the register's row made no device";
}

void LotaTest::AddOfflinePlu(int npp, const std::string& plu, bool marked) {
    // Unmarked is NULL, not 0, the state SEND_PLU leaves after loading.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %s)", kEqId, npp,
                                plu.c_str(), marked ? "1" : "NULL")));
}

void LotaTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                            double price, double q, double summa, int department) {
    // Price and sum are rounded to two decimals here, quantity to three.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa, department)));
}

bool LotaTest::WaitCount(const std::string& sql, long n) {
    return WaitFor([&] { return db->Count(sql) == n; }, 10s, 20ms);
}

std::string LotaTest::Trace() {
    std::string s;
    for (const std::string& r : reg->Requests()) s += sim::Hex(r) + " | ";
    return s;
}

/*
 * Puts goods and one listener row into the test's database, then starts the server over them. The
 * row must be in place before the start, because the equipment table is built from the rows at
 * that moment.
 */
#include "tests/support/family/checker_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/control/control_port.h"

void CheckerTest::AddGoods(const std::string& plu, const std::string& name, double price, double q) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '%s', '%s', %.2f, 1, %.4f, 0, 0, 0, 0)",
                                plu.c_str(), name.c_str(), price, q)));
}

void CheckerTest::StartListener(int eqId, int eqType, bool udp, bool penny) {
    ServerSqlFlags flags;
    flags.penny = penny;
    // The flags go in before the start, which builds the table with the penny value they leave.
    UseFlags(flags);
    overUdp = udp;
    listenPort = ListenablePort();
    AddEquipment(ListenerRow(eqId, eqType, udp, listenPort));
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    bool placed = false;
    // A row can fail to become a device without the start failing, so the table itself is
    // searched.
    for (const auto& device : table->Devices()) placed = placed || device->eqId == eqId;
    ASSERT_TRUE(placed) << "the checker's row made no device";
}

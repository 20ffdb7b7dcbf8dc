/*
 * Puts a scale's test data into the database that the base fixture opens. SetUp must have run
 * first, since it sets the flags and opens the pty behind COM3. AddScale turns a ScaleRow into the
 * base's equipment row and then fills in further columns by an update; SerialScale builds on it
 * for a scale on another port.
 */
#include "tests/support/scale/scale_fixture.h"

#include <ctime>
#include <random>

#include "common/format.h"

std::string DateAhead(int days) {
    std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

void ScaleTest::SetUp() {
    FamilyTest::SetUp();
    // A skip in the base's SetUp returns only from that function, so it is checked again here
    // before the setup goes on.
    if (IsSkipped()) return;
    ServerSqlFlags flags;
    flags.penny = true;
    UseFlags(flags);
    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
}

void ScaleTest::AddGoods(const GoodsRow& g) {
    // An empty info is stored as NULL, not as an empty string; price keeps two decimals and sq
    // three.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, info,"
                                " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, 0, %.3f, 0, %s, 0, 0)",
                                g.plu.c_str(), g.name.c_str(), g.price, g.department, g.sq,
                                g.info.empty() ? "NULL" : ("'" + g.info + "'").c_str())));
}

void ScaleTest::SerialScale(const ScaleRow& row, const std::string& port) {
    // AddScale writes COM3 for a serial row, so the port can be replaced only after it.
    AddScale(row);
    ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET portNumber = '%s' WHERE eqId = %d", port.c_str(), row.eqId)));
}

bool ScaleTest::OpenOnOwnAddress(const std::function<bool(int octet)>& open) {
    std::mt19937 random(std::random_device{}());
    for (int tries = 0; tries < 30; ++tries)
        if (open(2 + int(random() % 240))) return true;
    return false;
}

void ScaleTest::AddOffline(int eqId, int npp, const std::string& plu, int bDays, const std::string& bDate, int flag) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, bDate, bDays, flag) VALUES (%d, %d, '%s',"
                                " 0, %s, %d, %d)",
                                eqId, npp, plu.c_str(), bDate.empty() ? "NULL" : ("'" + bDate + "'").c_str(), bDays,
                                flag)));
}

void ScaleTest::AddScale(const ScaleRow& r) {
    FamilyRow row;
    row.eqId = r.eqId;
    row.eqType = r.eqType;
    row.mode = 0;
    row.interface = r.interface;
    row.eqInfo = r.eqInfo;
    row.netNumber = r.netNumber;
    if (r.interface == 1) {
        row.portNumber = r.udp ? "UDP" : "";
        SetLoopbackPeer(row, r.port, 0, 0, r.hostOctet);
    } else {
        row.portNumber = "COM3";
    }
    AddEquipment(row);
    ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET factoryNumber = '%s', compsw = '%s' WHERE eqId = %d",
                                r.factoryNumber.c_str(), r.compsw.c_str(), r.eqId)));
}

#include "tests/support/scale/scale_fixture.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"
#include "tests/support/test_support.h"

void ScaleTest::SetUp() {
    db = std::make_unique<SqlTestDb>(GetParam());
    if (!db->Ready()) GTEST_SKIP() << db->Why();
    ASSERT_TRUE(MakeDirs(RavlenLogDir()));
    ASSERT_TRUE(MakeDirs(RavlenLibDir()));
    config = std::make_unique<CRegConfig>();
    ASSERT_TRUE(config->WriteDefaults());
    ASSERT_TRUE(config->Load());
    SetLogger(std::make_unique<CLogger>(config->Get(CRegConfig::LogFile)));
    ServerSqlFlags flags;
    flags.penny = true;
    flags.serverId = config->ServerNumber();
    SetServerSqlFlags(flags);
    pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(pty->Valid());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM3", pty->SlavePath()), RegStatus::Ok);
}

void ScaleTest::TearDown() {
    if (m_violations) {
        std::vector<std::string> seen = m_violations();
        EXPECT_TRUE(seen.empty()) << "protocol violations: " << ::testing::PrintToString(seen);
    }
    client.reset();
    server.reset();
    if (table) table->RemoveAll();
    SetEqEnum(nullptr);
    table.reset();
    TakeLogger();
    config.reset();
    db.reset();
    ClearTimeouts();
    SetServerSqlFlags(ServerSqlFlags{});
}

void ScaleTest::AddGoods(const GoodsRow& g) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, info,"
                                " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, 0, %.3f, 0, %s, 0, 0)",
                                g.plu.c_str(), g.name.c_str(), g.price, g.department, g.sq,
                                g.info.empty() ? "NULL" : ("'" + g.info + "'").c_str())));
}

void ScaleTest::AddOffline(int eqId, int npp, const std::string& plu, int bDays, const std::string& bDate, int flag) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, bDate, bDays, flag) VALUES (%d, %d, '%s',"
                                " 0, %s, %d, %d)",
                                eqId, npp, plu.c_str(), bDate.empty() ? "NULL" : ("'" + bDate + "'").c_str(), bDays,
                                flag)));
}

void ScaleTest::AddScale(const ScaleRow& r) {
    // A network peer's address is parity.dataBit.stopBit.flowControl, its port the baud rate.
    const bool net = r.interface == 1;
    ASSERT_TRUE(db->Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (%d, %d, '', %d, 0, 0, %d, %d, '%s', '%s', '%s', %d, %d, %d, %d, %d, '', 0, 0, 0, '')",
        r.eqId, int(config->ServerNumber()), r.eqType, r.interface, r.netNumber, r.factoryNumber.c_str(),
        r.compsw.c_str(), net ? (r.udp ? "UDP" : "") : "COM3", net ? r.port : 9600, net ? 127 : 0, net ? 0 : 8, 0, net ? 1 : 0)));
}

void ScaleTest::StartServer() {
    table = std::make_shared<CEqEnum>(1);
    {
        CSqlManager sql;
        ASSERT_TRUE(sql.IsConnected());
        EquipmentRecord row;
        while (sql.GetEquipment(&row, -1)) {
            std::shared_ptr<ICashReg> device = table->CreateDevice(row);
            ASSERT_TRUE(device) << "no device for type " << row.eqType;
            if (CSerial* serial = device->GetSerial()) {
                ASSERT_TRUE(serial->Open());
            }
            table->Place(device, CEqEnum::kStartLimit);
        }
    }
    table->SetBusy(false);
    SetEqEnum(table);
    controlPort = FreeTcpPort();
    server = std::make_unique<CSServerSocket>(*config, controlPort);
    ASSERT_TRUE(server->Open());
    client = std::make_unique<LineClient>(controlPort);
    ASSERT_TRUE(client->Connected());
}

std::string ScaleTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

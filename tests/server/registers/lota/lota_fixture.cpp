#include "tests/server/registers/lota/lota_fixture.h"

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
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

void LotaTest::SetUp() {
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
    flags.enableQuantity = true;
    flags.serverId = config->ServerNumber();
    SetServerSqlFlags(flags);
    // The register's silences are short in tests: three of them give up a request.
    SetTimeout("lota.event", 300);

    pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(pty->Valid());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM2", pty->SlavePath()), RegStatus::Ok);

    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '5678', '%s', 30, 1, 20, 0, 0, 0, 0)", kBread)));
}

void LotaTest::StartServer(int mode, int lockNal, const std::string& portName) {
    ASSERT_TRUE(db->Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (%d, %d, '', 5, 0, %d, 0, %d, '', '', '%s', 9600, 0, 8, 0, 0, '', 0, 0, %d, '')",
        kEqId, int(config->ServerNumber()), mode, int(kAddress), portName.c_str(), lockNal)));
    reg = std::make_unique<sim::LotaSim>(*pty, kAddress, mode == 1);
    reg->SetIdentity("12345678", 42, 11, 3, 25);
    ServerSqlFlags flags = GetServerSqlFlags();
    flags.penny = penny != 0;
    SetServerSqlFlags(flags);
    table = std::make_shared<CEqEnum>(penny);
    {
        CSqlManager sql;
        ASSERT_TRUE(sql.IsConnected());
        EquipmentRecord row;
        while (sql.GetEquipment(&row, -1)) {
            std::shared_ptr<ICashReg> device = table->CreateDevice(row);
            ASSERT_TRUE(device) << "no device for type " << row.eqType;
            ASSERT_TRUE(device->GetSerial() && device->GetSerial()->Open());
            table->Place(device, CEqEnum::kStartLimit);
        }
    }
    table->SetBusy(false);
    SetEqEnum(table);
    const int port = FreeTcpPort();
    server = std::make_unique<CSServerSocket>(*config, port);
    ASSERT_TRUE(server->Open());
    client = std::make_unique<LineClient>(port);
    ASSERT_TRUE(client->Connected());
}

void LotaTest::TearDown() {
    client.reset();
    server.reset();
    if (table) table->RemoveAll();
    SetEqEnum(nullptr);
    table.reset();
    if (reg && !expectViolations) {
        for (const std::string& v : reg->Violations()) ADD_FAILURE() << "protocol violation: " << v;
    }
    reg.reset();
    pty.reset();
    TakeLogger();
    config.reset();
    db.reset();
    ClearTimeouts();
    SetServerSqlFlags(ServerSqlFlags{});
}

void LotaTest::AddOfflinePlu(int npp, const std::string& plu, bool marked) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %s)", kEqId, npp,
                                plu.c_str(), marked ? "1" : "NULL")));
}

void LotaTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                            double price, double q, double summa, int department) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa, department)));
}

bool LotaTest::WaitCount(const std::string& sql, long n) {
    return WaitFor([&] { return db->Count(sql) == n; }, 10s, 20ms);
}

std::string LotaTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

std::string LotaTest::Trace() {
    std::string s;
    for (const std::string& r : reg->Requests()) s += sim::Hex(r) + " | ";
    return s;
}

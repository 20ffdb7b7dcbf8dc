#include "tests/support/fiscal/fiscal_fixture.h"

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

const char* const kFiscalMilk = "Молоко 2,5%";
const char* const kFiscalBread = "Хлеб";

std::string BackendName(const ::testing::TestParamInfo<SqlBackend>& info) { return BackendParamName(info.param); }

void FiscalPrinterTest::SetUp() {
    db = std::make_unique<SqlTestDb>(GetParam());
    if (!db->Ready()) GTEST_SKIP() << db->Why();
    ASSERT_TRUE(MakeDirs(RavlenLogDir()));
    ASSERT_TRUE(MakeDirs(RavlenLibDir()));
    config = std::make_unique<CRegConfig>();
    ASSERT_TRUE(config->WriteDefaults());
    ASSERT_TRUE(config->Load());
    SetLogger(std::make_unique<CLogger>(config->Get(CRegConfig::LogFile)));
    pty = std::make_unique<sim::PtyPair>();
    ASSERT_TRUE(pty->Valid());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM3", pty->SlavePath()), RegStatus::Ok);
    for (const auto& [plu, name, price, department, q] :
         {std::tuple{"1234", kFiscalMilk, 12.5, 2, 10}, std::tuple{"5678", kFiscalBread, 30.0, 1, 20}})
        ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                    " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, %d, 0, 0, 0, 0)",
                                    plu, name, price, department, q)));
}

void FiscalPrinterTest::StartServer(int eqType, const std::string& compsw, int penny) {
    ServerSqlFlags flags;
    flags.penny = penny != 0;
    flags.enableQuantity = true;
    flags.serverId = config->ServerNumber();
    SetServerSqlFlags(flags);
    ASSERT_TRUE(db->Exec(Format(
        "INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber, factoryNumber,"
        " compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo, paymTermId, videoTermId,"
        " lockNal, prim) VALUES (%d, %d, '', %d, 0, 2, 0, 0, '', '%s', 'COM3', 9600, 0, 8, 0, 0, '', 0, 0, 0, '')",
        kFiscalEqId, int(config->ServerNumber()), eqType, compsw.c_str())));
    table = std::make_shared<CEqEnum>(penny);
    {
        CSqlManager sql;
        ASSERT_TRUE(sql.IsConnected());
        EquipmentRecord row;
        while (sql.GetEquipment(&row, -1)) {
            std::shared_ptr<ICashReg> device = table->CreateDevice(row);
            ASSERT_TRUE(device) << "no device for type " << row.eqType;
            PrepareDevice(*device);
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

void FiscalPrinterTest::TearDown() {
    for (const std::string& v : Violations()) ADD_FAILURE() << "protocol violation: " << v;
    client.reset();
    server.reset();
    if (table) table->RemoveAll();
    SetEqEnum(nullptr);
    table.reset();
    StopSimulator();
    pty.reset();
    TakeLogger();
    config.reset();
    db.reset();
    ClearTimeouts();
    SetServerSqlFlags(ServerSqlFlags{});
}

void FiscalPrinterTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                                     double price, double q, double summa, int department) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kFiscalEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa,
                                department)));
}

long FiscalPrinterTest::HistoryRows(const std::string& where) {
    return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kFiscalEqId) +
                     (where.empty() ? "" : " AND " + where));
}

long FiscalPrinterTest::TicketRows() {
    return db->Count(Format("SELECT COUNT(*) FROM ticket WHERE eqId = %d", kFiscalEqId));
}

double FiscalPrinterTest::Stock(const std::string& plu) {
    return db->Number("SELECT q FROM plu WHERE plu = '" + plu + "'");
}

std::string FiscalPrinterTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

/*
 * Stages a Titan test: a new simulated register, two goods in the database, short timeouts and a
 * setting that leads the server to the simulator's port. SetUp does this before a test calls
 * StartServer, which adds the equipment row and brings the server up. One equipment number ties
 * together the goods list, ticket rows and history that the helpers write and count. The row
 * helpers look at the database and LastBody at the simulator's request log, so a test can check
 * both ends of one command.
 */
#include "tests/server/registers/titan/titan_fixture.h"

#include <tuple>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/sql/server_sql_flags.h"

const char* const kTitanMilk = "Молоко 2,5%";
const char* const kTitanBread = "Хлеб";

void TitanTest::SetUp() {
    FamilyTest::SetUp();
    // An assertion or skip in the base method leaves just that method, so the outcome has to be
    // asked for again before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // make_unique runs before the assignment frees the old simulator, so without this reset two
    // would live at once.
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::TitanSim>();
    WatchViolations(reg->Problems());
    SetSetting("TitanPort", std::to_string(reg->Port()));
    ShortenTimeouts({{"titan.echo", 500}, {"titan.connect", 1000}, {"titan.answer", 1000},
                     {"titan.receipt_pause", 10}, {"titan.receipt", 1000}});
    for (const auto& [plu, name, price, department, tax, group] :
         {std::tuple{"1234", kTitanMilk, 12.5, 2, 1, 0}, std::tuple{"5678", kTitanBread, 30.0, 1, 2, -1}})
        ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                    " isMarkers, typeMarker, taxGroup, pluGroup) VALUES ('', '%s', '%s', %.2f, %d,"
                                    " 10, 0, 0, 0, 0, %d, %d)",
                                    plu, name, price, department, tax, group)));
    // Both goods are on the register's list; only the milk is marked for sending.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 1, '1234', 1)", kTitanEqId)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, 2, '5678', 0)", kTitanEqId)));
}

void TitanTest::TearDown() {
    FamilyTest::TearDown();
    // The base goes first, since it was handed the simulator's problem list in SetUp.
    reg.reset();
}

void TitanTest::SetSetting(const char* name, const std::string& value) {
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, name, value), RegStatus::Ok);
}

void TitanTest::StartServer(int penny, bool quantity) {
    ServerSqlFlags flags;
    flags.penny = penny != 0;
    flags.enableQuantity = quantity;
    UseFlags(flags);
    FamilyRow row;
    row.eqId = kTitanEqId;
    row.eqType = 73;
    row.mode = 0;
    row.interface = 1;
    // The register's address lives in the four serial-setting columns.
    row.parity = 127;
    // Read in the order parity, data bits, stop bits and flow control, the columns give 127.0.0.1.
    row.dataBit = 0;
    row.stopBit = 0;
    row.flowControl = 1;
    AddEquipment(row);
    FamilyTest::StartServer();
}

// The tests use operation type 1 for goods, 2 for a discount, 3 for rounding and 0 for a comment
// line. Values are bound in the order of the column list.
void TitanTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                             double price, double q, double summa, int department, int taxGroup) {
    ISqlDbLib& sql = db->Db();
    sql.ClearSql();
    sql.AppendSql("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department, taxGroup)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sql.BindInt(kTitanEqId);
    sql.BindInt(npp);
    sql.BindInt(operationType);
    sql.BindText(plu);
    sql.BindText(name);
    sql.BindDouble(price);
    sql.BindDouble(q);
    sql.BindDouble(summa);
    sql.BindInt(department);
    sql.BindInt(taxGroup);
    ASSERT_TRUE(sql.Execute());
    sql.CloseCursor();
}

long TitanTest::HistoryRows(const std::string& where) {
    return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kTitanEqId) +
                     (where.empty() ? "" : " AND " + where));
}

long TitanTest::TicketRows() { return db->Count(Format("SELECT COUNT(*) FROM ticket WHERE eqId = %d", kTitanEqId)); }

// The method tells a full goods load (PUT) from an added list (POST) on the same target.
nlohmann::json TitanTest::LastBody(const std::string& target, const std::string& method) {
    nlohmann::json body;
    for (const auto& r : reg->Requests())
        if (r.target == target && r.method == method) body = nlohmann::json::parse(r.body, nullptr, false);
    return body;
}

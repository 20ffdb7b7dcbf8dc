/*
 * Puts one printer row and two goods into the test database and brings a server up on them. SetUp
 * opens the line and inserts the goods. StartServer, a separate later call, sets the flags and the
 * row before it starts the server, then hands the device the server built to PrepareDevice. The
 * ticket and history helpers work on row kFiscalEqId alone.
 */
#include "tests/support/fiscal/fiscal_fixture.h"

#include <tuple>

#include "common/format.h"
#include "server/sql/server_sql_flags.h"

const char* const kFiscalMilk = "Молоко 2,5%";
const char* const kFiscalBread = "Хлеб";

void FiscalPrinterTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure in the base returns here like a success, so it has to be asked for
    // before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
    // Both tuples must have one type for the list to be deduced, hence 30.0 and not 30.
    for (const auto& [plu, name, price, department, q] :
         {std::tuple{"1234", kFiscalMilk, 12.5, 2, 10}, std::tuple{"5678", kFiscalBread, 30.0, 1, 20}})
        ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                    " isMarkers, typeMarker) VALUES ('', '%s', '%s', %.2f, %d, %d, 0, 0, 0, 0)",
                                    plu, name, price, department, q)));
}

void FiscalPrinterTest::TearDown() {
    FamilyTest::TearDown();
    // The simulator ends while the line it was made on still exists.
    StopSimulator();
    pty.reset();
}

void FiscalPrinterTest::StartServer(int eqType, const std::string& compsw, int penny, const std::string& portName) {
    ServerSqlFlags flags;
    flags.penny = penny != 0;
    flags.enableQuantity = true;
    UseFlags(flags);
    FamilyRow row;
    row.eqId = kFiscalEqId;
    row.eqType = eqType;
    row.mode = 2;
    row.portNumber = portName;
    AddEquipment(row);
    ISqlDbLib& sql = db->Db();
    sql.ClearSql();
    // The password is set by an update, so the row must have been added already.
    sql.AppendSql("UPDATE equipment SET compsw = ? WHERE eqId = ?");
    sql.BindText(compsw);
    sql.BindInt(kFiscalEqId);
    ASSERT_TRUE(sql.Execute());
    sql.CloseCursor();
    FamilyTest::StartServer();
    std::shared_ptr<ICashReg> device = table ? table->Lookup(kFiscalEqId) : nullptr;
    // A failed assertion leaves only this function; the caller runs on.
    ASSERT_TRUE(device) << "no device for type " << eqType;
    PrepareDevice(*device);
}

void FiscalPrinterTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                                     double price, double q, double summa, int department) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kFiscalEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa,
                                department)));
}

// The condition is joined after Format, so a % in a LIKE pattern stays as written. One with OR
// needs its own parentheses.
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

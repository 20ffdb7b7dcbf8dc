/*
 * Prepares a database, a pty on COM5 and a simulated terminal, so that a test needs only its list
 * rows and one StartTerminal call. SetUp fills in three goods, which the tests load and look up
 * again. StartTerminal ties equipment row, simulator and server together through the shared port
 * name and eqId. A test for another eqId must therefore set it before adding list rows or
 * starting. History turns the imported rows into one string to compare.
 */
#include "tests/server/peripherals/cipher/cipher_fixture.h"

#include <cstdlib>

#include "common/format.h"
#include "server/device/cash_reg.h"

void CipherTest::SetUp() {
    FamilyTest::SetUp();
    // A fatal failure in the base only ends the base's SetUp; without this check the lines below
    // would work on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // The terminal's answers get what a loaded machine needs; a test that provokes a silence
    // waits it out short itself.
    AnswerTimeouts({{"cipher.answer", 200}});
    ShortenTimeouts({{"cipher.autobaud", 60}, {"cipher.autobaud_pause", 2}});
    ServerSqlFlags flags;
    flags.penny = true;
    UseFlags(flags);
    pty = OpenSerialPty("COM5");
    ASSERT_TRUE(pty);
    AddGoods("1234", "Молоко 2,5%", 56.4);
    AddGoods("123", "Сыр", 300.5);
    AddGoods("5678", "Хлеб", 30);
}

void CipherTest::TearDown() {
    FamilyTest::TearDown();
    // The simulator works on the pty, so it has to go first.
    terminal.reset();
    pty.reset();
}

void CipherTest::AddGoods(const std::string& plu, const std::string& name, double price) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '%s', '%s', %.2f, 3, 10, 0, 0, 0, 0)",
                                plu.c_str(), name.c_str(), price)));
}

void CipherTest::AddListRow(int npp, const std::string& plu, double q, int flag) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, q, flag) VALUES (%d, %d, '%s', %.3f, %d)",
                                eqId, npp, plu.c_str(), q, flag)));
}

// The variant goes to both the row and the simulator. The row's rate stays 19200 while the
// terminal's may differ, which gives a CPT-8000 something to align.
void CipherTest::StartTerminal(uint8_t variant, int eqType, uint32_t terminalRate) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = eqType;
    row.version = variant;
    row.mode = 0;
    row.portNumber = "COM5";
    row.baudRate = 19200;
    AddEquipment(row);
    terminal = std::make_unique<sim::CipherSim>(*pty, variant, eqType == 36, terminalRate);
    WatchViolations(terminal->ViolationRecord());
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    // A row the server rejects would otherwise show up only later, as puzzling replies to
    // commands.
    bool placed = false;
    for (const auto& device : table->Devices()) placed = placed || device->eqId == eqId;
    ASSERT_TRUE(placed) << "the terminal's row made no device";
}

std::string CipherTest::History(const std::string& where) {
    std::string out;
    ISqlDbLib& sql = db->Db();
    sql.ClearSql();
    sql.AppendSql("SELECT plu, q, price, summa, sFlag, factoryNumber, ticketNumber, operator, department FROM history"
                  " WHERE eqId = " + std::to_string(eqId) + where + " ORDER BY historyId");
    // The text matches no expected history, so a failed query cannot pass for an empty table.
    if (!sql.Execute()) return "query failed";
    while (sql.Fetch()) {
        std::string v[9];
        for (int i = 0; i < 9; ++i) sql.GetText(i + 1, v[i]);
        // Numbers are printed with fixed decimals, so the form in which a database returns them
        // does not matter.
        out += Format("%s %.3f %.2f %.2f '%s' %s %s %ld %ld|", v[0].c_str(), std::atof(v[1].c_str()),
                      std::atof(v[2].c_str()), std::atof(v[3].c_str()), v[4].c_str(), v[5].c_str(), v[6].c_str(),
                      std::atol(v[7].c_str()), std::atol(v[8].c_str()));
    }
    sql.CloseCursor();
    return out;
}

/*
 * Sets up the bench for the Pos6200 tests: a simulated register on a pseudo-terminal, two
 * simulated payment terminals, a few goods, one client, and the server that talks to them. SetUp
 * opens the line and fills the tables; Start then adds the equipment rows and brings the
 * simulators up before the server, so it has to run before Ask. Ask plays one request from the
 * register, while the row helpers prepare input tables or read back what the server stored.
 */
#include "tests/server/registers/pos6200/pos6200_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

void Pos6200Test::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own function, so it is checked
    // again here.
    if (IsSkipped() || HasFatalFailure()) return;
    ShortenTimeouts({{"pos6200.event", 200},
                     {"pos6200.greeting", 1000},
                     {"pos6200.pending", 2000},
                     {"pos6200.fiscal", 1000},
                     // Not shortened but lengthened: a fiscal command waits this long for the
                     // register's ACK of the answer before it, and an ACK later than that is
                     // taken for the command's own result. No test lets it run out.
                     {"pos6200.answer_ack", 5000},
                     {"pos6200.record", 2000},
                     {"pos6200.history", 3000},
                     {"lanecom.answer_margin", 500},
                     {"trpos.answer_margin", 500}});
    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '1234', 'Молоко 2,5%', 12.5, 2, NULL, 10, 0, 0, 0, 0)"));
    // The name holds ':' and ';', which separate fields in the register's messages; a goods answer
    // shows them as spaces. The stock of 20 puts a request for 21 just beyond it.
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '5678', 'Хлеб: ржаной; нарезка', 30, 1, -10, 20, 0, 0, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '9999', 'Сыр', 8, 3, 0, 5, 0, 0, 0, 0)"));
    // The name is 40 characters long, so the B03 answer splits it after 30, inside "номер"; the
    // credit of 150 is answered as 15000.
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                         " VALUES ('777', 'Иванов Иван Иванович из дома номер сорок', 5, 150, 0, '')"));
}

void Pos6200Test::Start(const Options& o) {
    ServerSqlFlags flags = GetServerSqlFlags();
    flags.penny = true;
    flags.enableQuantity = true;
    UseFlags(flags);
    FamilyRow row;
    row.eqId = kRegisterId;
    row.eqType = o.eqType;
    row.mode = o.mode;
    row.netNumber = o.netNumber;
    row.portNumber = "COM3";
    row.eqInfo = o.eqInfo;
    // Both terminals are added below in any case; this only picks the one the register is tied to,
    // or 0 for none.
    row.paymTermId = o.terminal ? o.terminalId : 0;
    AddEquipment(row);
    terminal = std::make_unique<sim::LanecomSim>(7, true);
    WatchViolations(terminal->ViolationRecord());
    FamilyRow t;
    t.eqId = kTerminalId;
    t.eqType = 32;
    t.mode = kModePaymentTerminal;
    t.interface = 1;
    t.netNumber = 7;
    t.compsw = "0";
    SetLoopbackPeer(t, terminal->Port());
    AddEquipment(t);
    slipTerminal = std::make_unique<sim::TRPosSim>(7);
    WatchViolations(slipTerminal->ViolationRecord());
    // The second terminal reuses the first one's row, keeping its mode and net number; the
    // simulator's port goes in baudRate.
    t.eqId = kSlipTerminalId;
    t.eqType = 56;
    t.baudRate = slipTerminal->Port();
    AddEquipment(t);
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::Pos6200Sim>(*pty, kIdentity, o.mode == kModeFiscalPrinter && o.greetsFiscal);
    WatchViolations(reg->ViolationRecord());
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    // Checked before the wait below, so a rejected row fails with the server's log instead of a
    // bare time-out.
    bool placed = false;
    for (const auto& device : table->Devices()) placed = placed || device->eqId == kRegisterId;
    ASSERT_TRUE(placed) << "the register's row made no device: " << LogText();
    // Until it knows the register, the server calls it with DLE.
    ASSERT_TRUE(WaitFor([&] { return !reg->Replies("A01").empty() && reg->Idle(); }, 5s));
}

void Pos6200Test::TearDown() {
    // The server stops first, then the devices leave.
    FamilyTest::TearDown();
    // The register simulator was built on *pty, so it goes before the line does.
    reg.reset();
    pty.reset();
    terminal.reset();
    slipTerminal.reset();
}

std::string Pos6200Test::Ask(const std::string& code, const std::string& payload) {
    // The count taken before queueing is the index of the new answer, so repeating a code never
    // returns an earlier reply.
    const size_t before = reg->Replies(code).size();
    reg->Queue(code, payload);
    if (!WaitFor([&] { return reg->Replies(code).size() > before && reg->Idle(); }, 10s, 5ms)) return "<none>";
    return reg->Replies(code)[before].answer;
}

// The condition is appended after AND, so one containing OR needs its own parentheses; an empty
// one counts all the device's rows.
long Pos6200Test::Rows(const std::string& where, int eqId) {
    return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", eqId) +
                     (where.empty() ? "" : " AND " + where));
}

std::string Pos6200Test::Value(const std::string& column, const std::string& where, int eqId) {
    return db->Scalar("SELECT " + column + Format(" FROM history WHERE eqId = %d AND ", eqId) + where);
}

// Waits for exactly n rows: overshooting runs into the time-out, and n = 0 may be met before the
// server has stored anything.
bool Pos6200Test::WaitRows(const std::string& where, long n, int eqId) {
    return WaitFor([&] { return Rows(where, eqId) == n; }, 10s, 20ms);
}

void Pos6200Test::AddOfflinePlu(int npp, const std::string& plu, bool marked) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %s)", kRegisterId,
                                npp, plu.c_str(), marked ? "1" : "NULL")));
}

void Pos6200Test::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                               double price, double q, double summa, int department) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, %d)",
                                kRegisterId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa,
                                department)));
}

double Pos6200Test::Stock(const std::string& plu) {
    return db->Number("SELECT q FROM plu WHERE plu = '" + plu + "'");
}

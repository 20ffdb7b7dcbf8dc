/*
 * Runs a simulated register on a pty, and on request a simulated card terminal on TCP, against the
 * server under test. SetUp opens the line and adds two goods. Start then writes the equipment
 * rows, builds the simulators and starts the server, and returns once the register is identified
 * and its line is quiet. Tests then queue register messages or send server commands and read the
 * outcome from the database and the simulator's documents.
 */
#include "tests/server/registers/favorit/favorit_fixture.h"

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

// Its last nine digits are what Start waits for in the GET_INFO reply, so the two change together.
const char* const kIdentity = "FAVRT123456789";
const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";

void FavoritTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that call, so this one has to
    // stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The register answers every poll within the answer wait a loaded machine needs; a test that
    // makes it silent sets the short wait itself.
    AnswerTimeouts({{"favorit.event", 100}});
    ShortenTimeouts({{"favorit.command", 4000}, {"favorit.report", 4000}, {"favorit.idle", 4000},
                     {"lanecom.answer_margin", 500}});
    pty = OpenSerialPty("COM3");
    ASSERT_TRUE(pty);
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                                " typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                " isMarkers, typeMarker) VALUES ('', '5678', '%s', 30, 1, -10, 20, 0, 0, 0, 0)",
                                kBread)));
}

void FavoritTest::Start(bool cards, int penny, Terminal withTerminal) {
    extended = penny != 0;
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 4;
    row.mode = 1;
    row.version = cards ? 1 : 0;
    row.portNumber = "COM3";
    if (withTerminal != Terminal::None) row.paymTermId = kTerminalId;
    AddEquipment(row);
    // Assignment alone would build the new simulator before destroying the old one, leaving both
    // on the pty for a moment.
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::FavoritSim>(*pty, extended);
    WatchViolations(reg->ViolationRecord());
    reg->SetIdentity(kIdentity, "240101");
    if (withTerminal != Terminal::None) {
        FamilyRow t;
        if (withTerminal == Terminal::Lanecom) {
            terminal = std::make_unique<sim::LanecomSim>(7, penny != 0);
            WatchViolations(terminal->ViolationRecord());
            t.eqType = 32;
            // For a TCP terminal the row carries the simulator's port in the baud rate field.
            t.baudRate = terminal->Port();
        } else {
            trpos = std::make_unique<sim::TRPosSim>(7);
            WatchViolations(trpos->ViolationRecord());
            t.eqType = 56;
            t.baudRate = trpos->Port();
        }
        t.eqId = kTerminalId;
        t.mode = kModePaymentTerminal;
        t.interface = 1;
        t.netNumber = 7;
        t.compsw = "0";
        t.parity = 127;   // 127.0.0.1
        t.dataBit = 0;
        t.stopBit = 0;
        t.flowControl = 1;
        AddEquipment(t);
    }
    ServerSqlFlags flags = GetServerSqlFlags();
    flags.penny = penny != 0;
    flags.enableQuantity = true;
    flags.enableCredit = true;
    UseFlags(flags);
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:4").rfind("OK:123456789\t1", 0) == 0; }, 10s, 50ms))
        << LogText();
    // Identification traffic must be over, or a test's first wait for an idle line could be mixed
    // up with it.
    ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 5s));
}

void FavoritTest::TearDown() {
    // The server stops first, then the devices leave.
    FamilyTest::TearDown();
    // The register simulator was built on the pty, so it is destroyed before the pty.
    reg.reset();
    terminal.reset();
    trpos.reset();
    pty.reset();
}

void FavoritTest::AddTicketRow(int npp, int operationType, const std::string& plu, const std::string& name,
                               double price, double q, double summa) {
    ASSERT_TRUE(db->Exec(Format("INSERT INTO ticket (eqId, npp, operationType, plu, pluName, price, q, summa, department)"
                                " VALUES (%d, %d, %d, '%s', '%s', %.2f, %.3f, %.2f, 1)",
                                kEqId, npp, operationType, plu.c_str(), name.c_str(), price, q, summa)));
}

// Queued counts messages already sent too, so one call must raise it by exactly one: from 3 to 4,
// for example.
bool FavoritTest::Send(const std::string& records) {
    const size_t n = reg->Queued();
    reg->Queue(records);
    // Sent, answered (when the server has an answer) and the line quiet again.
    return WaitFor([&] { return reg->Idle(); }, 10s, 5ms) && WaitFor([&] { return reg->Idle(); }, 10s, 5ms) &&
           reg->Queued() == n + 1;
}

// The count must equal n at some poll. With n = 0 this can succeed at once and says nothing about
// rows stored later.
bool FavoritTest::WaitCount(const std::string& sql, long n) {
    return WaitFor([&] { return db->Count(sql) == n; }, 10s, 20ms);
}

// Counts at once, without waiting, so a test first waits for the rows. The condition is appended
// without brackets: a top-level OR in it would let in rows of other equipment.
long FavoritTest::History(const std::string& where) {
    return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kEqId) + (where.empty() ? "" : " AND " + where));
}

// Each line ends with a bar, so lines A and B give "A|B|". An index past the last document gives
// an empty string, as does a document without text.
std::string FavoritTest::Texts(size_t document) {
    const auto docs = reg->Documents();
    std::string s;
    if (document < docs.size())
        for (const std::string& t : docs[document].text) s += t + "|";
    return s;
}

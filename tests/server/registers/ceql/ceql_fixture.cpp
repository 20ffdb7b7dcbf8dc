/*
 * Brings up a CEQL register simulator and the server's device for it at the two ends of one pty,
 * over a database seeded with two goods, a client and two offline rows. SetUp prepares the pty and
 * data but starts nothing, so a test first sets the members that shape the row and then calls
 * StartServer. That writes the equipment rows, builds the simulators, starts the server and
 * returns once GET_INFO reports the register. StopServer and RestartServer replace only the server
 * side, so database and simulator state carry over.
 */
#include "tests/server/registers/ceql/ceql_fixture.h"

#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/registry.h"
#include "server/device/cash_reg.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

const char* const kMilk = "Молоко 2,5%";
const char* const kBread = "Хлеб";
const char* const kClient = "Иванов";

void CeqlTest::SetUp() {
    FamilyTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The register answers at once; the designed waits only slow each test down.
    ShortenTimeouts({{"ceql.silence", 1500}, {"ceql.wait", 200}, {"ceql.tape", 4000}, {"trpos.answer_margin", 500}});
    ServerSqlFlags flags;
    flags.penny = true;
    flags.enableQuantity = true;
    UseFlags(flags);

    pty = OpenSerialPty("COM4");
    ASSERT_TRUE(pty);

    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup,"
                                " isMarkers, typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 1, 0, 0)", kMilk)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                " isMarkers, typeMarker) VALUES ('', '5678', '%s', 30, 1, 10, 20, 0, 0, 0, 0)", kBread)));
    ASSERT_TRUE(db->Exec(Format("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                                " VALUES ('7001', '%s', 5, 100, 0, '')", kClient)));
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
}

void CeqlTest::AddOfflinePlu(int npp, const std::string& plu, bool marked) {
    // The flag goes in unquoted, so an unmarked row holds SQL NULL and not the text 'NULL'.
    ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', %s)", kEqId, npp,
                                plu.c_str(), marked ? "1" : "NULL")));
}

sim::CeqlSim::Options CeqlTest::Options(int type) const {
    sim::CeqlSim::Options o;
    o.registerNumber = kRegisterNumber;
    o.netNumber = 3;
    o.password = linkPassword;
    o.longRecords = longRecords;
    // Types not named here keep the simulator's default goods form. Type 70 gets long records with
    // 24-character names, type 71 the same form with 32 and ANSI text.
    if (type == 65) o.goods = sim::CeqlSim::GoodsForm::Bst;
    if (type == 70 || type == 71) {
        o.goods = sim::CeqlSim::GoodsForm::Long;
        o.nameWidth = type == 71 ? 32 : 24;
        o.ansi = type == 71;
    }
    return o;
}

void CeqlTest::StartServer(int type, bool withTerminal) {
    eqType = type;
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = type;
    // Network number and password must equal those given to the simulator in Options, which reads
    // the same linkPassword.
    row.netNumber = 3;
    row.compsw = std::to_string(linkPassword);
    row.portNumber = "COM4";
    row.paymTermId = withTerminal ? kTerminalId : paymTermId;
    AddEquipment(row);
    if (withTerminal) {
        terminal = std::make_unique<sim::TRPosSim>(kTerminalNumber);
        WatchViolations(terminal->ViolationRecord());
        FamilyRow t;
        t.eqId = kTerminalId;
        t.eqType = 56;
        t.mode = kModePaymentTerminal;
        t.interface = 1;
        t.netNumber = int(kTerminalNumber);
        t.compsw = "0";
        SetLoopbackPeer(t, terminal->Port());
        AddEquipment(t);
    }
    // Assignment alone would construct the new simulator before destroying the old one, leaving
    // two on the pty for a moment.
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<sim::CeqlSim>(*pty, Options(type));
    WatchViolations(reg->ViolationRecord());
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    WaitReady();
}

void CeqlTest::WaitReady() {
    reg->Connect();
    ASSERT_TRUE(reg->WaitLinked()) << Trace();
    // The link can be up before the device reports it, so this polls until the reply holds number
    // 4711 followed by the flag 1.
    ASSERT_TRUE(WaitFor([&] { return Command(Format("GET_INFO:%d", kEqId)).find("4711\t1") != std::string::npos; },
                        10s, 20ms));
}

void CeqlTest::StopServer() {
    client.reset();
    server.reset();
    if (table) table->RemoveAll();
    // The global pointer is cleared while the table still exists, so it is not left pointing at a
    // destroyed one.
    SetEqEnum(nullptr);
    table.reset();
}

void CeqlTest::RestartServer() {
    StopServer();
    FamilyTest::StartServer();
    if (HasFatalFailure()) return;
    WaitReady();
}

void CeqlTest::TearDown() {
    // The server stops first, then the register and the terminal leave.
    FamilyTest::TearDown();
    // The simulator was built on *pty, so it goes before the pty does.
    reg.reset();
    pty.reset();
    terminal.reset();
}

bool CeqlTest::WaitCount(const std::string& sql, long n) {
    // The count must equal n at a poll: one that has already gone past n fails after 10 seconds.
    return WaitFor([&] { return db->Count(sql) == n; }, 10s, 20ms);
}

std::string CeqlTest::Bookmark(const char* name) {
    uint32_t value = 0;
    // Any status but Ok gives "none", which keeps an absent bookmark apart from a stored 0.
    if (RegGetDword(RegHive::LocalMachine, Format("SOFTWARE\\Kormin\\EQL\\%u", kRegisterNumber), name, value) !=
        RegStatus::Ok)
        return "none";
    return std::to_string(value);
}

std::string CeqlTest::Trace() {
    std::string out;
    for (const auto& f : reg->Frames()) {
        out += Format("%02X:", unsigned(uint8_t(f.tag)));
        // Without the uint8_t step a signed char such as 0xD2 would print as FFFFFFD2.
        for (char c : f.data) out += Format(" %02X", unsigned(uint8_t(c)));
        out += "\n";
    }
    return out + "controls: " + reg->Controls();
}

void CeqlTest::AskAgainAt(const std::string& point, const std::string& taken, const std::function<void()>& first,
                          const std::function<void()>& again) {
    TempDir points;
    const std::string held = points / "held", handed = points / "handed";
    ArmFaultPoint(point + "=hold:" + held + ";" + taken + "=mark:" + handed);
    first();
    const bool reached = WaitFor([&] { return ::access(held.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
    if (reached) again();
    // The first mark comes from the ask made by first, the second from again, hence two.
    const bool read = reached && WaitFor([&] { return MarkCount(handed) >= 2; }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(2));
    // Disarmed on failure too, before the expectations, so the request thread is not left held.
    ArmFaultPoint("");
    ::unlink(held.c_str());
    EXPECT_TRUE(reached) << point << " not reached";
    EXPECT_TRUE(read) << "the next ask not read";
}

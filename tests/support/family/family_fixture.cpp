/*
 * Runs a real control server and equipment table inside the test process, over a fresh database
 * for each test. SetUp prepares the database, settings, log and flags; the test then adds rows and
 * calls StartServer, after which commands travel through the line client to the devices. Much of
 * the state belongs to the process (flags, time-outs, clock offset, published table, logger), so
 * TearDown puts it back for the next test. Simulator records are judged there too, after the
 * devices have gone.
 */
#include "tests/support/family/family_fixture.h"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "server/device/conversation.h"
#include "server/sql/sys_time.h"
#include "server/service/server.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "tests/support/answer_waits.h"
#include "tests/support/control/control_port.h"
#include "tests/support/test_support.h"

void FamilyTest::SetUp() {
    db = std::make_unique<SqlTestDb>(GetParam());
    // The skip ends SetUp here, yet TearDown still runs, which is why it tests `table` before
    // using it.
    if (!db->Ready()) GTEST_SKIP() << db->Why();
    ASSERT_TRUE(MakeDirs(RavlenLogDir()));
    ASSERT_TRUE(MakeDirs(RavlenLibDir()));
    config = std::make_unique<CRegConfig>();
    ASSERT_TRUE(config->WriteDefaults());
    ASSERT_TRUE(config->Load());
    SetLogger(std::make_unique<CLogger>(config->Get(CRegConfig::LogFile)));
    UseFlags(ServerSqlFlags{});
}

void FamilyTest::TearDown() {
    // A held EQ_UPDATE still needs the server for its reply, so it is let go and waited for before
    // the client and server are destroyed.
    if (m_update.valid()) FinishEnding();
    client.reset();
    server.reset();
    if (table) table->RemoveAll();
    SetEqEnum(nullptr);
    table.reset();
    // As a stop does: the next test's server does not go on with this one's registers, nor take
    // what they said that no device read (the next pty may have this one's file name).
    DropConversations();
    DropKeptLines();
    // The devices are gone, so the records are final.
    CheckViolations();
    m_watched.clear();
    m_expected.clear();
    TakeLogger();
    config.reset();
    db.reset();
    if (m_clockMoved != 0) SetServerClockOffset(0);
    ClearTimeouts();
    SetServerSqlFlags(ServerSqlFlags{});
}

bool FamilyTest::BeginEnding(int eqId) {
    const std::string held = m_points / "ending";
    ArmFaultPoint("eqenum.finish=hold:" + held);
    // Command blocks until the reply, so the update runs on its own thread and its own connection,
    // leaving `client` free for the test's commands meanwhile.
    m_update = std::async(std::launch::async, [this, eqId] { return LineClient(port).Command(Format("EQ_UPDATE:%d", eqId)); });
    // The file appearing at the hold's path is the sign that the device has reached the point; it
    // is looked for every 2 ms for up to 10 seconds.
    return WaitFor([&] { return ::access(held.c_str(), F_OK) == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(2));
}

std::string FamilyTest::FinishEnding() {
    ArmFaultPoint("");
    ::unlink((m_points / "ending").c_str());
    // get() blocks until the reply is in, so the hold is lifted first. It also empties the future:
    // a second call returns an empty text.
    return m_update.valid() ? m_update.get() : std::string();
}

void FamilyTest::UseFlags(ServerSqlFlags flags) {
    if (config) flags.serverId = config->ServerNumber();
    // Kept for StartServer, which builds the table with it; a later change of flags does not alter
    // a table already built.
    m_penny = flags.penny ? 1 : 0;
    SetServerSqlFlags(flags);
}

void FamilyTest::ShortenTimeouts(std::initializer_list<std::pair<const char*, long>> values) {
    for (const auto& [name, ms] : values) SetTimeout(name, ms);
}

void FamilyTest::AnswerTimeouts(std::initializer_list<std::pair<const char*, long>> values) {
    for (const auto& [name, ms] : values) SetTimeout(name, AnswerWaitMs(ms));
}

void FamilyTest::MapSerialPort(const std::string& name, const std::string& path) {
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, name, path), RegStatus::Ok);
}

std::unique_ptr<sim::PtyPair> FamilyTest::OpenSerialPty(const std::string& name) {
    auto pty = std::make_unique<sim::PtyPair>();
    if (!pty->Valid()) return nullptr;
    MapSerialPort(name, pty->SlavePath());
    // The assertion in MapSerialPort leaves only that function, so its failure is looked up here.
    if (HasFatalFailure()) return nullptr;
    return pty;
}

void FamilyTest::AddEquipment(const FamilyRow& r) {
    ASSERT_TRUE(db->AddEquipment(r, int(config->ServerNumber())));
}

void FamilyTest::StartServer() {
    // The table is published before the control server opens, so the first command already finds
    // the devices.
    table = BuildEquipmentTable(m_penny);
    SetEqEnum(table);
    server = OpenControlServerOnFreePort(*config, &port);
    ASSERT_TRUE(server) << "no port for the control server";
    client = std::make_unique<LineClient>(port);
    ASSERT_TRUE(client->Connected());
}

void FamilyTest::WatchViolations(std::shared_ptr<const sim::Violations> record) {
    m_watched.push_back(std::move(record));
}

void FamilyTest::ExpectViolation(const std::string& what) { m_expected.push_back(what); }

void FamilyTest::CheckViolations() {
    // A copy that is used up as entries match: one ExpectViolation covers one entry, so a second
    // entry with the same text fails the test unless it was announced twice.
    std::vector<std::string> expected = m_expected;
    for (const auto& record : m_watched) {
        for (const std::string& seen : record->Seen()) {
            // An expectation matches when it is part of the entry's text.
            auto it = std::find_if(expected.begin(), expected.end(),
                                   [&](const std::string& e) { return seen.find(e) != std::string::npos; });
            if (it == expected.end()) {
                ADD_FAILURE() << "protocol violation: " << seen;
            } else {
                expected.erase(it);
            }
        }
    }
    for (const std::string& e : expected) ADD_FAILURE() << "expected protocol violation not seen: " << e;
}

bool FamilyTest::RemadeWith(int eqId, const std::string& column, const std::string& literal) {
    const std::string update =
        Format("UPDATE equipment SET %s = %s WHERE eqId = %d", column.c_str(), literal.c_str(), eqId);
    EXPECT_TRUE(db->Exec(update)) << update;
    EXPECT_EQ(Command(Format("EQ_UPDATE:%d", eqId)), "OK:");
    // An "OK:" reply alone does not prove that the row made a device, so the answer comes from the
    // table.
    return table->Lookup(eqId) != nullptr;
}

bool FamilyTest::RefusalLogged(int eqId, const std::string& name, const std::string& value) {
    const std::string line = Format("Оборудование %d не подключено. Недопустимое значение параметра \"%s\"", eqId,
                                    name.c_str()) +
                             (value.empty() ? ", " : ": \"" + value + "\", ");
    return LogText().find(line) != std::string::npos;
}

void FamilyTest::MoveServerClock(long seconds) {
    // The offset is set as a total, so moves add up: 3600 and then 60 leave the clock 3660 seconds
    // ahead.
    m_clockMoved += seconds;
    SetServerClockOffset(m_clockMoved);
}

std::string FamilyTest::InfoWhileTheWatchdogHolds(int eqId) {
    HeldPoint care("watchdog.care");
    std::thread watchdog([] { CareForLinks(); });
    std::string info = "<the watchdog held no device>";
    if (care.Reached(std::chrono::seconds(10))) info = Command(Format("GET_INFO:%d", eqId));
    // The pass must be let go before join(), which would otherwise wait for a thread that is still
    // held. When no device was held within 10 seconds, the placeholder text is returned and fails
    // the caller's comparison.
    care.Release();
    watchdog.join();
    return info;
}

void FamilyTest::MoveServerClockShortOfMidnight(long seconds) {
    const SysTime now = ServerNow();
    // At 23:00:00, 82800 seconds of the day have gone; with `seconds` 60 the move is 86400 - 82800
    // - 60 = 3540, to 23:59:00. Nearer to midnight than `seconds`, the move is negative and the
    // clock goes back.
    MoveServerClock(86400L - (long(now.hour) * 3600 + now.minute * 60 + now.second) - seconds);
}

// The path is turned into UTF-8 to open the file, and the content into cp1251 for the tests' 8-bit
// comparisons.
std::string FamilyTest::LogText() { return Utf8ToCp1251(ReadFile(Cp1251ToUtf8(LoggerPath()))); }

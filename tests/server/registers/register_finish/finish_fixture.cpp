/*
 * Drives a server's equipment table through rebuilds, reloads and stops while a register's
 * exchange is held part-way, and checks that the exchange is still answered and recorded once.
 * Registrars put makers of test registers into lists, and the test at the centre builds its
 * registers from the first of these. Threads are held at named fault points: a file appearing
 * shows that one is held, and removing that file lets it go. The usual path is to hold, start the
 * change on a second thread, wait until it is seen under way, let go, then read the future.
 * ReloadWhileHeld needs FinishReload after it, and StopWhileHeld needs FinishStop, because they
 * leave the table half changed.
 */
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/shutdown.h"
#include "server/control/ending_devices.h"
#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/transport/serial.h"
#include "server/service/server.h"
#include "server/sql/server_sql_flags.h"
#include "tests/server/external/loopback_row.h"
#include "tests/sim/posintellect/posintellect_sim.h"
#include "tests/sim/trpos/trpos_sim.h"

using namespace std::chrono_literals;

namespace {

// The server's flags of the table: kopecks and stock kept.
ServerSqlFlags Flags(bool credit) {
    ServerSqlFlags flags;
    flags.penny = true;
    flags.enableQuantity = true;
    flags.enableCredit = credit;
    return flags;
}

// The file's size stands for the number of marks, so callers compare two readings instead of
// expecting a set value. A file that does not exist yet reads as 0.
size_t Marks(const std::string& path) {
    std::error_code e;
    const auto n = std::filesystem::file_size(path, e);
    return e ? 0 : size_t(n);
}

}  // namespace

std::unique_ptr<sim::TRPosSim> AddTrPosTerminal(FinishTest& t, int eqId, unsigned number) {
    return AddTerminalSim<sim::TRPosSim>(t, eqId, 56, number, number);
}

// The linked register's row must be in equipment already: an UPDATE that matches no row changes
// nothing.
std::unique_ptr<sim::PosIntellectSim> AddVideoFeed(FinishTest& t, int videoId, int linkedEqId) {
    auto feed = std::make_unique<sim::PosIntellectSim>(false);
    t.WatchViolations(feed->ViolationRecord());
    t.AddEquipment(LoopbackRow(videoId, 34, kModeVideoTerminal, feed->Port()));
    EXPECT_TRUE(t.Db().Exec(Format("UPDATE equipment SET videoTermId = %d WHERE eqId = %d", videoId, linkedEqId)));
    return feed;
}

// Counts blocks, not tags: a block holding the tag twice adds 1. Matching up to the closing tag
// keeps function 1 from matching 12.
size_t FeedShown(const sim::PosIntellectSim& feed, int function) {
    const std::string tag = Format("<FunctionNumber>%d</FunctionNumber>", function);
    size_t n = 0;
    for (const std::string& block : feed.Blocks()) n += block.find(tag) != std::string::npos;
    return n;
}

// Built on the first call, so a registrar running during static initialisation of another source
// file finds a live vector whatever the order. The other lists below work the same way.
std::vector<FinishCase>& FinishCases() {
    static std::vector<FinishCase> cases;
    return cases;
}

// The maker is stored, not called; the test calls it, so a run for another SQL backend gets
// registers of its own.
FinishCaseRegistrar::FinishCaseRegistrar(std::string name, std::function<std::unique_ptr<FinishRegister>()> make) {
    FinishCases().push_back({std::move(name), std::move(make)});
}

std::vector<OpenRowsCase>& OpenRowsCases() {
    static std::vector<OpenRowsCase> cases;
    return cases;
}

OpenRowsCaseRegistrar::OpenRowsCaseRegistrar(std::string name, std::function<std::unique_ptr<OpenRowsRegister>()> make) {
    OpenRowsCases().push_back({std::move(name), std::move(make)});
}

std::vector<OneIdentityPairCase>& OneIdentityPairCases() {
    static std::vector<OneIdentityPairCase> cases;
    return cases;
}

OneIdentityPairRegistrar::OneIdentityPairRegistrar(std::string name, std::function<std::unique_ptr<OneIdentityPair>()> make) {
    OneIdentityPairCases().push_back({std::move(name), std::move(make)});
}

std::vector<TwinPaymentCase>& TwinPaymentCases() {
    static std::vector<TwinPaymentCase> cases;
    return cases;
}

TwinPaymentCaseRegistrar::TwinPaymentCaseRegistrar(std::string name,
                                                   std::function<std::unique_ptr<TwinPaymentRegister>()> make) {
    TwinPaymentCases().push_back({std::move(name), std::move(make)});
}

std::vector<LeftLinePairCase>& LeftLinePairCases() {
    static std::vector<LeftLinePairCase> cases;
    return cases;
}

LeftLinePairRegistrar::LeftLinePairRegistrar(std::string name, std::function<std::unique_ptr<LeftLinePair>()> make) {
    LeftLinePairCases().push_back({std::move(name), std::move(make)});
}

// A fatal failure in the base set-up returns from that function alone, hence the check before
// going on. The paths must be set before Arm, which writes them into the fault-point string.
void FinishTest::SetUp() {
    FamilyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_held = m_points / "history";
    m_finishing = m_points / "finishing";
    Arm(false);
    UseFlags(Flags(false));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, taxGroup, isMarkers,"
                         " typeMarker) VALUES ('', '1234', 'Молоко', 12.5, 2, 100, 0, 0, 1, 0, 0)"));
}

void FinishTest::EnableCredit() { UseFlags(Flags(true)); }

// The row is added once the line is open; a null result means that no row was added.
std::unique_ptr<sim::PtyPair> FinishTest::AddSerialRegister(const FamilyRow& row) {
    auto pty = OpenSerialPty(row.portNumber);
    if (pty) AddEquipment(row);
    return pty;
}

// For number 123 the reply must begin with "OK:123", a tab and "1"; the tab keeps 1234 from
// passing. It is asked again every 20 ms for up to 10 s.
bool FinishTest::RegisterKnown(int eqId, const std::string& number) {
    const std::string known = "OK:" + number + "\t1";
    return WaitFor([&] { return Command(Format("GET_INFO:%d", eqId)).rfind(known, 0) == 0; }, 10s, 20ms);
}

// The condition is pasted in after AND, so it cannot be empty; 1=1 counts all of the row's
// history.
long FinishTest::HistoryRows(int eqId, const std::string& where) {
    return db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND %s", eqId, where.c_str()));
}

// Held threads are let go before the base tears down, or a wait for them there could not end. The
// loop walks a copy because ReleasePoint erases from m_holds.
void FinishTest::TearDown() {
    ReleaseHistory();
    for (const std::string& point : std::vector<std::string>(m_holds)) ReleasePoint(point);
    FamilyTest::TearDown();
    registers.clear();
    ArmFaultPoint("");
    // A stop the test began ends here at the latest.
    SetShuttingDown(false);
}

void FinishTest::AddTerminal(int eqId, int eqType, unsigned number, int peer) {
    FamilyRow row;
    row.eqId = eqId;
    row.eqType = eqType;
    row.mode = kModePaymentTerminal;
    row.interface = 1;
    row.netNumber = int(number);
    row.compsw = "0";
    SetLoopbackPeer(row, peer);
    AddEquipment(row);
}

// Writes the whole fault-point string anew from m_history, m_holds and m_fails, so a change to one
// setting keeps the others. With history true and "eqenum.create" held, it is the finish mark,
// then sql.history=hold: with m_held, then eqenum.create=hold: with the file held.eqenum.create,
// parted by semicolons. The finish mark is always there, as UpdateWhileHeld counts on it.
void FinishTest::Arm(bool history) {
    m_history = history;
    std::string points = "eqenum.finish=mark:" + m_finishing;
    if (history) points += ";sql.history=hold:" + m_held;
    for (const std::string& point : m_holds) points += ";" + point + "=hold:" + PointFile(point);
    for (const std::string& point : m_fails) points += ";" + point + "=fail";
    ArmFaultPoint(points);
}

std::string FinishTest::PointFile(const std::string& point) const { return m_points / ("held." + point); }

void FinishTest::HoldPoint(const std::string& point) {
    m_holds.push_back(point);
    Arm(m_history);
}

bool FinishTest::WaitPointHeld(const std::string& point) {
    const std::string file = PointFile(point);
    return WaitFor([&] { return ::access(file.c_str(), F_OK) == 0; }, 10s, 2ms);
}

void FinishTest::FailPoint(const std::string& point) {
    m_fails.push_back(point);
    Arm(m_history);
}

// Disarms before removing the file; the other way round, a thread arriving in between would be
// held again. Ends a hold and a failure alike, and drops repeated entries for the point.
void FinishTest::ReleasePoint(const std::string& point) {
    m_holds.erase(std::remove(m_holds.begin(), m_holds.end(), point), m_holds.end());
    m_fails.erase(std::remove(m_fails.begin(), m_fails.end(), point), m_fails.end());
    Arm(m_history);
    ::unlink(PointFile(point).c_str());
}

// The point stays armed, so the thread held now goes on and the next to arrive is held in its
// turn.
void FinishTest::StepPoint(const std::string& point) { ::unlink(PointFile(point).c_str()); }

void FinishTest::RemoveRow(int eqId) { EXPECT_TRUE(db->Exec(Format("DELETE FROM equipment WHERE eqId = %d", eqId))); }

void FinishTest::SetRowType(int eqId, int eqType) {
    ASSERT_TRUE(db->Exec(Format("UPDATE equipment SET eqType = %d WHERE eqId = %d", eqType, eqId)));
}

void FinishTest::MoveRowPort(int eqId, const std::string& port) {
    EXPECT_TRUE(db->Exec(Format("UPDATE equipment SET portNumber = '%s' WHERE eqId = %d", port.c_str(), eqId)));
}

const char* FinishTest::RoadName(Road road) {
    switch (road) {
    case Road::Deleted: return "row deleted";
    case Road::TypeChanged: return "type changed";
    case Road::PortMoved: return "port moved";
    }
    return "";
}

// Changes the database alone; the table takes it up at a later EQ_UPDATE or reload. The type
// matters just for TypeChanged and the port just for PortMoved.
void FinishTest::ChangeRow(Road road, int eqId, int eqType, const std::string& port) {
    switch (road) {
    case Road::Deleted: RemoveRow(eqId); break;
    case Road::TypeChanged: SetRowType(eqId, eqType); break;
    case Road::PortMoved: MoveRowPort(eqId, port); break;
    }
}

void FinishTest::HoldHistory() { Arm(true); }

bool FinishTest::WaitHistoryHeld() {
    const bool held = WaitFor([&] { return ::access(m_held.c_str(), F_OK) == 0; }, 10s, 2ms);
    // Only this write waits: the writes after it (the device made next) go on.
    Arm(false);
    return held;
}

void FinishTest::ReleaseHistory() {
    Arm(false);
    ::unlink(m_held.c_str());
}

// A connection of its own for each call lets a second thread wait for one reply while the test
// sends other commands.
std::string FinishTest::Reply(const std::string& line) {
    LineClient c(port);
    return c.Command(line);
}

// The count is read before the command goes out, since earlier rebuilds have left marks in the
// same file: with 3 there, the wait ends at 4. Keep the future: one made by std::async blocks in
// its destructor until the work ends, which would hang while the exchange is held.
std::future<std::string> FinishTest::UpdateWhileHeld(int eqId) {
    const size_t before = Marks(m_finishing);
    auto update = std::async(std::launch::async, [this, eqId] { return Reply(Format("EQ_UPDATE:%d", eqId)); });
    EXPECT_TRUE(WaitFor([&] { return Marks(m_finishing) > before; }, 10s, 2ms)) << "the rebuild did not wait";
    return update;
}

std::string FinishTest::DeleteRow(int eqId) {
    RemoveRow(eqId);
    return Reply(Format("EQ_UPDATE:%d", eqId));
}

std::string FinishTest::MovePort(int eqId, const std::string& portNumber) {
    MoveRowPort(eqId, portNumber);
    return Reply(Format("EQ_UPDATE:%d", eqId));
}

void FinishTest::StopTable() {
    std::future<void> stopping = StopWhileHeld();
    FinishStop(stopping);
}

bool FinishTest::DropLogged(int eqId) {
    return LogText().find(Format("[EqEnum] Оборудование %d: незавершенный обмен с регистратором сброшен.", eqId)) !=
           std::string::npos;
}

bool FinishTest::ApprovalDropLogged(int eqId, const std::string& amount) {
    return LogText().find(Format("[EqEnum] Оборудование %d: одобренная оплата картой на сумму %s не получена"
                                 " регистратором и сброшена.", eqId, amount.c_str())) != std::string::npos;
}

// The pointer returned is one more holder of the device, so let it go before WaitOnlyTableHolds.
// Null means no such device, or no table after a stop.
std::shared_ptr<ICashReg> FinishTest::Device(int eqId) {
    if (!table) return nullptr;
    for (const auto& device : table->Devices())
        if (device->eqId == eqId) return device;
    return nullptr;
}

// An eqId of 0 means all devices. A count of 2 is the table and the list, as the loop's reference
// adds none; a third holder, even a pointer the test kept from Device, makes this wait out its 10
// s and fail. A row with no device passes at once.
void FinishTest::WaitOnlyTableHolds(int eqId) {
    const bool alone = WaitFor([&] {
        if (!table) return true;
        // Each is held by its slot in the table and by the list Devices() gave.
        for (const auto& device : table->Devices())
            if ((eqId == 0 || device->eqId == eqId) && device.use_count() > 2) return false;
        return true;
    }, 10s, 1ms);
    EXPECT_TRUE(alone) << (eqId != 0 ? Format("row %d's device", eqId) : std::string("a device of the table"))
                       << " still held besides the table after 10 s (a command's thread never let it go)";
}

// The device is looked up again at each try, since a rebuild may replace it; while there is none,
// the work counts as not ended.
bool FinishTest::WorksEnded(int eqId) {
    return WaitFor([&] {
        const std::shared_ptr<ICashReg> device = Device(eqId);
        return device && !device->Conversation()->WorkRunning();
    }, 20s, 5ms);
}

// Every case in one table: each register's exchange is held, the register made again meanwhile,
// then let go.
TEST_P(FinishTest, AnEqUpdateLetsTheExchangeInHandReachTheRegisterFirst) {
    // With no cases linked in, the loops below would pass without testing anything.
    ASSERT_GE(FinishCases().size(), 2u);
    for (const FinishCase& c : FinishCases()) registers.emplace_back(c.name, c.make());
    for (auto& [name, reg] : registers) {
        SCOPED_TRACE(name);
        reg->Add(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    for (auto& [name, reg] : registers) {
        SCOPED_TRACE(name);
        reg->Link(*this);
        ASSERT_FALSE(HasFatalFailure());
    }
    for (auto& [name, reg] : registers) {
        SCOPED_TRACE(name);
        reg->Begin(*this);
        ASSERT_FALSE(HasFatalFailure());
        // Returns once the rebuild is waiting, so the refusal checked next is met during the wait
        // and not before it.
        std::future<std::string> update = UpdateWhileHeld(reg->EqId());
        // Commands are refused as while another runs.
        EXPECT_EQ(Reply(Format("GET_HISTORY:%d", reg->EqId())),
                  Format("ERROR:Оборудование %d занято другим процессом.", reg->EqId()));
        // Must come before update.get(), which would otherwise wait for a rebuild that is itself
        // waiting for this exchange.
        reg->Release(*this);
        EXPECT_TRUE(reg->Answered(*this));
        EXPECT_EQ(update.get(), "OK:");
        // Exactly 1: 0 would mean the exchange was lost in the rebuild, 2 that it was recorded
        // twice.
        EXPECT_EQ(reg->Recorded(*this), 1);
        reg->Link(*this);
        EXPECT_TRUE(reg->ServedAgain(*this));
    }
}

SQL_BACKENDS(FinishTest);

// ---- a reload

std::future<void> FinishTest::ReloadWhileHeld() {
    // The thread has its own share of the table, so the table outlives a change of the member.
    auto ending = std::async(std::launch::async, [old = table] { old->RemoveAll(); });
    EXPECT_TRUE(WaitFor([&] { return table->IsBusy(); }, 10s, 2ms)) << "the reload did not begin";
    return ending;
}

void FinishTest::FinishReload(std::future<void>& ending) {
    // The old table must be emptied before the new one is built. The global pointer is null in
    // between, so a lookup does not find the emptied table.
    ending.get();
    SetEqEnum(nullptr);
    table = BuildEquipmentTable(GetServerSqlFlags().penny ? 1 : 0, /*handOver=*/true);
    SetEqEnum(table);
}

void FinishTest::RemakeDevice(int eqId, Remake how) {
    // A reload remakes the whole table, so it waits for all devices, an update for this one.
    if (how != Remake::None) WaitOnlyTableHolds(how == Remake::Reload ? 0 : eqId);
    switch (how) {
    case Remake::None: return;
    case Remake::Update: EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:"); return;
    case Remake::Reload: {
        std::future<void> ending = ReloadWhileHeld();
        FinishReload(ending);
        return;
    }
    }
}

// Runs between() after the old device has gone and before the new one opens its line. Readded
// raises the caller's row.eqId by one, so a row 7 comes back as 8 and the caller must use the new
// number afterwards.
void FinishTest::RenewRow(FamilyRow& row, Renew how, const std::function<void()>& between) {
    WaitOnlyTableHolds(how == Renew::Reload ? 0 : row.eqId);
    RemoveRow(row.eqId);
    switch (how) {
    case Renew::Update: {
        AddEquipment(row);
        // The device made next waits before it opens the line.
        const char* const made = "eqenum.create";
        // Armed before the command is sent, or the new device could be past the point already.
        HoldPoint(made);
        auto update = std::async(std::launch::async, [this, eqId = row.eqId] { return Reply(Format("EQ_UPDATE:%d", eqId)); });
        EXPECT_TRUE(WaitPointHeld(made));
        between();
        ReleasePoint(made);
        EXPECT_EQ(update.get(), "OK:");
        return;
    }
    case Renew::Reload: {
        AddEquipment(row);
        std::future<void> ending = ReloadWhileHeld();
        // Waits without taking the result, because FinishReload calls get(), which a future allows
        // once.
        ending.wait();
        between();
        FinishReload(ending);
        return;
    }
    case Renew::Readded:
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", row.eqId)), "OK:");
        between();
        ++row.eqId;
        AddEquipment(row);
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", row.eqId)), "OK:");
        return;
    }
}

// The text leaves out the equipment number, so drops of all devices are counted together.
size_t FinishTest::DropsLogged() { return Occurrences(LogText(), "незавершенный обмен с регистратором сброшен."); }

// ---- the stop

std::future<void> FinishTest::StopWhileHeld() {
    // Set before anything is taken down, so that work ending from here on sees a stop. Unlike
    // ReloadWhileHeld, this returns without waiting for the removal to begin; the server member
    // belongs to the other thread until FinishStop.
    SetShuttingDown(true);
    client.reset();
    // As the server's stop: the control port, then the table (a command under way, such as an
    // EQ_UPDATE, is waited for).
    return std::async(std::launch::async, [this, old = table] {
        server.reset();
        old->RemoveAll();
    });
}

void FinishTest::FinishStop(std::future<void>& stopping) {
    // Nothing is dropped until the stopping thread is done with the server and table. The flag is
    // cleared last, so devices still ending are joined under the stop.
    stopping.get();
    SetEqEnum(nullptr);
    table.reset();
    JoinEndingDevices();
    DropConversations();
    DropKeptLines();
    SetShuttingDown(false);
}

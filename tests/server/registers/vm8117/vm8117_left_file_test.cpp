// The file that keeps a refused settle across a stop (left-receipts of the data folder) behind the
// real ravlen program with a VM 8117 register: an entry is settled only on the database it was
// taken on, and a file the server cannot read whole is kept aside for a person, its readable
// lines still settled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "common/reg_config.h"
#include "common/text.h"
#include "server/device/sql_manager.h"
#include "tests/server/registers/vm8117/vm8117_fixture.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/line_client.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRow = 27;
const std::string kRegister = "12345678";

// A database as the server is given it: kefir at 7.25 (10 in stock), the register on COM7 of
// server `serverId`, the purge off (the register's receipts are dated 2024).
bool Prepare(SqlTestDb& db, int serverId) {
    return db.Exec("UPDATE config SET penny = 1, enableQuantity = 1, historyDays = 0") &&
           db.Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, typeMarker)"
                   " VALUES ('', '1234', 'Кефир', 7.25, 3, 10, 1, 0, 0, 0)") &&
           db.AddEquipment({.eqId = kRow, .eqType = 41, .portNumber = "COM7"}, serverId);
}

// The server number of the installation's configuration.
int ServerNumber() {
    CRegConfig config;
    return config.Load() ? int(config.ServerNumber()) : -1;
}

// An open sale of a kefir under a register's number, as the register's rows are stored; its historyId.
int OpenSale(SqlTestDb& db, const std::string& number) {
    if (!db.Exec(Format("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType, department,"
                        " factoryNumber, sFlag) VALUES (%d, '', '1234', 7.25, 1, 7.25, 1, 3, '%s', '+')",
                        kRow, number.c_str())))
        return 0;
    return int(db.Number(Format("SELECT MAX(historyId) FROM history WHERE eqId = %d", kRow)));
}

long OpenRows(SqlTestDb& db, const std::string& number) {
    return db.Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND sFlag IS NOT NULL AND factoryNumber = '%s'",
                           kRow, number.c_str()));
}

long Voids(SqlTestDb& db) {
    return db.Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", kRow));
}

// The values of a settings text (GET_V32CONFIG) with the database's login in place.
std::string SettingsOn(const std::string& text, const SqlSettings& to) {
    std::vector<std::string> values;
    for (size_t pos = 0;;) {
        const size_t tab = text.find('\t', pos);
        values.push_back(text.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    if (values.size() != 10) return {};
    values[2] = to.serverName;
    values[3] = to.user;
    values[4] = to.password;
    values[5] = to.databaseName;
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "\t" : "") + values[i];
    return out;
}

class Vm8117LeftFile : public ::testing::TestWithParam<SqlBackend> {};

}  // namespace

// The register begins another receipt while database A refuses the void of the one it left: the
// void is kept (its bound a historyId of A). The server then runs on database B, started on it
// after a kill or pointed at it by SET_V32CONFIG while running, where the same register has a
// receipt open. The kept void is dropped and logged, not done on B: B's receipt keeps its line
// (no event 2, no stock back) when the register's next sale is stored beside it, and the file no
// longer holds it.
TEST_P(Vm8117LeftFile, AVoidKeptOnOneDatabaseIsDroppedWhenTheServerRunsOnAnother) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "reload" : "start");
        // Made first: a database keeps the data folder it is made in for its life.
        SqlTestDb other(GetParam());
        ServerInstall install(GetParam());
        if (!install.Ready()) GTEST_SKIP() << install.Why();
        ASSERT_TRUE(other.Ready()) << other.Why();
        const int serverId = ServerNumber();
        ASSERT_GE(serverId, 0);
        SqlTestDb& db = install.Db();
        ASSERT_TRUE(Prepare(db, serverId));
        ASSERT_TRUE(Prepare(other, serverId));
        const int otherOpen = OpenSale(other, kRegister);
        ASSERT_GT(otherOpen, 0);
        sim::PtyPair pty;
        ASSERT_TRUE(install.MapSerialPort("COM7", pty.SlavePath()));
        sim::Vm8117Sim reg(pty);
        uint16_t sequence = 0;
        std::unique_ptr<BackgroundProcess> server;
        const auto start = [&] { return StartKnowingRow27(install, server); };
        ASSERT_TRUE(start()) << ReadFile(install.LogFile());
        reg.Report(++sequence, rec::Begin(4, 14, 3, 12, 0));
        reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
        ASSERT_TRUE(WaitFor([&] { return OpenRows(db, kRegister) == 1; }, 10s, 20ms)) << "the sale not stored open";
        ASSERT_TRUE(db.Exec("ALTER TABLE events RENAME TO events_away"));
        reg.Report(++sequence, rec::Begin(4, 14, 3, 12, 5));
        reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
        ASSERT_TRUE(WaitFor([&] { return OpenRows(db, kRegister) == 2; }, 10s, 20ms))
            << "the new receipt's sale not stored while the void was refused";
        const std::string file = install.Root() / "lib/left-receipts";
        ASSERT_NE(ReadFile(file).find(kRegister), std::string::npos) << "the refused void not kept";

        if (reload) {
            LineClient client(install.Port());
            const std::string settings = client.Command("GET_V32CONFIG");
            ASSERT_EQ(settings.rfind("OK:", 0), 0u) << settings;
            const std::string to = SettingsOn(settings.substr(3), other.PortableSettings());
            ASSERT_FALSE(to.empty()) << settings;
            ASSERT_EQ(client.Command("SET_V32CONFIG:" + to), "OK:");
            ASSERT_TRUE(WaitFor([&] { return install.LogHas("[Ravlen] Cервер перезагружен."); }, 20s))
                << ReadFile(install.LogFile());
        } else {
            server->Signal(SIGKILL);
            ASSERT_GE(server->Wait(20s), 0);
            WriteSqlSettings(other.PortableSettings());
            ASSERT_TRUE(start()) << ReadFile(install.LogFile());
        }
        const std::string dropped =
            Format("[SQLManager] Незакрытый чек регистратора %s оборудования %d оставлен в другой базе данных (%s) и в "
                   "этой не урегулируется: он забыт.",
                   kRegister.c_str(), kRow, CSqlManager::LeftDatabase(db.PortableSettings()).c_str());
        EXPECT_TRUE(WaitFor([&] { return install.LogCount(dropped) == 1; }, 10s, 20ms)) << ReadFile(install.LogFile());

        reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
        EXPECT_TRUE(WaitFor([&] { return OpenRows(other, kRegister) >= 2; }, 10s, 20ms)) << "the sale not stored";
        EXPECT_EQ(OpenRows(other, kRegister), 2) << "the other database's open receipt lost its line";
        EXPECT_EQ(other.Count(Format("SELECT COUNT(*) FROM history WHERE historyId = %d", otherOpen)), 1);
        EXPECT_EQ(Voids(other), 0) << "a void kept on the first database done on the other";
        EXPECT_DOUBLE_EQ(other.Number("SELECT q FROM plu WHERE plu = '1234'"), 9) << "stock given back";
        EXPECT_EQ(ReadFile(file).find(kRegister), std::string::npos) << "the dropped void still in the file";
        EXPECT_EQ(install.LogCount(dropped), 1u);
        EXPECT_TRUE(reg.Violations().empty());
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(20s), 0);
    }
}

// A file the server cannot read whole: a line that is none of the server's, one written before
// the file named the database, and one whose mark of a start is neither 0 nor 1 are logged by
// their line numbers and not
// settled (the receipt of register 55555555 stays open); the file as it was is kept aside beside
// it under a name the log gives; the readable lines are settled (register 87654321's receipt and
// the rows without a number a register without one left at its start, each voided once when the
// row's next rows are stored) and the file written anew without the lines it could not take.
TEST_P(Vm8117LeftFile, ADamagedFileIsKeptAsideAndItsReadableLinesAreSettled) {
    ServerInstall install(GetParam());
    if (!install.Ready()) GTEST_SKIP() << install.Why();
    SqlTestDb& db = install.Db();
    ASSERT_TRUE(Prepare(db, ServerNumber()));
    const std::string left = "87654321", unknown = "55555555";
    const int leftOpen = OpenSale(db, left);
    const int unknownOpen = OpenSale(db, unknown);
    const int noneOpen = OpenSale(db, "");
    ASSERT_GT(leftOpen, 0);
    ASSERT_GT(unknownOpen, 0);
    ASSERT_GT(noneOpen, 0);
    const std::string file = install.Root() / "lib/left-receipts";
    std::filesystem::create_directories(install.Root() / "lib");
    std::string database;
    for (const char c : CSqlManager::LeftDatabase(db.PortableSettings()))
        database += static_cast<unsigned char>(c) <= 0x20 || c == '%' ? Format("%%%02X", static_cast<unsigned char>(c))
                                                                        : std::string(1, c);
    const std::string text = "# kept\n"
                             "27\tnot a number\n" +
                             Format("%d\t%d\t0\t%s\t%s\n", kRow, unknownOpen, unknown.c_str(), unknown.c_str()) +
                             Format("%d\t%d\t0\t%s\t%s\t", kRow, leftOpen, left.c_str(), left.c_str()) + database +
                             "\n" + Format("%d\t%d\t1\t\t%%20\t", kRow, noneOpen) + database + "\n" +
                             Format("%d\t%d\t2\t\t%%20\t", kRow, noneOpen) + database + "\n";
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    sim::PtyPair pty;
    ASSERT_TRUE(install.MapSerialPort("COM7", pty.SlavePath()));
    sim::Vm8117Sim reg(pty);
    std::unique_ptr<BackgroundProcess> server;
    ASSERT_TRUE(StartKnowingRow27(install, server)) << ReadFile(install.LogFile());
    const std::string name = Utf8ToCp1251(file);
    EXPECT_EQ(install.LogCount("[SQLManager] Файл " + name + ": строка 2 не прочитана."), 1u) << ReadFile(install.LogFile());
    EXPECT_EQ(install.LogCount("[SQLManager] Файл " + name + ": строка 3 не называет базу данных и не применяется."), 1u);
    EXPECT_EQ(install.LogCount("[SQLManager] Файл " + name + ": строка 6 не прочитана."), 1u);
    std::string aside;
    for (const auto& entry : std::filesystem::directory_iterator(install.Root() / "lib"))
        if (entry.path().filename().string().rfind("left-receipts.damaged-", 0) == 0) aside = entry.path();
    ASSERT_FALSE(aside.empty()) << "the file not kept aside";
    EXPECT_EQ(ReadFile(aside), text);
    EXPECT_EQ(install.LogCount("[SQLManager] Файл " + name + " сохранён как " + Utf8ToCp1251(aside) + "."), 1u);

    uint16_t sequence = 0;
    reg.Report(++sequence, rec::Begin(4, 14, 3, 12, 0));
    reg.Report(++sequence, rec::Sale("1234", 725, 1000, 725, 3));
    EXPECT_TRUE(WaitFor([&] { return OpenRows(db, kRegister) == 1; }, 10s, 20ms)) << "the sale not stored";
    EXPECT_EQ(OpenRows(db, left), 0) << "the readable line not settled";
    EXPECT_EQ(OpenRows(db, ""), 0) << "the rows without a number not voided";
    EXPECT_EQ(Voids(db), 2);
    EXPECT_EQ(OpenRows(db, unknown), 1) << "a line of no known database settled";
    EXPECT_EQ(ReadFile(file).find(unknown), std::string::npos) << "the file still holds the line it cannot take";
    EXPECT_EQ(ReadFile(file).find(left), std::string::npos) << "the settled line still in the file";
    EXPECT_EQ(ReadFile(file).find("\n27\t"), std::string::npos) << "a line still in the file";
    EXPECT_TRUE(reg.Violations().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(Vm8117LeftFile);

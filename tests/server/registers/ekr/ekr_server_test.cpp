// An EKR register behind the real ravlen program, stopped and started in the middle of a receipt.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/ekr/ekr_sim.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::EkrSim;

namespace {

constexpr uint8_t kAddress = 5;

// Row 31, an EKR register at address 5 on COM4; goods 4601 at 2.50, 1000 in stock.
class EkrServer : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        install = std::make_unique<ServerInstall>(GetParam());
        if (!install->Ready()) GTEST_SKIP() << install->Why();
        // The server polls when the line has been quiet this long; a register that asks for its
        // answer later than that (a loaded machine) meets that poll on the line and takes it for
        // "no answer": a second is far beyond any pause of the simulator's thread.
        install->AddTimeouts("ekr.event=1000,ekr.gap=1");
        ASSERT_TRUE(install->MapSerialPort("COM4", pty.SlavePath()));
        ASSERT_TRUE(Db().Exec("UPDATE config SET penny = 1, enableQuantity = 1"));
        ASSERT_TRUE(Db().Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                              " typeMarker) VALUES ('', '4601', 'Хлеб', 2.5, 1, 1000, 0, 0, 0, 0)"));
        ASSERT_TRUE(install->AddEquipment({.eqId = 31, .eqType = 2, .netNumber = kAddress, .portNumber = "COM4"}));
        reg.emplace(pty, kAddress, false);
    }

    SqlTestDb& Db() { return install->Db(); }
    // The message said and answered.
    bool Send(const std::string& message) {
        const size_t nth = m_sent++;
        reg->Queue(message);
        return reg->WaitDone(nth, 20s);
    }
    // Goods 4601 scanned and found.
    bool Scan() { return Send(EkrSim::Goods(1, "4601", 1000)) && uint8_t(reg->ReplyTo(m_sent - 1).at(2)) == 0; }
    double Stock() { return Db().Number("SELECT q FROM plu WHERE plu = '4601'"); }
    long Rows(const std::string& where) { return Db().Count("SELECT COUNT(*) FROM history WHERE eqId = 31 AND " + where); }

    std::unique_ptr<ServerInstall> install;
    sim::PtyPair pty;
    std::optional<EkrSim> reg;
    size_t m_sent = 0;   // the messages queued
};

// The register scans goods 4601 at 2.50 (1000 in stock), the server is stopped and started again,
// and the register scans the same goods again and closes its receipt for 5.00. A data frame after
// the start is the register's next message, never one said again (a frame it had sent again would
// be one it never saw acknowledged, which the server acknowledges before it carries anything out):
// both lines are stored under the register's number, the stock is taken twice, the total matches.
TEST_P(EkrServer, TheSameGoodsScannedAfterARestartAreASecondLine) {
    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << install->LogFile();
    ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, false))) << install->LogFile();
    ASSERT_TRUE(Scan());
    ASSERT_DOUBLE_EQ(Stock(), 999);

    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(20s), 0);
    server = install->StartAndWait();
    ASSERT_TRUE(server) << install->LogFile();

    EXPECT_TRUE(Scan()) << install->LogFile();
    ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 'D', 500, 77, 1, false)));
    EXPECT_EQ(Rows("plu = '4601' AND q = 1 AND summa = 2.5 AND sFlag IS NULL AND ticketNumber = '77'"
                   " AND factoryNumber = '12345678'"),
              2);
    EXPECT_EQ(Rows("operationType = 4 AND summa = 5 AND sFlag IS NULL AND ticketNumber = '77'"), 1);
    EXPECT_DOUBLE_EQ(Stock(), 998);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), 0);
    EXPECT_TRUE(reg->ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// The register scans goods 4601 and starts again (a hello) while the database refuses the void of
// that receipt (the events table away); it scans 4601 again into its new receipt, which is stored
// beside the old one. The server is stopped, or killed, before the database takes the void; the
// database takes it again and the server starts. The register closes its new receipt for 2.50: the
// old receipt is voided once (its row gone, its stock back, one event 2, logged once) and the new
// one holds its own line and payment alone, its total matching (no event 3).
TEST_P(EkrServer, AStartVoidTheDatabaseRefusedIsDoneAfterTheServerIsStoppedOrKilled) {
    const auto events = [&](int type) {
        return Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = 31 AND eventType = %d", type));
    };
    const std::string voided =
        "[Ekr3102 (12345678)] Незакрытый чек регистратора 12345678 аннулирован: регистратор начал работу заново.";
    // A line of the file of kept receipts the server did not write is told and skipped.
    const std::string kept = install->Root() / "lib/left-receipts";
    {
        std::filesystem::create_directories(install->Root() / "lib");
        std::ofstream junk(kept);
        junk << "31\tnewest\t0\t12345678\t12345678\n";
    }

    auto server = install->StartAndWait();
    ASSERT_TRUE(server) << install->LogFile();
    EXPECT_EQ(install->LogCount("[SQLManager] Файл " + Utf8ToCp1251(kept) + ": строка 1 не прочитана."), 1u);
    uint32_t ticket = 80;
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
        const double before = Stock();
        const long voids = events(2);
        const size_t logged = install->LogCount(voided);
        ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, false))) << install->LogFile();
        ASSERT_TRUE(Scan());
        ASSERT_TRUE(Db().Exec("ALTER TABLE events RENAME TO events_away"));
        ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, false)));
        ASSERT_TRUE(Scan());
        EXPECT_EQ(Rows("sFlag IS NOT NULL"), 2) << "the old receipt voided though the database refused";
        EXPECT_DOUBLE_EQ(Stock(), before - 2);

        server->Signal(signal);
        ASSERT_GE(server->Wait(20s), 0);
        ASSERT_TRUE(Db().Exec("ALTER TABLE events_away RENAME TO events"));
        server = install->StartAndWait();
        ASSERT_TRUE(server) << install->LogFile();

        ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 'D', 250, ++ticket, 1, false))) << install->LogFile();
        const std::string mine = Format("ticketNumber = '%u' AND sFlag IS NULL", ticket);
        EXPECT_EQ(Rows(mine + " AND plu = '4601'"), 1) << "the new receipt took the old one's line";
        EXPECT_EQ(Rows(mine + " AND operationType = 4 AND summa = 2.5"), 1);
        EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0);
        EXPECT_DOUBLE_EQ(Stock(), before - 1) << "the old receipt's goods not given back once";
        EXPECT_EQ(events(2), voids + 1) << "the old receipt not voided once";
        EXPECT_EQ(events(3), 0) << "the new receipt's total against its rows";
        EXPECT_EQ(install->LogCount(voided), logged + 1);
    }
    EXPECT_TRUE(reg->ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// The register scans goods 4601 and starts again (a hello) while another connection holds the
// database's writers out: the hello is answered at once, the void of the receipt it left only owed.
// The register's next scan waits for the void, which waits for the database (a fault point marks
// it on its way); the old receipt is untouched meanwhile. Once the hold ends, the void is done once
// (its row gone, its goods back, one event 2, logged once) before the scan is stored, and the new
// receipt closes whole with its own line and payment.
TEST_P(EkrServer, AHelloIsAnsweredWhileTheDatabaseIsHeldAndItsVoidIsDoneBeforeTheNextRows) {
    TempDir dir;
    const std::string begun = dir / "settle-begun";
    const std::string voided =
        "[Ekr3102 (12345678)] Незакрытый чек регистратора 12345678 аннулирован: регистратор начал работу заново.";
    auto server = install->StartAndWait({"RAVLEN_FAULT=settle.begin=mark:" + begun});
    ASSERT_TRUE(server) << install->LogFile();
    ASSERT_TRUE(Send(EkrSim::Hello("EKR000000123", "12345678", 0, false))) << install->LogFile();
    ASSERT_TRUE(Scan());
    ASSERT_DOUBLE_EQ(Stock(), 999);

    std::unique_ptr<ISqlDbLib> hold = Db().HoldWriters();
    ASSERT_TRUE(hold);
    // The hold lasts until the case ends it: a hello that waited for the void would not be answered
    // at all meanwhile. The register speaks when polled, after ekr.event of quiet.
    reg->Queue(EkrSim::Hello("EKR000000123", "12345678", 0, false));
    EXPECT_TRUE(reg->WaitDone(m_sent++, 5s)) << "the hello waited for the database";
    // The next scan waits for the void, and the void for the database.
    std::future<bool> scanned = std::async(std::launch::async, [&] { return Scan(); });
    const bool waits = WaitFor([&] { return MarkCount(begun) >= 1; }, 20s);
    EXPECT_TRUE(waits) << "the void did not go to the database";
    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 1) << "the old receipt touched while the database was held";
    EXPECT_DOUBLE_EQ(Stock(), 999);
    EXPECT_TRUE(hold->Rollback());
    hold.reset();
    ASSERT_TRUE(scanned.get()) << install->LogFile();
    ASSERT_TRUE(waits);

    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 1) << "the old receipt not voided before the next scan, or the scan lost";
    EXPECT_DOUBLE_EQ(Stock(), 999) << "the old receipt's goods not given back once";
    ASSERT_TRUE(Send(EkrSim::Close(12, 12, 2026, 14, 30, 'D', 250, 91, 1, false)));
    EXPECT_EQ(Rows("ticketNumber = '91' AND sFlag IS NULL AND factoryNumber = '12345678'"), 2)
        << "the new receipt is its line and its payment";
    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(Rows("1 = 1"), 2) << "a row of the old receipt";
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eqId = 31 AND eventType = 2"), 1);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eqId = 31 AND eventType = 3"), 0);
    EXPECT_EQ(install->LogCount(voided), 1u);
    EXPECT_EQ(MarkCount(begun), 1) << "the void tried more than once";
    EXPECT_TRUE(reg->ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

// Register X scans goods 4601 ten minutes before the server's midnight and leaves its receipt open
// (its rows carry no date); register Y says hello on the line and scans too: X's receipt stays
// open. The server is killed and started again ten minutes past midnight (its clock moved by
// RAVLEN_CLOCK_OFFSET); a line of the file of receipt days it did not write is told and skipped.
// Y's next scans leave X's receipt open, the date turning being no bound; killed and started again
// a day after X's last write, the server counts X's receipt from its start, as the file may lag
// behind: late, never early. Y's receipt is its own lines and payment.
TEST_P(EkrServer, AReceiptLeftOpenIsNotSettledAtTheServersMidnightNorEarlyAcrossAKill) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long toMidnight = 86400L - (local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec);
    const auto clock = [&](long offset) { return Format("RAVLEN_CLOCK_OFFSET=%ld", offset); };

    auto server = install->StartAndWait({clock(toMidnight - 600)});
    ASSERT_TRUE(server) << install->LogFile();
    ASSERT_TRUE(Send(EkrSim::Hello("EKR000000111", "11111111", 0, false))) << install->LogFile();
    ASSERT_TRUE(Scan());
    ASSERT_TRUE(Send(EkrSim::Hello("EKR000000222", "22222222", 0, false)));
    ASSERT_TRUE(Scan());
    EXPECT_EQ(Rows("sFlag IS NOT NULL AND factoryNumber = '11111111'"), 1) << "X's receipt settled before midnight";
    EXPECT_DOUBLE_EQ(Stock(), 998);

    server->Signal(SIGKILL);
    ASSERT_GE(server->Wait(20s), 0);
    const std::string days = install->Root() / "lib/receipt-days";
    {
        std::ofstream junk(days, std::ios::app);
        junk << "31\tyesterday\t11111111\tdb\n";
    }
    server = install->StartAndWait({clock(toMidnight + 600)});
    ASSERT_TRUE(server) << install->LogFile();
    ASSERT_TRUE(WaitFor([&] { return install->LogCount("[Ravlen] Cервер загружен.") == 2; }, 30s, 20ms));
    EXPECT_EQ(install->LogCount("[SQLManager] Файл " + Utf8ToCp1251(days) + ": строка 4 не прочитана."), 1u);
    ASSERT_TRUE(Scan()) << install->LogFile();
    EXPECT_EQ(Rows("sFlag IS NOT NULL AND factoryNumber = '11111111'"), 1) << "X's receipt settled at midnight";

    server->Signal(SIGKILL);
    ASSERT_GE(server->Wait(20s), 0);
    server = install->StartAndWait({clock(toMidnight - 600 + 86400 + 60)});
    ASSERT_TRUE(server) << install->LogFile();
    ASSERT_TRUE(WaitFor([&] { return install->LogCount("[Ravlen] Cервер загружен.") == 3; }, 30s, 20ms));
    ASSERT_TRUE(Scan()) << install->LogFile();
    EXPECT_EQ(Rows("sFlag IS NOT NULL AND factoryNumber = '11111111'"), 1) << "X's receipt settled early";
    EXPECT_DOUBLE_EQ(Stock(), 996);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 2"), 0);
    ASSERT_TRUE(Send(EkrSim::Close(18, 12, 2026, 0, 10, 'D', 750, 91, 1, false)));
    EXPECT_EQ(Rows("ticketNumber = '91' AND sFlag IS NULL AND factoryNumber = '22222222'"), 4)
        << "Y's receipt is its three lines and payment";
    EXPECT_EQ(Rows("sFlag IS NOT NULL AND factoryNumber <> '11111111'"), 0);
    EXPECT_TRUE(reg->ViolationRecord()->Seen().empty());
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20s), 0);
}

SQL_BACKENDS(EkrServer);

}  // namespace

// The Fasy 2100 on a serial line: its receipt's header, client and record numbers outlive the
// device between two journal records.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <map>
#include <optional>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "tests/sim/fasy2100/fasy2100_sim.h"

using namespace std::chrono_literals;
using sim::Fasy2100Sim;

namespace {

constexpr int kEqId = 71;

// The Fasy 2100 row on `port`.
FamilyRow FasyRow(const std::string& port) {
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 3;
    row.portNumber = port;
    return row;
}

// The answer of a message, or "<no reply>".
std::optional<std::string> Ask(Fasy2100Sim& reg, const std::string& message) {
    const size_t before = reg.Replies().size();
    reg.Queue(message);
    if (!WaitFor([&] { return reg.Replies().size() > before && reg.Idle(); }, 10s, 2ms)) return std::string("<no reply>");
    return reg.Replies()[before].answer;
}

const char* const kDropped = "незавершенный обмен с регистратором сброшен";

// A sale line without a code: department B, 40.00, quantity 1, operator 4.
const std::string kSaleOf40 = std::string("EPB") + "0000004000" + "0001000" + "4";

// A greeting answered (the answer of a long one is empty).
bool Greeted(Fasy2100Sim& reg, const std::string& greeting) {
    const std::optional<std::string> answer = Ask(reg, greeting);
    return answer && *answer != "<no reply>";
}

// The Fasy 2100 row on COM71 and its register, which says its journal records numbered in turn.
struct FasyOnCable {
    FamilyRow row = FasyRow("COM71");
    std::unique_ptr<sim::PtyPair> pty;
    std::optional<Fasy2100Sim> reg;
    int key = 0;

    // The row and register added.
    void Add(FinishTest& t) {
        pty = t.AddSerialRegister(row);
        ASSERT_TRUE(pty);
        reg.emplace(*pty);
        t.WatchViolations(reg->ViolationRecord());
    }
    // The same, and the server started.
    void Start(FinishTest& t) {
        Add(t);
        if (!t.HasFatalFailure()) t.StartServer();
    }
    // The register's next record; its answer.
    std::optional<std::string> Record(const std::string& text) {
        return Ask(*reg, Fasy2100Sim::Record(Format("%04d", ++key), text));
    }
    // The register greets as `who`, answered; a Fasy 1202 says its number in a long greeting,
    // answered with nothing.
    bool Greet(const std::string& who) {
        return row.eqType == 6 ? Ask(*reg, "00000B0000H" + std::string(19, ' ') + who) == ""
                               : Ask(*reg, Fasy2100Sim::Greeting("00000B0" + who)) == "*P";
    }
    // The register's own id.
    std::string Id() const { return row.eqType == 6 ? "12020042" : "123"; }
};

// A Fasy 2100 on COM71 and a Fasy 1202 on COM72, the server started.
struct FasyPair {
    FasyOnCable fasy2100, fasy1202;

    void Start(FinishTest& t) {
        fasy1202.row = FasyRow("COM72");
        fasy1202.row.eqId = kEqId + 1;
        fasy1202.row.eqType = 6;
        fasy2100.Add(t);
        if (!t.HasFatalFailure()) fasy1202.Start(t);
    }
    FasyOnCable& Of(bool fasy1202Wanted) { return fasy1202Wanted ? fasy1202 : fasy2100; }
};

}  // namespace

// The register greets, takes a client card, opens a receipt and sells one milk; then the device is
// made again (or not, the control), and the register says the sale again (it missed the answer),
// pays, totals and closes. The device made next goes on: the record said again is answered and
// stored once, the rows carry the receipt's number, the register's number and the client, the
// payment is the client's (type 4), and the client's credit and sums move by the receipt.
TEST_P(FinishTest, AFasy2100ReceiptGoesOnWithItsHeaderClientAndRecordNumberAfterARebuild) {
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('42', 'Petrov', 0, 150, 0, '')"));
    auto pty = AddSerialRegister(FasyRow("COM71"));
    ASSERT_TRUE(pty);
    Fasy2100Sim reg(*pty);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    const auto ask = [&](const std::string& message) { return Ask(reg, message); };
    const auto rows = [&](const std::string& where) { return HistoryRows(kEqId, where); };
    const std::optional<std::string> answered = std::string();
    int record = 0;
    const auto key = [&] { return Format("%04d", ++record); };
    int ticket = 300;
    double stock = 100, counted = 0;
    for (const RemakeCase& c : kRemakes) {
        SCOPED_TRACE(c.name);
        ++ticket;
        ASSERT_EQ(ask(Fasy2100Sim::Greeting("00000B0123")), "*P");
        ASSERT_EQ(ask(Fasy2100Sim::ClientRequest('S', "42")).value_or("").substr(0, 4), "  42");
        ASSERT_EQ(ask(Fasy2100Sim::Record(key(), "CI" + std::string(14, ' ') + "3" + std::to_string(ticket))), answered);
        const std::string saleKey = key();
        const std::string sale = Fasy2100Sim::Record(saleKey, "SP1234         B000125001000");
        ASSERT_EQ(ask(sale), answered);
        RemakeDevice(kEqId, c.how);
        EXPECT_EQ(ask(sale), answered) << "the sale said again";
        EXPECT_EQ(ask(Fasy2100Sim::Record(key(), "CP10000001250")), answered);
        EXPECT_EQ(ask(Fasy2100Sim::Record(key(), "CT1250")), answered);
        EXPECT_EQ(ask(Fasy2100Sim::Record(key(), "CF12/12/26 15:30")), answered);
        stock -= 1;
        counted += 12.5;
        const std::string closed = Format("sFlag IS NULL AND ticketNumber = '%d' AND factoryNumber = '123'", ticket);
        EXPECT_EQ(rows(closed + " AND plu = '1234' AND q = 1 AND clientCode = '42'"), 1);
        EXPECT_EQ(rows(closed + " AND operationType = 4 AND paymentType = 4 AND summa = 12.5"), 1);
        EXPECT_EQ(rows(Format("ticketNumber = '%d'", ticket)), 2);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), stock);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '42'"), counted);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '42'"), 150 - counted);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}


// Register X greets as "12n", takes client 77 (credit 1000, 100 counted) and opens a cash
// document and a receipt, its last record numbered 0003; then Y, greeting as "45n" and numbering
// from 0003, takes its place on the cable and the row's device is made again (saved, a reload,
// deleted and added again). Y's first record is its own, stored; its cash document and receipt
// carry its own numbers and id, its payment its own type and no client; client 77's sums stay.
// X's receipt stays kept for it until the stop drops it (logged).
TEST_P(FinishTest, AFasy2100ReplacedOnItsCableGetsNothingOfTheOldRegister) {
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('77', 'Sidorov', 0, 1000, 100, '')"));
    FamilyRow row = FasyRow("COM71");
    auto pty = AddSerialRegister(row);
    ASSERT_TRUE(pty);
    Fasy2100Sim reg(*pty);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    const std::optional<std::string> answered = std::string();
    const auto record = [&](int key, const std::string& text) {
        return Ask(reg, Fasy2100Sim::Record(Format("%04d", key), text));
    };
    const std::string header(14, ' ');
    const size_t drops = DropsLogged();
    for (size_t i = 0; i < std::size(kRenewals); ++i) {
        SCOPED_TRACE(kRenewals[i].name);
        const std::string x = Format("12%zu", i), y = Format("45%zu", i);
        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0" + x)), "*P");
        ASSERT_EQ(record(1, "AI" + header + "3" + Format("%04zu ", 40 + i)), answered);
        ASSERT_EQ(Ask(reg, Fasy2100Sim::ClientRequest('S', "77")).value_or("").substr(0, 4), "  77");
        ASSERT_EQ(record(2, "AF12/12/26 15:00"), answered);
        ASSERT_EQ(record(3, "CI" + header + "3" + Format("%zu", 600 + i)), answered);
        RenewRow(row, kRenewals[i].how, [] {});

        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0" + y)), "*P");
        EXPECT_EQ(record(3, "AI" + header + "4" + Format("%04zu ", 90 + i)), answered);
        EXPECT_EQ(record(4, "AP00000000500"), answered);
        EXPECT_EQ(record(5, "AF12/12/26 15:10"), answered);
        EXPECT_EQ(record(6, "CI" + header + "4" + Format("%zu", 700 + i)), answered);
        EXPECT_EQ(record(7, kSaleOf40), answered);
        EXPECT_EQ(record(8, "CP00000004000"), answered);
        EXPECT_EQ(record(9, "CT4000"), answered);
        EXPECT_EQ(record(10, "CF12/12/26 15:20"), answered);

        const std::string mine = Format("sFlag IS NULL AND factoryNumber = '%s'", y.c_str());
        EXPECT_EQ(HistoryRows(row.eqId, mine + Format(" AND operationType = 5 AND summa = 5 AND ticketNumber = '%zu'", 90 + i)), 1)
            << "Y's cash document, its first record";
        EXPECT_EQ(HistoryRows(row.eqId, mine + Format(" AND operationType = 4 AND paymentType = 0 AND summa = 40"
                                                      " AND ticketNumber = '%zu'", 700 + i) +
                                            " AND (clientCode IS NULL OR clientCode = '')"),
                  1)
            << "Y's payment, without X's client";
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '77'"), 1000);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '77'"), 100);
        EXPECT_EQ(DropsLogged(), drops) << "X's receipt is kept for it";
    }
    StopTable();
    EXPECT_EQ(DropsLogged(), drops + std::size(kRenewals)) << "each X's receipt with its client";
}

// A register greets and opens a receipt (or a cash document) with a line; the server is restarted
// (once, or again in the middle of the rest) and the register greets again and goes on to its
// close, never saying the number again. Every row of it closes with the document's number and the
// register's, on a Fasy 2100 and a Fasy 1202 alike. Register "456" greeting after the restart
// instead, on X's paid receipt left open, gets none of X's number: X's receipt is closed as it
// stands under its own, Y's carries "0".
TEST_P(FinishTest, AFasy2100DocumentOpenAcrossARestartClosesWithItsOwnNumber) {
    FasyPair cables;
    cables.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();
    const std::string header(14, ' ');
    const std::string sale = "SP1234         B000125001000";
    const auto restart = [&] {
        StopTable();
        StartServer();
    };
    enum class Doc { Receipt, ReceiptRestartedTwice, Cash, OtherRegister };
    struct Case {
        const char* name;
        Doc doc;
        bool fasy1202 = false;
    };
    const Case cases[] = {{"a receipt", Doc::Receipt},
                          {"a receipt, restarted twice", Doc::ReceiptRestartedTwice},
                          {"a cash document", Doc::Cash},
                          {"a Fasy 1202's receipt", Doc::Receipt, true},
                          {"another register after the restart", Doc::OtherRegister}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        FasyOnCable& cable = cables.Of(c.fasy1202);
        const int eqId = cable.row.eqId;
        const auto record = [&](const std::string& text) { return cable.Record(text); };
        const auto greet = [&](const std::string& who) { return cable.Greet(who); };
        const std::string id = cable.Id();
        ASSERT_TRUE(Db().Exec("DELETE FROM history"));
        const int number = 810 + int(i);
        const std::string mine =
            Format("sFlag IS NULL AND factoryNumber = '%s' AND ticketNumber = '%d'", id.c_str(), number);
        ASSERT_TRUE(greet(id));
        if (c.doc == Doc::Cash) {
            ASSERT_EQ(record("AI" + header + "3" + Format("%04d ", number)), answered);
            ASSERT_EQ(record("AP00000000500"), answered);
            restart();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(greet(id));
            EXPECT_EQ(record("AF12/12/26 15:00"), answered);
            EXPECT_EQ(HistoryRows(eqId, mine + " AND operationType = 5 AND summa = 5"), 1);
            EXPECT_EQ(HistoryRows(eqId, "1 = 1"), 1);
            continue;
        }
        ASSERT_EQ(record("CI" + header + "3" + Format("%d", number)), answered);
        ASSERT_EQ(record(sale), answered);
        if (c.doc == Doc::OtherRegister) {
            ASSERT_EQ(record("CP00000001250"), answered);
            restart();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(greet("456"));
            EXPECT_EQ(record(kSaleOf40), answered);
            EXPECT_EQ(record("CP00000004000"), answered);
            EXPECT_EQ(record("CF12/12/26 15:20"), answered);
            EXPECT_EQ(HistoryRows(eqId, "sFlag IS NOT NULL AND factoryNumber = '" + id + "'"), 2)
                << "X's paid receipt, left open for it";
            EXPECT_EQ(HistoryRows(eqId, "sFlag IS NULL AND factoryNumber = '456' AND ticketNumber = '0'"), 2);
            EXPECT_EQ(HistoryRows(eqId, "1 = 1"), 4);
            continue;
        }
        restart();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(greet(id));
        EXPECT_EQ(record(sale), answered);
        if (c.doc == Doc::ReceiptRestartedTwice) {
            restart();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(greet(id));
        }
        EXPECT_EQ(record("CP00000002500"), answered);
        EXPECT_EQ(record("CT2500"), answered);
        EXPECT_EQ(record("CF12/12/26 15:30"), answered);
        EXPECT_EQ(HistoryRows(eqId, mine + " AND plu = '1234' AND q = 1"), 2);
        EXPECT_EQ(HistoryRows(eqId, mine + " AND operationType = 4 AND summa = 25"), 1);
        EXPECT_EQ(HistoryRows(eqId, "1 = 1"), 3);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", eqId)), 0);
    }
}

// A register greets, opens a receipt and announces goods 1234 by their code (CA, its row stored at
// quantity 0); the server is restarted (or the row's device made again) before the sale line that
// the announcement belongs to. The register greets again and says the line (2 at 12.50), pays,
// totals and closes: the announcement's row becomes the line, with its goods and their stock taken
// once, on a Fasy 2100 and a Fasy 1202 alike. Register "456" greeting after the restart in X's
// place takes nothing of X's announcement: its line is a line without a code, the stock untouched.
TEST_P(FinishTest, AFasy2100CodeAnnouncedBeforeARestartGivesItsGoodsToTheLineAfterIt) {
    FasyPair cables;
    cables.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();
    const std::string header(14, ' ');
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    struct Case {
        const char* name;
        std::optional<Remake> remake;   // none: the server stops and starts again
        bool fasy1202 = false;
        bool otherRegister = false;
    };
    const Case cases[] = {{"the server restarted", std::nullopt},
                          {"a Fasy 1202, the server restarted", std::nullopt, true},
                          {"EQ_UPDATE", Remake::Update},
                          {"reload", Remake::Reload},
                          {"another register after the restart", std::nullopt, false, true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Db().Exec("DELETE FROM history"));
        ASSERT_TRUE(Db().Exec("DELETE FROM events"));
        const double before = stock();
        const int number = 830 + int(i);
        FasyOnCable& cable = cables.Of(c.fasy1202);
        const int eqId = cable.row.eqId;
        const std::string id = cable.Id();
        ASSERT_TRUE(cable.Greet(id));
        ASSERT_EQ(cable.Record("CI" + header + "3" + Format("%d", number)), answered);
        ASSERT_EQ(cable.Record("CA1234            "), answered);
        ASSERT_EQ(HistoryRows(eqId, "plu = '1234' AND q = 0"), 1);
        if (c.remake) {
            RemakeDevice(eqId, *c.remake);
        } else {
            StopTable();
            StartServer();
            ASSERT_FALSE(HasFatalFailure());
        }

        ASSERT_TRUE(cable.Greet(c.otherRegister ? "456" : id));
        EXPECT_EQ(cable.Record("EPB0000001250" "0002000"), answered);   // 2 at 12.50, department B
        if (c.otherRegister) {
            EXPECT_EQ(HistoryRows(eqId, "factoryNumber = '456' AND q = 2 AND (plu IS NULL OR plu = '')"), 1);
            EXPECT_EQ(HistoryRows(eqId, "plu = '1234' AND sFlag IS NOT NULL"), 1) << "X's announcement, left open for it";
            EXPECT_DOUBLE_EQ(stock(), before);
            EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events WHERE eventType = 2 AND factoryNumber = '" + id + "'"), 0);
            continue;
        }
        EXPECT_EQ(cable.Record("CP00000002500"), answered);
        EXPECT_EQ(cable.Record("CT2500"), answered);
        EXPECT_EQ(cable.Record("CF12/12/26 15:50"), answered);
        const std::string mine =
            Format("sFlag IS NULL AND factoryNumber = '%s' AND ticketNumber = '%d'", id.c_str(), number);
        EXPECT_EQ(HistoryRows(eqId, mine + " AND operationType = 1 AND plu = '1234' AND q = 2 AND summa = 25"), 1)
            << "the announced goods, sold";
        EXPECT_EQ(HistoryRows(eqId, mine + " AND operationType = 4 AND summa = 25"), 1);
        EXPECT_EQ(HistoryRows(eqId, "1 = 1"), 2) << "no row left at quantity 0, no line without its goods";
        EXPECT_DOUBLE_EQ(stock(), before - 2) << "the stock taken once";
        EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events"), 0);
    }
}

// A register greets, takes client 42, opens a receipt with operator 3 and sells a milk (a line that
// names no operator); the server is restarted and the register greets again, pays, totals and
// closes. The receipt goes on with its operator and its client: the payment is the client's (type
// 4) under operator 3, the rows carry the client, its credit and sums move by the receipt. The
// register that drops the client after the restart (a request that is no client's) pays as itself,
// and so it does when the server is restarted again after the drop.
TEST_P(FinishTest, AFasy2100ReceiptOpenAcrossARestartKeepsItsOperatorAndClient) {
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('42', 'Petrov', 0, 150, 0, '')"));
    FasyOnCable cable;
    cable.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    Fasy2100Sim& reg = *cable.reg;
    const auto record = [&](const std::string& text) { return cable.Record(text); };
    const std::optional<std::string> answered = std::string();
    const auto client = [&](const char* column) {
        return Db().Number(Format("SELECT %s FROM client WHERE code = '42'", column));
    };
    struct Case {
        const char* name;
        bool clientDropped;   // after the restart
        bool restartedAgain;  // after the drop
    };
    const Case cases[] = {{"the client kept", false, false},
                          {"the client dropped after the restart", true, false},
                          {"the client dropped, then the server restarted again", true, true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Db().Exec("DELETE FROM history"));
        const double credit = client("credit"), counted = client("accumSumma");
        const int number = 851 + int(i);
        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0123")), "*P");
        ASSERT_EQ(Ask(reg, Fasy2100Sim::ClientRequest('S', "42")).value_or("").substr(0, 4), "  42");
        ASSERT_EQ(record("CI" + std::string(14, ' ') + "3" + Format("%d", number)), answered);
        ASSERT_EQ(record("SP1234         B000125001000"), answered);
        StopTable();
        StartServer();
        ASSERT_FALSE(HasFatalFailure());

        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0123")), "*P");
        if (c.clientDropped) {
            ASSERT_EQ(Ask(reg, Fasy2100Sim::ClientRequest('X', "42")), "EA");
        }
        if (c.restartedAgain) {
            StopTable();
            StartServer();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0123")), "*P");
        }
        EXPECT_EQ(record("CP10000001250"), answered);
        EXPECT_EQ(record("CT1250"), answered);
        EXPECT_EQ(record("CF12/12/26 16:00"), answered);
        const std::string mine = Format("sFlag IS NULL AND factoryNumber = '123' AND ticketNumber = '%d'", number);
        EXPECT_EQ(HistoryRows(cable.row.eqId, mine + " AND operator = 3"), 2) << "the receipt's operator";
        EXPECT_EQ(HistoryRows(cable.row.eqId, "1 = 1"), 2);
        if (c.clientDropped) {
            EXPECT_EQ(HistoryRows(cable.row.eqId, mine + " AND operationType = 4 AND paymentType = 1"), 1);
            EXPECT_EQ(HistoryRows(cable.row.eqId, "clientCode = '42'"), 0);
            EXPECT_DOUBLE_EQ(client("credit"), credit);
            EXPECT_DOUBLE_EQ(client("accumSumma"), counted);
            continue;
        }
        EXPECT_EQ(HistoryRows(cable.row.eqId, mine + " AND operationType = 4 AND paymentType = 4 AND summa = 12.5"), 1)
            << "the client's payment";
        EXPECT_EQ(HistoryRows(cable.row.eqId, mine + " AND clientCode = '42'"), 2);
        EXPECT_DOUBLE_EQ(client("credit"), credit - 12.5);
        EXPECT_DOUBLE_EQ(client("accumSumma"), counted + 12.5);
    }
}

// A register whose id is "1" padded with NULs opens a receipt and sells two milks (their rows left
// open, the stock taken); the server is restarted (or the row saved again) and the same register
// greets again with the same padded id, sells a third milk, pays and closes. Its own lines are its
// receipt's: nothing voided, no event 2, the rows under "1" and the receipt's number.
TEST_P(FinishTest, AFasy2100WhoseIdIsPaddedKeepsItsOwnOpenReceiptAcrossARebuild) {
    FasyOnCable cable;
    cable.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const FamilyRow& row = cable.row;
    Fasy2100Sim& reg = *cable.reg;
    const auto record = [&](const std::string& text) { return cable.Record(text); };
    const std::optional<std::string> answered = std::string();
    const std::string greeting = "00000B0" + std::string("1\0\0", 3);
    const std::string sale = "SP1234         B000125001000";
    const auto stock = [&] { return Db().Number("SELECT q FROM plu WHERE plu = '1234'"); };
    struct Case {
        const char* name;
        bool restart;   // else EQ_UPDATE
    };
    for (const Case& c : {Case{"the server restarted", true}, Case{"EQ_UPDATE", false}}) {
        SCOPED_TRACE(c.name);
        const int ticket = c.restart ? 801 : 802;
        ASSERT_TRUE(Db().Exec("DELETE FROM history"));
        const double before = stock();
        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting(greeting)), "*P");
        ASSERT_EQ(record("CI" + std::string(14, ' ') + "3" + Format("%d", ticket)), answered);
        ASSERT_EQ(record(sale), answered);
        ASSERT_EQ(record(sale), answered);
        ASSERT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, "sFlag IS NOT NULL AND factoryNumber = '1'") == 2; },
                            10s, 10ms));
        if (c.restart) {
            StopTable();
            StartServer();
            ASSERT_FALSE(HasFatalFailure());
        } else {
            RemakeDevice(row.eqId, Remake::Update);
        }

        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting(greeting)), "*P");
        EXPECT_EQ(record(sale), answered);
        EXPECT_EQ(record("CP00000003750"), answered);
        EXPECT_EQ(record("CT3750"), answered);
        EXPECT_EQ(record("CF12/12/26 15:40"), answered);

        EXPECT_TRUE(WaitFor([&] { return HistoryRows(row.eqId, "sFlag IS NOT NULL") == 0; }, 10s, 10ms))
            << "a row left open";
        const std::string mine = Format("factoryNumber = '1' AND ticketNumber = '%d'", ticket);
        EXPECT_EQ(HistoryRows(row.eqId, mine + " AND plu = '1234' AND q = 1"), 3) << "the register's own lines";
        EXPECT_EQ(HistoryRows(row.eqId, mine + " AND operationType = 4 AND summa = 37.5"), 1);
        EXPECT_EQ(HistoryRows(row.eqId, "1 = 1"), 4);
        EXPECT_DOUBLE_EQ(stock(), before - 3);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", row.eqId)), 0);
        EXPECT_EQ(Occurrences(LogText(), "аннулирован"), 0u);
    }
}

// Register X greets as "12n", opens a receipt and sells a milk (its row left open, the stock
// taken); then Y greets as "45n" on the cable (heard by the same device, by the row's device made
// again, or after the server's restart) and rings up, pays, totals and closes a receipt of its own.
// Y's receipt is its own rows alone, its total matching; X's open row, which X may come back to,
// stays open under its number, its stock taken, nothing voided.
TEST_P(FinishTest, AFasy2100ReplacedOnItsCableLeavesTheOldRegistersOpenRowsOutOfItsReceipt) {
    FasyOnCable cable;
    cable.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const FamilyRow& row = cable.row;
    Fasy2100Sim& reg = *cable.reg;
    const auto record = [&](const std::string& text) { return cable.Record(text); };
    const std::optional<std::string> answered = std::string();
    const std::string header(14, ' ');
    struct Case {
        const char* name;
        std::optional<Remake> remake;   // none: the server stops and starts again
    };
    const Case cases[] = {{"no rebuild", Remake::None}, {"EQ_UPDATE", Remake::Update}, {"reload", Remake::Reload},
                          {"the server restarted", std::nullopt}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string x = Format("12%zu", i), y = Format("45%zu", i);
        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0" + x)), "*P");
        ASSERT_EQ(record("CI" + header + "3" + Format("%zu", 600 + i)), answered);
        ASSERT_EQ(record("SP1234         B000125001000"), answered);
        ASSERT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99);
        if (cases[i].remake) {
            RemakeDevice(row.eqId, *cases[i].remake);
        } else {
            StopTable();
            StartServer();
            ASSERT_FALSE(HasFatalFailure());
        }

        ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0" + y)), "*P");
        EXPECT_EQ(record("CI" + header + "4" + Format("%zu", 700 + i)), answered);
        EXPECT_EQ(record(kSaleOf40), answered);
        EXPECT_EQ(record("CP00000004000"), answered);
        EXPECT_EQ(record("CT4000"), answered);
        EXPECT_EQ(record("CF12/12/26 15:20"), answered);

        const std::string ticket = Format("ticketNumber = '%zu'", 700 + i);
        EXPECT_EQ(HistoryRows(row.eqId, ticket), 2) << "Y's receipt: its sale and its payment";
        EXPECT_EQ(HistoryRows(row.eqId, ticket + " AND sFlag IS NULL AND factoryNumber = '" + y + "'"), 2);
        EXPECT_EQ(HistoryRows(row.eqId, "sFlag IS NOT NULL AND factoryNumber = '" + x + "'"), 1)
            << "X's open row, left for it";
        EXPECT_DOUBLE_EQ(Db().Number("SELECT q FROM plu WHERE plu = '1234'"), 99) << "X's milk given back";
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 2", row.eqId)), 0);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d AND eventType = 3", row.eqId)), 0)
            << "Y's total matched its rows";
        EXPECT_EQ(Occurrences(LogText(), "Незакрытый чек регистратора " + x), 0u);
        ASSERT_TRUE(Db().Exec("DELETE FROM history WHERE sFlag IS NOT NULL"));
        ASSERT_TRUE(Db().Exec("UPDATE plu SET q = 100 WHERE plu = '1234'"));
    }
}

// A register greets with its id, chooses client 77 and opens a receipt; after a rebuild a greeting
// without an id comes. A Fasy 2100's blank id (or zeros) is a register that has none, in the place of
// the one before: it is served without a past (its receipt closes with its own payment type, no
// client, no register number, client 77's sums untouched), and the log says so once though it greets
// again. A Fasy 1202's short greeting has no id field: it says nothing of who greets, so the register
// heard last on the line goes on and its receipt keeps its number.
TEST_P(FinishTest, AFasyGreetingWithoutAnIdIsNoRegisterAndAShortOneSaysNothingOfWhoGreets) {
    struct Case {
        const char* name;
        int eqType;
        std::string known, nameless;
        std::string rowsNumber;   // the number the receipt's rows carry; none: served without a past
    };
    const std::string longGreeting = "00000B0000H" + std::string(19, ' ');
    const Case cases[] = {
        {"Fasy 2100, a blank id", 3, "00000B0123", "00000B0   ", ""},
        {"Fasy 2100, an id of zeros", 3, "00000B0123", "00000B0000", ""},
        {"Fasy 1202, a short greeting", 6, longGreeting + "12345678", "00000B0123", "12345678"},
    };
    EnableCredit();
    ASSERT_TRUE(Db().Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                          " VALUES ('77', 'Sidorov', 0, 1000, 100, '')"));
    std::vector<std::unique_ptr<sim::PtyPair>> ptys;
    std::vector<std::unique_ptr<Fasy2100Sim>> regs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        FamilyRow row = FasyRow(Format("COM7%zu", i + 1));
        row.eqId = kEqId + int(i);
        row.eqType = cases[i].eqType;
        ptys.push_back(AddSerialRegister(row));
        ASSERT_TRUE(ptys.back());
        regs.push_back(std::make_unique<Fasy2100Sim>(*ptys.back()));
        WatchViolations(regs.back()->ViolationRecord());
    }
    StartServer();
    ASSERT_FALSE(HasFatalFailure());

    const std::optional<std::string> answered = std::string();
    const std::string header(14, ' ');
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Fasy2100Sim& reg = *regs[i];
        const int eqId = kEqId + int(i);
        const auto record = [&](const std::string& key, const std::string& text) {
            return Ask(reg, Fasy2100Sim::Record(key, text));
        };
        ASSERT_TRUE(Greeted(reg, cases[i].known));
        ASSERT_EQ(Ask(reg, Fasy2100Sim::ClientRequest('S', "77")).value_or("").substr(0, 4), "  77");
        ASSERT_EQ(record("0001", "CI" + header + "3" + "801"), answered);
        EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", eqId)), "OK:");

        const std::string nameless = Format("[EqEnum] Оборудование %d: регистратор не сообщил свой номер.", eqId);
        ASSERT_TRUE(Greeted(reg, cases[i].nameless));
        EXPECT_EQ(record("0002", "CI" + header + "4" + "901"), answered);
        EXPECT_EQ(record("0003", kSaleOf40), answered);
        ASSERT_TRUE(Greeted(reg, cases[i].nameless));
        EXPECT_EQ(record("0004", "CP00000004000"), answered);
        EXPECT_EQ(record("0005", "CT4000"), answered);
        EXPECT_EQ(record("0006", "CF12/12/26 15:20"), answered);
        if (!cases[i].rowsNumber.empty()) {
            EXPECT_GE(HistoryRows(eqId, "ticketNumber = '901' AND factoryNumber = '" + cases[i].rowsNumber + "'"), 1);
            EXPECT_EQ(HistoryRows(eqId, "ticketNumber = '901' AND (factoryNumber IS NULL OR factoryNumber = '')"), 0)
                << "the short greeting took the register for none";
            EXPECT_EQ(Occurrences(LogText(), nameless), 0u);
            continue;
        }
        EXPECT_EQ(HistoryRows(eqId, "sFlag IS NULL AND operationType = 4 AND paymentType = 0 AND ticketNumber = '901'"
                                    " AND (clientCode IS NULL OR clientCode = '')"
                                    " AND (factoryNumber IS NULL OR factoryNumber = '')"),
                  1);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT credit FROM client WHERE code = '77'"), 1000);
        EXPECT_DOUBLE_EQ(Db().Number("SELECT accumSumma FROM client WHERE code = '77'"), 100);
        EXPECT_EQ(Occurrences(LogText(), nameless), 1u);
    }
}

// A deleted row leaves what its register (known by its greeting) is in the middle of kept; the
// stop drops it, and says so only when there was something: after a closed receipt (the number of
// the record stored last is kept, which is no middle) nothing is logged; with a receipt open the
// drop is logged.
TEST_P(FinishTest, AFasy2100RowDeletedLogsADropOnlyInTheMiddleOfAReceipt) {
    auto pty = AddSerialRegister(FasyRow("COM71"));
    ASSERT_TRUE(pty);
    Fasy2100Sim reg(*pty);
    WatchViolations(reg.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();
    const std::string deleteRow = Format("DELETE FROM equipment WHERE eqId = %d", kEqId);
    const std::string update = Format("EQ_UPDATE:%d", kEqId);

    const size_t dropped = Occurrences(LogText(), kDropped);
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "3" + "401")), answered);
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0002", "SP1234         B000125001000")), answered);
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0003", "CF12/12/26 15:30")), answered);
    ASSERT_TRUE(Db().Exec(deleteRow));
    EXPECT_EQ(Reply(update), "OK:");
    StopTable();
    EXPECT_EQ(Occurrences(LogText(), kDropped), dropped) << "a closed receipt";

    AddEquipment(FasyRow("COM71"));
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0004", "CI" + std::string(14, ' ') + "3" + "402")), answered);
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0005", "SP1234         B000125001000")), answered);
    ASSERT_TRUE(Db().Exec(deleteRow));
    EXPECT_EQ(Reply(update), "OK:");
    EXPECT_EQ(Occurrences(LogText(), kDropped), dropped) << "dropped with the row";
    StopTable();
    EXPECT_EQ(Occurrences(LogText(), kDropped), dropped + 1) << "a receipt with a line";
}

// The row's port moves to another line: the register there numbers its records on its own, so its
// record with the number the old line's register sent last is stored, not taken for a repeat.
TEST_P(FinishTest, AFasy2100RowMovedToAnotherPortForgetsTheRecordNumberOfTheOldLine) {
    auto pty = AddSerialRegister(FasyRow("COM71"));
    ASSERT_TRUE(pty);
    auto other = OpenSerialPty("COM72");
    ASSERT_TRUE(other);
    Fasy2100Sim reg(*pty);
    Fasy2100Sim moved(*other);
    WatchViolations(reg.ViolationRecord());
    WatchViolations(moved.ViolationRecord());
    StartServer();
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();

    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "3" + "501")), answered);
    const std::string sale = "SP1234         B000125001000";
    ASSERT_EQ(Ask(reg, Fasy2100Sim::Record("0002", sale)), answered);
    ASSERT_TRUE(Db().Exec(Format("UPDATE equipment SET portNumber = 'COM72' WHERE eqId = %d", kEqId)));
    EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
    EXPECT_EQ(Ask(moved, Fasy2100Sim::Record("0002", sale)), answered);
    EXPECT_EQ(Ask(moved, Fasy2100Sim::Record("0003", "CF12/12/26 15:30")), answered);
    EXPECT_EQ(HistoryRows(kEqId, "plu = '1234'"), 2);
}

// The register greets as "123", opens receipt 42 with operator 3 and sells a milk; its USB adapter
// goes and comes back under the same port name on another device file (the kernel numbers it
// anew), where the port reopens (the watchdog) or the row's device is made again. The adapter is
// back before the watchdog's next pass, or away through a pass that finds no file behind the name.
// The register, which greets only at its start, goes on: it sells another milk, pays 25.00, totals
// and closes. Every row of the receipt closes under its number, "123" and operator 3; nothing is
// voided.
TEST_P(FinishTest, AFasy2100WhoseAdapterComesBackOnAnotherDeviceFileKeepsItsReceipt) {
    FasyOnCable cable;
    cable.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();
    const struct {
        const char* name;
        bool rebuilt;
        bool awayThroughAPass;
    } cases[] = {{"the port reopened", false, false},
                 {"the port reopened after a pass that found no adapter", false, true},
                 {"the row made again", true, false}};
    int ticket = 41;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool rebuilt = c.rebuilt;
        ++ticket;
        ASSERT_TRUE(cable.Greet("123"));
        ASSERT_EQ(cable.Record("CI" + std::string(14, ' ') + "3" + std::to_string(ticket)), answered);
        ASSERT_EQ(cable.Record("SP1234         B000125001000"), answered);
        CSerial* port = Device(kEqId)->GetSerial();
        ASSERT_TRUE(port);
        auto other = OpenSerialPty(cable.row.portNumber);
        ASSERT_TRUE(other);
        cable.reg.reset();
        cable.pty->HangUp();
        if (rebuilt) {
            EXPECT_EQ(Reply(Format("EQ_UPDATE:%d", kEqId)), "OK:");
        } else {
            ASSERT_TRUE(WaitFor([&] { return port->threadEnded.load(); }, 10s, 5ms));
            if (c.awayThroughAPass) {
                MapSerialPort(cable.row.portNumber, "/dev/ravlen-no-adapter");
                CareForLinks();
                EXPECT_FALSE(port->open.load()) << "a port opened on no file";
                MapSerialPort(cable.row.portNumber, other->SlavePath());
            }
            CareForLinks();
        }
        cable.pty = std::move(other);
        cable.reg.emplace(*cable.pty);
        WatchViolations(cable.reg->ViolationRecord());
        EXPECT_EQ(cable.Record("SP1234         B000125001000"), answered);
        EXPECT_EQ(cable.Record("CP10000002500"), answered);
        EXPECT_EQ(cable.Record("CT2500"), answered);
        EXPECT_EQ(cable.Record("CF12/12/26 15:30"), answered);
        const std::string mine = Format("ticketNumber = '%d' AND factoryNumber = '123' AND operator = 3", ticket);
        EXPECT_EQ(HistoryRows(kEqId, mine + " AND sFlag IS NULL AND plu = '1234'"), 2);
        EXPECT_EQ(HistoryRows(kEqId, mine + " AND sFlag IS NULL AND operationType = 4 AND summa = 25"), 1);
        EXPECT_EQ(HistoryRows(kEqId, "ticketNumber NOT IN ('42', '43', '44')"), 0);
        EXPECT_EQ(Db().Count(Format("SELECT COUNT(*) FROM events WHERE eqId = %d", kEqId)), 0);
    }
}

// Two Fasy 2100 of one id "123", each on a row of its own. R1 greets, opens receipt 42 with
// operator 3, sells a milk and is silent past the span; R2 greets with "123" on the other row at its
// start and is taken for R1 moved; it opens receipt 7 with operator 5 and sells. R1, which says its
// id only in its greeting, goes on on its row: from then on they are two registers (logged once).
// R1's receipt closes whole under 42 and operator 3, R2's under 7 and operator 5; neither takes the
// other's number, nothing is voided.
TEST_P(FinishTest, TwoFasy2100OfOneIdOneSilentPastTheSpanKeepEachItsReceipt) {
    FasyOnCable first, second;
    second.row = FasyRow("COM72");
    second.row.eqId = kEqId + 1;
    first.Add(*this);
    ASSERT_FALSE(HasFatalFailure());
    second.Start(*this);
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<std::string> answered = std::string();
    const std::string sale = "SP1234         B000125001000";
    ASSERT_TRUE(first.Greet("123"));
    ASSERT_EQ(first.Record("CI" + std::string(14, ' ') + "342"), answered);
    ASSERT_EQ(first.Record(sale), answered);
    ShortTwinSpan();
    PastTwinSpan();
    ASSERT_TRUE(second.Greet("123"));
    ASSERT_EQ(second.Record("CI" + std::string(14, ' ') + "57"), answered);
    ASSERT_EQ(second.Record(sale), answered);
    // R1 goes on.
    EXPECT_EQ(first.Record(sale), answered);
    EXPECT_EQ(first.Record("CP10000002500"), answered);
    EXPECT_EQ(first.Record("CT2500"), answered);
    EXPECT_EQ(first.Record("CF12/12/26 15:30"), answered);
    EXPECT_EQ(second.Record("CP10000001250"), answered);
    EXPECT_EQ(second.Record("CT1250"), answered);
    EXPECT_EQ(second.Record("CF12/12/26 15:31"), answered);
    const auto closed = [&](int eqId, const char* ticket, int op) {
        return HistoryRows(eqId, Format("sFlag IS NULL AND ticketNumber = '%s' AND factoryNumber = '123'"
                                        " AND operator = %d", ticket, op));
    };
    EXPECT_EQ(closed(kEqId, "42", 3), 3);
    EXPECT_EQ(HistoryRows(kEqId, "ticketNumber <> '42'"), 0);
    EXPECT_EQ(closed(kEqId + 1, "7", 5), 2);
    EXPECT_EQ(HistoryRows(kEqId + 1, "ticketNumber <> '7'"), 0);
    EXPECT_EQ(Db().Count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(Occurrences(LogText(), "регистратор 123 отвечает на двух линиях"), 1u);
}

namespace {

// A Fasy 2100 whose lines stay open until its receipt closes; who it is it says only in its
// greeting, so the register on the cable is the id it greets with.
class Fasy2100OpenRows final : public OpenRowsRegister {
public:
    FamilyRow& Row() override { return m_cable.row; }
    std::vector<std::string> Numbers() const override { return {"123", "456", "789", "321", "654", "987"}; }
    // The register numbers its receipts itself: the one closed last.
    std::string Ticket(int) const override { return Format("%d", m_receipt); }
    std::string LogPrefix(const std::string& number) const override { return "[Fasy2100 (" + number + ")]"; }
    std::pair<std::string, std::string> Padded() const override { return {std::string("1\0\0", 3), "1"}; }
    std::string Zeros() const override { return "000"; }
    long ClosedRows() const override { return 2; }
    bool SwapsWithoutRebuild() const override { return true; }
    // Its next sale opens the next receipt (CI) while this one is open.
    bool BeginsAnotherReceipt() const override { return true; }
    void BeginAnother(FinishTest&) override { m_open = false; }
    void Add(FinishTest& t) override {
        m_cable.Add(t);
        m_who = Numbers()[0];
    }
    bool Identified(FinishTest&) override { return Greeted(*m_cable.reg, Fasy2100Sim::Greeting("00000B0" + m_who)); }
    void PutOnCable(FinishTest&, const std::string& number) override {
        // The same register after the server's restart still has its receipt open.
        if (number != m_who) m_open = false;
        m_who = number;
    }
    // The other register greets the device that still serves the line, then the row is saved.
    void PutOnCableBeforeUpdate(FinishTest& t, const std::string& number, const std::function<void()>& update) override {
        PutOnCable(t, number);
        ASSERT_TRUE(Identified(t));
        update();
    }
    void SwapWithoutRebuild(FinishTest& t, const std::string& number) override { PutOnCable(t, number); }
    bool Replugs() const override { return true; }
    bool SaysWhoUnasked() const override { return true; }
    void Unplug(FinishTest&) override {
        m_cable.reg.reset();
        m_cable.pty->HangUp();
    }
    void Replug(FinishTest& t, std::unique_ptr<sim::PtyPair> file) override {
        m_cable.pty = std::move(file);
        m_cable.reg.emplace(*m_cable.pty);
        t.WatchViolations(m_cable.reg->ViolationRecord());
    }
    // The register put back goes on with the receipt it had open.
    bool GoesOnWhenPutBack() const override { return true; }
    void ComeBackOnCable(FinishTest&, const std::string& number) override {
        m_who = number;
        m_receipt = m_receiptOf[number];
        m_open = true;
    }
    bool CancelsHere() const override { return true; }
    bool PaysBeforeItsClose() const override { return true; }
    bool Cancel(FinishTest&, int quantity) override {
        return Open() && m_cable.Record(Format("SS1234         B0001250%02d000", quantity)) == "";
    }
    bool Pay(FinishTest&, long kopecks) override { return Open() && m_cable.Record(Format("CP0%010ld", kopecks)) == ""; }
    bool CloseWithTotal(FinishTest&, int, long kopecks) override {
        const bool closed = m_cable.Record(Format("CT%ld", kopecks)) == "" && m_cable.Record("CF12/12/26 16:20") == "";
        m_open = false;
        return closed;
    }
    bool Sell(FinishTest&, int quantity) override {
        return Open() && m_cable.Record(Format("SP1234         B0001250%02d000", quantity)) == "";
    }
    bool SellAndClose(FinishTest& t, int, long kopecks) override {
        const bool sold = Sell(t, 1) && m_cable.Record(Format("CP0%010ld", kopecks)) == "" &&
                          m_cable.Record(Format("CT%ld", kopecks)) == "" && m_cable.Record("CF12/12/26 16:10") == "";
        m_open = false;
        return sold;
    }

private:
    // The register opens its next receipt unless one is open.
    bool Open() {
        if (m_open) return true;
        m_open = true;
        m_receiptOf[m_who] = ++m_receipt;
        return m_cable.Record("CI" + std::string(14, ' ') + "3" + Format("%d", m_receipt)) == "";
    }
    FasyOnCable m_cable;
    std::string m_who;
    bool m_open = false;
    int m_receipt = 700;
    std::map<std::string, int> m_receiptOf;   // the receipt each register opened last
};
const OpenRowsCaseRegistrar g_openRows("Fasy 2100", [] { return std::make_unique<Fasy2100OpenRows>(); });

}  // namespace

// The Fasy 2100 on a serial line: its receipt's header, client and record numbers outlive the
// device between two journal records.
#include "tests/server/registers/register_finish/finish_fixture.h"

#include <optional>

#include "common/format.h"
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


// A deleted row leaves what its register is in the middle of with its line; the stop drops it, and
// says so only when there was something: after a closed receipt (the number of the record stored
// last is kept, which is no middle) nothing is logged; with a receipt open the drop is logged.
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

// The Fasy 2100 and Fasy 1202 registers end to end: the register greets, asks for goods and
// clients and sends its journal; the server answers from the database in the register's letters
// and stores the journal in history, stock, client sums and events.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "server/device/cash_reg.h"
#include "server/sql/server_sql_flags.h"
#include "tests/sim/fasy2100/fasy2100_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::Fasy2100Sim;

namespace {

constexpr int kEqId = 4;

class Fasy2100Test : public RegisterTest<Fasy2100Sim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(OpenPort("COM4"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '12345', 'Да нет', 10, 2, -10, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '777', 'Milk', 1.25, 1, NULL, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker) VALUES ('', '321', 'Ёлка ёж', 5, 1, NULL, 10, 0, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('42', 'Петров', 0, 150, 0, '')"));
    }

    void Start(int eqType = 3, bool penny = true) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = eqType;
        row.portNumber = "COM4";
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<Fasy2100Sim>(*pty);
        StartWith(row, penny);
    }

    std::optional<std::string> Ask(const std::string& message) {
        const size_t before = reg->Replies().size();
        reg->Queue(message);
        if (!WaitFor([&] { return reg->Replies().size() > before && reg->Idle(); }, 10s, 5ms))
            return std::string("<no reply>");
        return reg->Replies()[before].answer;
    }

    double Stock(const std::string& plu) { return db->Number("SELECT q FROM plu WHERE plu = '" + plu + "'"); }
};

using Answer = std::optional<std::string>;
const Answer kEmpty = std::string();

std::string Fit(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// "Да нет", 9.00 in hundredths, department 2, in the register's letters.
const std::string kGoodsAnswer = Fit("bA HET", 18) + "       900" + "B     ";

}  // namespace

class Fasy2100Backends : public Fasy2100Test {};

// The goods answer's price and the client answer's credit are fields of ten characters: a wider
// one would push the fields after it along (the price) or be cut (the credit). Such goods and
// clients are not found.
TEST_P(Fasy2100Test, AValueWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& price = FixedFieldOf("Fasy 2100", "price");
    const FixedField& credit = FixedFieldOf("Fasy 2100", "credit");
    AddFixedFieldGoods(*db, price);
    AddFixedFieldClients(*db, credit);
    FamilyRow row;
    row.eqId = kEqId;
    row.eqType = 3;
    row.portNumber = "COM4";
    reg.reset();  // one reader on the line at a time
    reg = std::make_unique<Fasy2100Sim>(*pty);
    StartWith(row, true, true);
    CheckFixedField(
        price,
        [&](const std::string& code) {
            const Answer a = Ask(Fasy2100Sim::GoodsRequest(code, "1000"));
            if (!a || a->empty()) return std::string("not found");
            return a->substr(18, a->size() - 18 - 6);   // between the name and the department
        },
        "9999999999", "not found", [&] { return LogText(); });
    CheckFixedField(
        credit,
        [&](const std::string& code) {
            const Answer a = Ask(Fasy2100Sim::ClientRequest('S', code));
            if (!a || *a == "EA") return std::string("not found");
            return a->substr(36, 10);   // after the code and the name
        },
        "9999999999", "not found", [&] { return LogText(); }, "клиента");
}

TEST_P(Fasy2100Backends, AReceiptFromItsJournalLinesIsStoredAndClosed) {
    Start();
    ASSERT_EQ(Ask(Fasy2100Sim::Greeting("00000B0123")), "*P");
    EXPECT_EQ(Ask(Fasy2100Sim::ClientRequest('S', "42")), "  42" + Fit("iETPOB", 32) + "1000000000" + Fit("0", 10));
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "3" + "57")), kEmpty);
    // A goods code announced, then its sale line.
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0002", "CA" + std::string("12345           "))), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0003", "EPB      10000002000")), kEmpty);
    EXPECT_EQ(History("plu = '12345' AND q = 2 AND summa = 20 AND price = 10 AND operator = 3"), 1);
    EXPECT_DOUBLE_EQ(Stock("12345"), 8);
    // A line with its own goods code, a discount on the receipt, the payment, the total.
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0004", "SP777          A000012501000")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0005", "VP1  0000000500")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0006", "CP10000002625")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0007", "CT2625")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0008", "CF12/12/26 15:30")), kEmpty);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '57' AND clientCode = '42' AND factoryNumber = '123'"), 4);
    EXPECT_EQ(History("plu = '777' AND price = 1.25 AND q = 1"), 1);
    EXPECT_EQ(History("operationType = 3 AND summa = 5"), 1);
    // The client pays on account: payment type 4.
    EXPECT_EQ(History("operationType = 4 AND paymentType = 4 AND summa = 26.25"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '42'"), 26.25);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Fasy2100Backends, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

TEST_P(Fasy2100Test, GreetingsGoodsAndClientsAreAnsweredInTheRegistersLetters) {
    Start();
    const struct {
        std::string message;
        Answer answer;
    } cases[] = {
        {Fasy2100Sim::Greeting("00000B0123"), "*P"},
        {Fasy2100Sim::Greeting("00000A0123"), "*I"},
        {"0000000000H" + std::string(30, '0'), kEmpty},            // a long greeting
        {"000000", kEmpty},                                          // too short for any kind
        {"0000000000X1234", kEmpty},                                 // a kind it does not know
        // Quantity text 2000 is 2; 10.00 less 10 per cent in hundredths; Да goes out as bA.
        {Fasy2100Sim::GoodsRequest("12345", "2000"), kGoodsAnswer},
        {Fasy2100Sim::GoodsRequest("999", "1000"), kEmpty},
        // More than the stock: not to be sold, so not found.
        {Fasy2100Sim::GoodsRequest("12345", "11000"), kEmpty},
        // The register has no Ё: it reads as Е.
        {Fasy2100Sim::GoodsRequest("321", "1000"), Fit("EhKA Ed", 18) + "       500" + "A     "},
        {Fasy2100Sim::ClientRequest('X', "42"), "EA"},
        {Fasy2100Sim::ClientRequest('S', "99"), "EA"},
    };
    for (const auto& c : cases) EXPECT_EQ(Ask(c.message), c.answer) << c.message;
}

TEST_P(Fasy2100Test, RepeatedAndRefusedJournalRecords) {
    Start();
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "1" + "9")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0002", "EPA      10000001000")), kEmpty);
    // Sent again with the same number after it was stored: answered, stored once.
    EXPECT_EQ(Ask(Fasy2100Sim::Record("0002", "EPA      10000001000")), kEmpty);
    EXPECT_EQ(History("operationType = 1"), 1);
    // The database refuses a record: no answer, and the register's repeat is stored.
    ASSERT_TRUE(db->Exec("ALTER TABLE history RENAME TO history_away"));
    EXPECT_EQ(Ask(Fasy2100Sim::Record("0003", "EPA      20000001000")), std::nullopt);
    ASSERT_TRUE(db->Exec("ALTER TABLE history_away RENAME TO history"));
    reg->SetRepeats(1);
    EXPECT_EQ(Ask(Fasy2100Sim::Record("0003", "EPA      20000001000")), kEmpty);
    EXPECT_EQ(History("operationType = 1"), 2);
    // A client request of another kind drops the attached client: the payment keeps its type.
    ASSERT_EQ(Ask(Fasy2100Sim::ClientRequest('S', "42"))->substr(0, 4), "  42");
    EXPECT_EQ(Ask(Fasy2100Sim::ClientRequest('X', "42")), "EA");
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0005", "CP10000003000")), kEmpty);
    EXPECT_EQ(History("operationType = 4 AND paymentType = 1 AND summa = 30"), 1);
    // A storno line is negative and leaves an event.
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0006", "ESA      20000001000")), kEmpty);
    EXPECT_EQ(History("q = -1 AND summa = -20"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1"), 1);
}

TEST_P(Fasy2100Test, AWrongTotalClosesTheReceiptWithAnEvent) {
    Start(3, false);
    ASSERT_EQ(Ask(Fasy2100Sim::Greeting("00000B0123")), "*P");
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "1" + "12")), kEmpty);
    // Without penny 1.25 × 3 is 3.75, stored as 4.
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0002", "EPA      1.250003000")), kEmpty);
    EXPECT_EQ(History("summa = 4 AND q = 3"), 1);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0003", "CT5")), kEmpty);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0004", "CF12/12/26 15:30")), kEmpty);
    EXPECT_EQ(History("sFlag IS NULL AND ticketNumber = '12'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '12'"
                        " AND factoryNumber = '123'"),
              1);
}

TEST_P(Fasy2100Test, BrokenFramesGetNoAnswerAndPiecesAreJoined) {
    Start();
    reg->SetRepeats(1);
    reg->CorruptNextFrame();
    EXPECT_EQ(Ask(Fasy2100Sim::Greeting("00000B0123")), std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return reg->Replies().size() == 2 && reg->Idle(); }, 5s));
    EXPECT_EQ(reg->Replies()[1].answer, "*P");
    reg->SplitNextFrame(4, 20ms);
    EXPECT_EQ(Ask(Fasy2100Sim::GoodsRequest("12345", "1000")), kGoodsAnswer);
    // A silent server side does not stop the register: a frame of a wrong length is dropped.
    reg->SetRepeats(0);
    const std::string bad = "\x03" + std::string(1, char(40)) + "1" + "00000B0123" + "00\x04";
    pty->Master().Write(bad);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Ask(Fasy2100Sim::Greeting("00000A0123")), "*I");
    // The length character is a signed byte: a frame of 95 bytes is the longest taken.
    const std::string greeting = "0000000000H";
    EXPECT_EQ(Ask(greeting + std::string(95 - 6 - greeting.size(), '0')), kEmpty);
    EXPECT_EQ(Ask(greeting + std::string(96 - 6 - greeting.size(), '0')), std::nullopt);
    EXPECT_EQ(Ask(greeting + std::string(200 - 6 - greeting.size(), '0')), std::nullopt);
}

TEST_P(Fasy2100Test, TheFasy1202TakesItsNumberFromALongGreetingAndRefusesCommands) {
    Start(6);
    EXPECT_EQ(Ask("0000000000H" + std::string(19, '0') + "87654321"), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0001", "CI" + std::string(14, ' ') + "1" + "5")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0002", "EPA      10000001000")), kEmpty);
    ASSERT_EQ(Ask(Fasy2100Sim::Record("0003", "CF12/12/26 15:30")), kEmpty);
    EXPECT_EQ(History("factoryNumber = '87654321' AND ticketNumber = '5'"), 1);
    const char* refused = "ERROR:Команда не поддерживается данным устройством";
    for (const char* command : {"SEND_PLU:4", "GET_HISTORY:4", "PRINT_TICKET:4\t1\t0\t0\t0\t0\t0", "SERVICE:4;X_REPORT:1\t0"})
        EXPECT_EQ(Command(command), refused) << command;
    EXPECT_EQ(Command("GET_INFO:4").substr(Command("GET_INFO:4").find('\t')), "\t0\tКСА \"Fasy 1202\"");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Fasy2100Test, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

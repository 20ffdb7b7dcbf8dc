// The Novitus LAN E register end to end: the link comes up by its handshake, the register's goods
// and client questions are answered from the database, and its journal is imported into history
// by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/sim/novitus/novitus_sim.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::NovitusSim;

namespace {

constexpr int kEqId = 72;
const std::string kInfo = "OK:12345678\t1\tКСА \"Novitus LAN E\"";

}  // namespace

class NovitusTest : public RegisterTest<NovitusSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"novitus.answer", 1000}, {"novitus.retry", 100}, {"novitus.request", 50},
                         {"novitus.journal", 100}, {"novitus.unavailable", 50}});
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                             " isMarkers, typeMarker, taxGroup) VALUES ('', '1234', 'Milk', 12.5, 2, -10, 10, 0, 0, 0, 0, 2)"));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Bread', 3, 1, 5, 1, 0, 0, 0)"));
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('777', 'Ivanov', -5, 100, 0, '')"));
    }
    void Start(const std::string& version = "1.04", bool serial = false) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 72;
        row.mode = 1;
        if (serial) {
            ASSERT_TRUE(OpenPort("COM7"));
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<NovitusSim>(*pty, version);
            row.portNumber = "COM7";
        } else {
            reg.reset();  // one reader on the line at a time
            reg = std::make_unique<NovitusSim>(version);
            row.interface = 1;
            SetLoopbackPeer(row, reg->Port());
        }
        StartWith(row, true, true);
        if (HasFatalFailure()) return;
        // The handshake has run once the register's identity is known.
        ASSERT_TRUE(WaitFor([&] { return reg->CountCommands("1$i") == 1; }, 10s)) << LogText();
    }
    std::string Ask(const std::string& question) {
        const size_t n = reg->Replies().size();
        reg->Ask(question);
        if (!reg->WaitReplies(n + 1)) return "(none)";
        return reg->Replies()[n];
    }
    bool WaitHistory(const std::string& where, long n) {
        return WaitFor([&] { return History(where) == n; }, 10s, 20ms);
    }
    // The position the journal starts from: the ticket number of the device's newest row.
    void SeedPosition(long position) {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO history (eqId, sectionId, hDate, operationType, summa, ticketNumber)"
                                    " VALUES (%d, '', '2025-01-01 00:00:00', 5, 0, '%ld')", kEqId, position)));
    }
};

TEST_P(NovitusTest, TheLinkComesUpAndGetInfoGivesTheFactoryNumber) {
    Start();
    EXPECT_EQ(Command("GET_INFO:72"), kInfo);
    // The version answer went with a wrong check and was taken.
    EXPECT_EQ(reg->CountCommands("#v"), 1u);
    for (const char* command : {"SEND_PLU:72", "GET_HISTORY:72"})
        EXPECT_EQ(Command(command), "ERROR:Команда не поддерживается данным устройством") << command;
}

TEST_P(NovitusTest, GoodsAndClientQuestionsAreAnswered) {
    Start();
    struct Case {
        const char* question;
        std::string reply;
    } cases[] = {
        {"21234/2", "^o71234\r1250/Milk\rB/2/0/3/1/1000/10000/\r"},
        {"2999/1", "^o3"},
        {"21234/11", "^o6НЕТ КОЛИЧЕСТВА\r"},
        {"2D777", "^o6Ivanov (-5.00%)\r"},
        {"2D888", "^o8Клиент не найден\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(c.question), c.reply) << c.question;
}

// The register asks its next question as soon as it has the answer to the last: an ask that
// comes before the server is done with the last one is answered too. Before, the server cleared
// the signal after its answer and the new ask was never answered.
TEST_P(NovitusTest, AnAskRightAfterAnAnswerIsAnsweredToo) {
    Start();
    TempDir points;
    const std::string held = points / "answered", asks = points / "asks";
    ArmFaultPoint("novitus.answered=hold:" + held + ";novitus.enq=mark:" + asks);
    EXPECT_EQ(Ask("2D777"), "^o6Ivanov (-5.00%)\r");
    ASSERT_TRUE(WaitFor([&] { return ::access(held.c_str(), F_OK) == 0; }, 10s)) << "the answer's end not reached";
    auto next = std::async(std::launch::async, [&] { return Ask("2D888"); });
    const bool asked = WaitFor([&] { return MarkCount(asks) >= 2; }, 10s, 2ms);
    ArmFaultPoint("");
    ::unlink(held.c_str());
    EXPECT_TRUE(asked) << "the second ask not read";
    EXPECT_EQ(next.get(), "^o8Клиент не найден\r");
}

TEST_P(NovitusTest, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Novitus", "price");
    AddFixedFieldGoods(*db, f);
    Start();
    CheckFixedField(
        f,
        [&](const std::string& code) {
            const std::string a = Ask("2" + code + "/1");
            if (a == "^o3") return std::string("not found");
            const size_t cr = a.find('\r');
            return cr == std::string::npos ? a : a.substr(cr + 1, a.find('/', cr) - cr - 1);
        },
        "4294967295", "not found", [&] { return LogText(); });
}

TEST_P(NovitusTest, FirmwareOneOhThreeGetsTheShortAnswers) {
    Start("1.03");
    ASSERT_TRUE(WaitFor([&] { return reg->CountCommands("11^e30/240/0/") == 1; }, 5s));
    EXPECT_EQ(Ask("25678/1"), "^o45678\r300/Bread\rG/1/0/0/");
    EXPECT_EQ(Ask("2D888"), "^o6Клиент не найден\r");
}

TEST_P(NovitusTest, TheJournalIsImportedReceiptByReceipt) {
    SeedPosition(10);
    Start();
    reg->AddDocument(11, {NovitusSim::ClientRecord(777), NovitusSim::SaleRecord(1234, 3, 2000, 1250, 2500),
                          NovitusSim::SaleRecord(5678, 0, 1, 300, 250),
                          NovitusSim::ReceiptRecord(1, 11, "2025-03-12 14:05", 3, 2750, {{0, 3000}}, 250)});
    ASSERT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '11'", 5)) << LogText();
    EXPECT_EQ(History("plu = '1234' AND q = 2 AND summa = 25 AND department = 2 AND factoryNumber = '12345678'"), 1);
    // The register sold bread at 2.50 for its price of 3.00: a row of the difference follows.
    EXPECT_EQ(History("plu = '5678' AND operationType = 2 AND q = 0 AND summa = -0.5"), 1);
    EXPECT_EQ(History("operationType = 4 AND paymentType = 0 AND summa = -2.5"), 1);   // the change
    EXPECT_EQ(History("clientCode = '777' AND operator = 3"), 5);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
    // The client's sum follows the receipt's closing update, in a statement of its own.
    EXPECT_TRUE(WaitFor([&] { return db->Number("SELECT accumSumma FROM client WHERE code = '777'") == 27.5; }, 10s, 20ms))
        << db->Number("SELECT accumSumma FROM client WHERE code = '777'");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // A cash record moves the position on by itself.
    reg->AddDocument(12, {NovitusSim::CashRecord('C', 12, 3, "2025-03-12 15:00", 1000)});
    ASSERT_TRUE(WaitHistory("operationType = 5 AND summa = -10 AND ticketNumber = '12' AND documentType = 2", 1));
}

TEST_P(NovitusTest, AReceiptReadFirstGoesOnToTheGroupThatFollows) {
    SeedPosition(10);
    Start();
    // The later group first: the pass that finds 11 finds 12 behind it.
    reg->AddDocument(12, {NovitusSim::SaleRecord(5678, 0, 1, 300, 300),
                          NovitusSim::ReceiptRecord(1, 12, "2025-03-12 14:10", 3, 300, {{0, 300}}, 0)});
    reg->AddDocument(11, {NovitusSim::ReceiptRecord(1, 11, "2025-03-12 14:05", 3, 0, {}, 0)});
    ASSERT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '12'", 2)) << LogText();
    std::vector<std::string> journal;
    for (const std::string& c : reg->Commands())
        if (c.rfind("0^k", 0) == 0) journal.push_back(c);
    // A record by number, then the next ones up to the receipt after the first.
    const std::vector<std::string> expected = {"0^kR11/", "0^kN", "0^kN"};
    ASSERT_GE(journal.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(journal.end() - 3, journal.end()), expected);
    EXPECT_EQ(reg->CountCommands("0^kR12"), 0u);
}

TEST_P(NovitusTest, ACreditPaymentIsLoggedOnce) {
    SeedPosition(30);
    Start();
    reg->AddDocument(31, {NovitusSim::ClientRecord(777), NovitusSim::SaleRecord(1234, 3, 2000, 1250, 2500),
                          NovitusSim::ReceiptRecord(1, 31, "2025-03-12 14:05", 3, 2500, {{4, 2500}}, 0)});
    ASSERT_TRUE(WaitHistory("sFlag IS NULL AND ticketNumber = '31'", 2)) << LogText();
    // The credit follows the receipt's closing update, in a statement of its own.
    EXPECT_TRUE(WaitFor([&] { return db->Number("SELECT credit FROM client WHERE code = '777'") == 75; }, 10s, 20ms))
        << db->Number("SELECT credit FROM client WHERE code = '777'");
    const std::string log = LogText();
    const std::string line = "[DEBUG] Корректировка кредита по клиенту 777 на сумму 25.00";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
}

TEST_P(NovitusTest, AReturnReceiptIsReversed) {
    SeedPosition(20);
    Start();
    reg->AddDocument(21, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                          NovitusSim::ReceiptRecord(5, 21, "2025-03-12 14:05", 1, 1250, {{0, 1250}}, 0)});
    ASSERT_TRUE(WaitHistory("ticketNumber = '21' AND documentType = 1 AND sFlag IS NULL", 2)) << LogText();
    EXPECT_EQ(History("plu = '1234' AND q = -1 AND summa = -12.5"), 1);
}

TEST_P(NovitusTest, WithoutAHistoryRowTheJournalIsNotRead) {
    Start();
    reg->AddDocument(1, {NovitusSim::CashRecord('9', 1, 1, "2025-03-12 15:00", 500)});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reg->CountCommands("0^kR"), 0u);
    EXPECT_EQ(History("1 = 1"), 0);
}

TEST_P(NovitusTest, AfterCanTheHandshakeRunsAgainWithoutReadingTheIdentity) {
    Start();
    const size_t before = reg->CountCommands("#v");
    reg->DropLink();
    EXPECT_EQ(Ask("21234/1").rfind("^o7", 0), 0u);
    EXPECT_EQ(reg->CountCommands("#v"), before);
    EXPECT_EQ(reg->CountCommands("1$i"), 1u);
}

// A factory number that does not read as a number (letters in it, more than 63 bits) is no
// identity: GET_INFO gives none, and the refusal is logged once however often the number is asked
// again. A register whose number reads is taken at once after it.
TEST_P(NovitusTest, AFactoryNumberThatDoesNotReadIsNoIdentity) {
    Start();
    for (const std::string given : {"12AB5678", "99999999999999999999"}) {
        SCOPED_TRACE(given);
        reg->Replace(given);
        reg->DropLink();
        const std::string refused =
            "Заводской номер регистратора \"" + given + "\" не читается как число: регистратор без номера.";
        ASSERT_TRUE(WaitFor([&] { return Occurrences(LogText(), refused) == 1; }, 10s)) << LogText();
        const size_t asked = reg->CountCommands("1$i");
        EXPECT_EQ(Command("GET_INFO:72"), "OK:\t0\t" + kInfo.substr(kInfo.rfind('\t') + 1));
        ASSERT_TRUE(WaitFor([&] { return reg->CountCommands("1$i") > asked + 2; }, 10s));
        EXPECT_EQ(Occurrences(LogText(), refused), 1u);
    }
    reg->Replace("12345678");
    reg->DropLink();
    EXPECT_TRUE(WaitFor([&] { return Command("GET_INFO:72") == kInfo; }, 10s));
}

// A sale record whose goods code does not read as a number (letters in it, more than 63 bits) is
// refused by name, never stored under a code read from part of it; the rest of its receipt is.
TEST_P(NovitusTest, ASaleWhoseCodeDoesNotReadIsRefusedByName) {
    SeedPosition(40);
    Start();
    reg->AddDocument(41, {"21/0/12x4/0/3/1000/1250/1250/", "21/0/99999999999999999999/0/3/1000/1250/1250/",
                          NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                          NovitusSim::ReceiptRecord(1, 41, "2025-03-12 14:05", 1, 1250, {{0, 1250}}, 0)});
    ASSERT_TRUE(WaitHistory("ticketNumber = '41' AND sFlag IS NULL", 2)) << LogText();
    EXPECT_EQ(History("ticketNumber = '41' AND plu = '1234'"), 1);
    EXPECT_EQ(History("plu <> '1234'"), 0);
    for (const char* code : {"12x4", "99999999999999999999"})
        EXPECT_EQ(Occurrences(LogText(), Format("Код товара \"%s\" в записи журнала не читается как число:"
                                                " продажа не сохранена.", code)),
                  1u)
            << code;
}

TEST_P(NovitusTest, ASerialLineCarriesTheSameConversation) {
    Start("1.04", true);
    EXPECT_EQ(Command("GET_INFO:72"), kInfo);
    EXPECT_EQ(Ask("2999/1"), "^o3");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NovitusTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class NovitusBackends : public NovitusTest {};
TEST_P(NovitusBackends, AReceiptIsImported) {
    SeedPosition(30);
    Start();
    reg->AddDocument(31, {NovitusSim::SaleRecord(1234, 3, 1000, 1250, 1250),
                          NovitusSim::ReceiptRecord(1, 31, "2025-03-12 14:05", 1, 1250, {{1, 1250}}, 0)});
    ASSERT_TRUE(WaitHistory("ticketNumber = '31' AND sFlag IS NULL", 2)) << LogText();
    EXPECT_EQ(History("operationType = 4 AND paymentType = 3 AND summa = 12.5"), 1);
}
SQL_BACKENDS(NovitusBackends);

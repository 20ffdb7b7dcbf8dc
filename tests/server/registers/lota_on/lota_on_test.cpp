// The Lota ON register end to end: the register simulator on a pty, the server's device in a real
// equipment table behind the control server, goods and history in a real database.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "server/control/eq_enum.h"
#include "server/control/s_server_socket.h"
#include "server/device/cash_reg.h"
#include "server/device/sql_manager.h"
#include "server/sql/server_sql_flags.h"
#include "server/sql/sql_records.h"
#include "server/transport/serial.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/lota/lota_sim.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/family/register_fixture.h"
#include "tests/support/line_client.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::LotaOnSim;

namespace {

// The same id is written out as 8 in kHistory, in the client commands and in the bulk insert of
// SendPluRefusals, so a change here must be made there too.
constexpr int kEqId = 8;
constexpr uint8_t kAddress = 2;
// Left open at its WHERE clause, so that tests can append further " AND ..." conditions.
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 8";
const char* const kMilk = "Молоко 2,5%";
const char* const kNoAnswer = "ERROR:Устройство не отвечает";

// Builds the string byte by byte, because requests hold zero bytes and a plain C literal would end
// at the first of them.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

}  // namespace

// Each test calls StartServer with a register model, fills the simulator or the offlineplu table,
// sends a command through the control server, and then compares three things: the reply, the
// requests the simulator recorded and the rows left in the database.
class LotaOnTest : public RegisterTest<LotaOnSim> {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before db and pty are used.
        if (IsSkipped() || HasFatalFailure()) return;
        ServerSqlFlags flags;
        flags.penny = true;
        flags.enableQuantity = true;
        flags.enableCredit = true;
        UseFlags(flags);
        // Five announcements of 200 ms: a silent register is given up after a second.
        ShortenTimeouts({{"lota_on.event", 200}});
        // The name must match the portNumber of the row added in StartServer.
        ASSERT_TRUE(OpenPort("COM5"));
        // The stock of 10 here and of 20 below are the starting points for the quantities the
        // history tests expect afterwards.
        ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq,"
                                    " isMarkers, typeMarker) VALUES ('', '1234', '%s', 12.5, 2, 10, 0, 0, 0, 0)",
                                    kMilk)));
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                             " typeMarker) VALUES ('', '5678', 'Bread long loaf of rye', 30, 1, 20, 0, 0, 0, 0)"));
        // The credit of 100 covers the card receipt of 29 in FillJournal, which leaves 71.
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('4242', 'Иванов', 0, 100, 0, '')"));
    }

    // The model decides how the server treats the register: model 0 holds at most 4000 goods, and
    // model 4 has its sales read from the goods counters instead of a journal. The row's netNumber
    // and the simulator's address must be the same.
    void StartServer(uint8_t model = 0) {
        FamilyRow row;
        row.eqId = kEqId;
        row.eqType = 8;
        row.mode = 0;
        row.netNumber = kAddress;
        row.portNumber = "COM5";
        AddEquipment(row);
        // make_unique builds the new simulator before the assignment destroys the old one, so
        // without this reset both would be on the pty for a moment.
        reg.reset();  // one reader on the line at a time
        reg = std::make_unique<LotaOnSim>(*pty, kAddress);
        WatchViolations(reg->ViolationRecord());
        // The clock reads 11.03.25 14:30, which GET_CONFIG returns as 20250311 and 14:30.
        reg->SetIdentity("12345678", 11, 3, 25, 14, 30);
        reg->SetConfig(0, model);
        // Comes last, when the equipment row and the simulator are in place. The qualification
        // matters: a bare StartServer() would call this method again without end.
        FamilyTest::StartServer();
    }

    // Rows are added with flag 1. A failed insert ends only this helper, not the test that called
    // it.
    void AddOfflinePlu(int npp, const std::string& plu) {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO offlineplu (eqId, npp, plu, flag) VALUES (%d, %d, '%s', 1)", kEqId,
                                    npp, plu.c_str())));
    }

    // Gives the requests received so far in hex, to be printed when an expectation fails.
    std::string Trace() {
        std::string s;
        for (const std::string& r : reg->Requests()) s += sim::Hex(r) + " | ";
        return s;
    }

    // A journal of two receipts: one with goods, goods without a code and a discount, paid by a
    // client card; one returning goods.
    void FillJournal() {
        // Two at 12.5 make 25. With the next line, brought down from 5 to 4 by the discount
        // record, the receipt comes to the 29 in its close record.
        reg->AddJournal(LotaOnSim::SaleRecord(1, 1234, 2, 12.5, 2));
        reg->AddJournal(LotaOnSim::SaleRecord(1, 0, 1, 5, 3));
        reg->AddJournal(LotaOnSim::DiscountRecord(4));
        // Closes ticket 9 for client 4242 with a total of 29, on 12.03.25 at 14:30, operator 2.
        // The lines before it take their ticket, client and operator from this record.
        reg->AddJournal(LotaOnSim::CloseRecord(11, 4242, 29, 9, 12, 3, 25, 14, 30, 2));
        // The return: it is stored with quantity -1 and sum -30, and puts one piece back into
        // stock.
        reg->AddJournal(LotaOnSim::SaleRecord(2, 5678, 1, 30, 1));
        reg->AddJournal(LotaOnSim::CloseRecord(10, 0, 30, 10, 12, 3, 25, 14, 35, 2));
    }
};

// Checks the load byte by byte: one request for the register's state, one that clears the goods
// table, then one write for each offlineplu row.
TEST_P(LotaOnTest, SendPluClearsTheTableAndWritesTheGoods) {
    StartServer(2);
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
    std::vector<std::string> progress;
    EXPECT_EQ(client->Command("SEND_PLU:8", &progress), "OK:") << Trace();
    EXPECT_EQ(progress.size(), 3u);
    const auto requests = reg->Requests();
    ASSERT_EQ(requests.size(), 4u) << Trace();
    EXPECT_EQ(requests[0], Bytes({0x0F}));
    EXPECT_EQ(requests[1], Bytes({0x06}));
    // Small Cyrillic letters become the register's capitals, small Latin letters capitals.
    std::string write = Bytes({1, 0, 1, 0, 0, 0, 0, 0x04, 0xD2, 0, 0, 0, 0, 0x04, 0xD2, 0x8C, 0x8E, 0x8B, 0x8E, 0x8A,
                               0x8E, ' ', '2', ',', '5', '%'});
    // The name field is 34 bytes, two halves of 17. These 11 characters are padded to 17 with
    // spaces and the unused second half stays zero. The 22 characters of the other name run into
    // the second half, so there the padding is 12 spaces up to 34.
    write += std::string(6, ' ') + std::string(17, '\0');
    // The price goes in kopecks: 12.5 is 1250, or 0x04E2.
    write += Bytes({0, 0, 0, 0, 0, 0x04, 0xE2, 2, 2}) + std::string(8, '\0');
    EXPECT_EQ(requests[2], write);
    // The name starts at byte 15, after the 15 bytes that end with the code, 0x04D2 for 1234,
    // given twice.
    EXPECT_EQ(requests[3].substr(15, 34), "BREAD LONG LOAF OF RYE" + std::string(12, ' '));
    EXPECT_EQ(reg->Goods().size(), 2u);
}

TEST_P(LotaOnTest, SendPluRefusals) {
    StartServer(0);
    // Past the capacity of model 0 (4000): refused after the table was cleared.
    ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4001)"
                         " INSERT INTO offlineplu (eqId, npp, plu, flag) SELECT 8, i, '1234', 1 FROM n"));
    // Goods from an earlier load, there to show that the table was cleared before the refusal.
    reg->SetGoods(5, LotaOnSim::GoodsRecord(1234, "OLD", 1, 2, 1, 0));
    EXPECT_EQ(client->Command("SEND_PLU:8"), "ERROR:Количество кодов товаров превышает максимально возможное.");
    EXPECT_TRUE(reg->Goods().empty());
    // The clearing is the last request, so not one of the 4001 rows was written.
    EXPECT_EQ(reg->Requests().back(), Bytes({0x06}));
    // Goods without a code are not sent.
    ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "0");
    EXPECT_EQ(client->Command("SEND_PLU:8"), "ERROR:Код товара не может быть нулевой");
    // The rows go one at a time: the first was already written when the zero code of the second
    // ended the load.
    EXPECT_EQ(reg->Goods().size(), 1u);
}

// Follows both receipts of FillJournal into history, stock and credit, then checks that the
// register was emptied and in which order the requests went.
TEST_P(LotaOnTest, GetHistoryReadsTheJournalAndClearsTheRegister) {
    StartServer(0);
    FillJournal();
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:") << Trace() << LogText();
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '9' AND sFlag IS NULL AND clientCode = '4242'"
                                   " AND operator = 2 AND factoryNumber = '12345678'"),
              2);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 2 AND price = 12.5 AND summa = 25"), 1);
    // Goods without a code: no plu, no price; the discount made its line 4.
    EXPECT_EQ(db->Count(kHistory + " AND plu IS NULL AND price IS NULL AND q = 1 AND summa = 4"), 1);
    // The sign is carried by quantity and sum, so the returned loaf is -1 and -30.
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '10' AND plu = '5678' AND q = -1 AND summa = -30"), 1);
    // The first 16 characters reach to the minutes. The time is that of the close record, not of
    // the register's clock, which stands at 11.03.
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE ticketNumber = '10'").substr(0, 16), "2025-03-12 14:35");
    // 10 less the 2 sold is 8, 20 plus the 1 returned is 21, and the credit of 100 less the
    // receipt's 29 is 71.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '5678'"), 21);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '4242'"), 71);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(reg->JournalSize(), 0u);
    EXPECT_EQ(reg->Access(), 0);
    const auto requests = reg->Requests();
    // Three requests before the journal and three after it leave at least seven between them for
    // the six records.
    ASSERT_GE(requests.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4),
              (std::vector<std::string>{Bytes({0x0B}), Bytes({0x0F}), Bytes({0x07}), Bytes({0x09, 0, 0})}));
    // The clearing requests come after the whole journal has been read, since clearing sooner
    // would lose sales. 0x08 closes the session.
    EXPECT_EQ(std::vector<std::string>(requests.end() - 3, requests.end()),
              (std::vector<std::string>{Bytes({0x06}), Bytes({0x0A, 0, 0}), Bytes({0x08})}));
}

// Without a journal there are no receipts, so each goods record with a sold quantity becomes one
// history row under ticket 0 and operator 1.
TEST_P(LotaOnTest, GetHistoryOnTheModelWithoutJournalReadsTheGoodsCounters) {
    StartServer(4);
    reg->SetGoods(1, LotaOnSim::GoodsRecord(1234, "MILK", 12.5, 2, 2, 3));
    // Nothing sold, so it gives no row: the count below is 1.
    reg->SetGoods(2, LotaOnSim::GoodsRecord(5678, "BREAD", 30, 2, 1, 0));
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:") << Trace();
    EXPECT_EQ(db->Count(kHistory), 1);
    // The counter of 3 at 12.5 gives 37.5, and the stock falls from 10 to 7.
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234' AND q = 3 AND price = 12.5 AND summa = 37.5 AND department = 2"
                                   " AND ticketNumber = '0' AND operator = 1 AND factoryNumber = '12345678'"),
              1);
    // No close record gives a time here, so the row bears the register's clock.
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history").substr(0, 16), "2025-03-11 14:30");
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 7);
    for (const std::string& r : reg->Requests()) EXPECT_NE(uint8_t(r[0]), 0x09) << Trace();
    EXPECT_EQ(reg->Requests()[4], Bytes({0x02, 0, 0}));
    // The counters go with the goods, so the next reading does not count the same sales again.
    EXPECT_TRUE(reg->Goods().empty());
}

TEST_P(LotaOnTest, AJournalRecordTheDatabaseRefusesKeepsTheJournal) {
    StartServer(0);
    FillJournal();
    // With the table out of the way every insert into history fails while the rest of the database
    // still works.
    ASSERT_TRUE(db->Exec("ALTER TABLE history RENAME TO history_away"));
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "ERROR:Ошибка SQL сервера.");
    ASSERT_TRUE(db->Exec("ALTER TABLE history_away RENAME TO history"));
    EXPECT_EQ(reg->JournalSize(), 6u);
    EXPECT_EQ(reg->Access(), 0);
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:") << LogText();
    // Exactly three rows, two lines of the first receipt and one of the second: the failed attempt
    // left nothing behind to be doubled.
    EXPECT_EQ(db->Count(kHistory), 3);
}

TEST_P(LotaOnTest, AStatusOneAnswerEndsTheReadingAndKeepsTheRegister) {
    const struct {
        const char* what;
        uint8_t model;
        uint8_t request;
        int skip;
    } cases[] = {
        {"journal, after two records", 0, 0x09, 2},
        {"goods counters, at the first record", 4, 0x02, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second case on, the fixture is rebuilt, so that rows, journal and port state of
        // the case before do not carry over.
        if (reg) {
            TearDown();
            SetUp();
        }
        StartServer(c.model);
        FillJournal();
        reg->SetGoods(1, LotaOnSim::GoodsRecord(1234, "MILK", 12.5, 2, 2, 3));
        // Status 1 is given after c.skip good answers: in the journal case two records are read
        // and the third request fails.
        reg->FailNext(c.request, 1, c.skip);
        EXPECT_EQ(client->Command("GET_HISTORY:8"), "ERROR:Номер записи превышает максимально возможный.") << Trace();
        // Only the register's closing went after the failed request: nothing was cleared.
        const auto requests = reg->Requests();
        ASSERT_GE(requests.size(), 2u);
        // The failed request is last but one, so it was not repeated: a status is an answer,
        // unlike silence.
        EXPECT_EQ(uint8_t(requests[requests.size() - 2][0]), c.request) << Trace();
        EXPECT_EQ(requests.back(), Bytes({0x08}));
        EXPECT_EQ(reg->JournalSize(), 6u);
        EXPECT_EQ(reg->Goods().size(), 1u);
        EXPECT_EQ(reg->Access(), 0);
    }
}

// The simulator still grants the line but leaves the journal request without an answer, so the
// limit on repeats must end the exchange rather than the missing grant.
TEST_P(LotaOnTest, ARegisterThatGrantsTheLineButNeverAnswersIsGivenUp) {
    StartServer(0);
    FillJournal();
    reg->IgnoreRequests(0x09);
    EXPECT_EQ(client->Command("GET_HISTORY:8"), kNoAnswer);
    size_t asked = 0;
    for (const std::string& r : reg->Requests()) asked += uint8_t(r[0]) == 0x09;
    // The first request and four repeats, as for a register that stays silent.
    EXPECT_EQ(asked, 5u) << Trace();
    // The session is closed even after the failure, and the journal stays for the next attempt.
    EXPECT_EQ(reg->Requests().back(), Bytes({0x08}));
    EXPECT_EQ(reg->JournalSize(), 6u);
    // -1 matches no request code, so the register answers everything again.
    reg->IgnoreRequests(-1);
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:") << Trace();
    EXPECT_EQ(reg->JournalSize(), 0u);
}

TEST_P(LotaOnTest, ServiceCommands) {
    StartServer(2);
    // The reply holds the date, the time, the factory number and the two configuration bytes, the
    // model being the last.
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), "OK:20250311\t14:30\t12345678\t0\t2");
    EXPECT_EQ(client->Command("SERVICE:8;SET_CONFIG:3\t1"), "OK:");
    EXPECT_EQ(reg->Config(), (std::pair<uint8_t, uint8_t>{3, 1}));
    EXPECT_EQ(reg->Requests().back(), Bytes({0x0E, 3, 1}));
    // Taken before the bad parameters: the count must not move, as they are refused without asking
    // the register.
    const size_t before = reg->RequestCount();
    EXPECT_EQ(client->Command("SERVICE:8;SET_CONFIG:3"), "ERROR:Невозможно выполнить команду. Ошибка в данных.");
    // 256 is a number but does not fit the request's single byte, so it gets the data error and
    // not the format error.
    EXPECT_EQ(client->Command("SERVICE:8;SET_CONFIG:3\t256"), "ERROR:Невозможно выполнить команду. Ошибка в данных.");
    // Only plain digits pass: hex, a leading space and an exponent, which looser number parsing
    // would take, are format errors.
    for (const char* malformed : {"3\tx", "3\t", "0x3\t1", " 3\t1", "3\t1e0"})
        EXPECT_EQ(client->Command(Format("SERVICE:8;SET_CONFIG:%s", malformed)), "ERROR:Неправильный формат команды")
            << malformed;
    EXPECT_EQ(reg->RequestCount(), before);
    // A single unread sale is enough to block a change of configuration.
    reg->AddJournal(LotaOnSim::SaleRecord(1, 1234, 1, 12.5, 2));
    EXPECT_EQ(client->Command("SERVICE:8;SET_CONFIG:0\t4"), "ERROR:Устройство содержит информацию о продажах.");
    EXPECT_NE(LogText().find("[ОН \"Лота\" (12345678)] Ошибка. Устройство содержит информацию о продажах."),
              std::string::npos);
    reg->SetGoods(1, LotaOnSim::GoodsRecord(1234, "MILK", 12.5, 2, 2, 0));
    EXPECT_EQ(client->Command("SERVICE:8;CLEAR_PLU"), "OK:");
    EXPECT_EQ(client->Command("SERVICE:8;CLEAR_HISTORY"), "OK:");
    EXPECT_TRUE(reg->Goods().empty());
    EXPECT_EQ(reg->JournalSize(), 0u);
    // Status 3 is the register's open receipt: the client gets the register's reason, the log also
    // the operation that failed.
    reg->FailNext(0x06, 3);
    EXPECT_EQ(client->Command("SERVICE:8;CLEAR_PLU"), "ERROR:Не закрыт текущий чек.");
    EXPECT_NE(LogText().find("Ошибка очистки кодов товаров."), std::string::npos);
    EXPECT_EQ(client->Command("SERVICE:8;X_REPORT"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(client->Command("PRINT_TICKET:8\t1\t0\t0\t0\t0\t0"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_EQ(client->Command("GET_INFO:8"), "OK:\t0\tОН \"Лота\"");
}

TEST_P(LotaOnTest, SilenceBadCheckSplitAndLateAnswers) {
    StartServer(0);
    reg->SetSilent(true);
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), kNoAnswer);
    reg->SetSilent(false);
    // A wrong check byte: the answer is dropped and the request asked again.
    reg->CorruptNextFrame();
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), "OK:20250311\t14:30\t12345678\t0\t0") << Trace();
    // The 20 ms gap is well under the 200 ms event wait, so the pieces are joined into one answer.
    reg->SplitNextFrame(2, 20ms);
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), "OK:20250311\t14:30\t12345678\t0\t0");
    // An answer after the exchange gave up is dropped, not taken by the next exchange.
    reg->FailNext(0x0F, 3);
    // Longer than the second or so after which the server gives up.
    reg->DelayNextAnswer(1500ms);
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), kNoAnswer);
    // The late answer must be out before the next command starts, or the two could cross.
    ASSERT_TRUE(WaitFor([&] { return !reg->AnswerWaiting(); }));
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), "OK:20250311\t14:30\t12345678\t0\t0");
    // The register goes away.
    reg.reset();
    pty->HangUp();
    const std::string reply = client->Command("SEND_PLU:8");
    // Only the prefix is checked, so the test does not depend on which error the hang-up leads to.
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
}

// A late answer that reaches the server once its next exchange is announced, before that
// exchange's request went, is no answer to it: it is dropped and the request is answered.
TEST_P(LotaOnTest, ALateAnswerBeforeTheNextRequestWentIsNotItsAnswer) {
    StartServer(0);
    // As in the test above, the status tells the kept answer from the right one.
    reg->FailNext(0x0F, 3);
    reg->KeepNextAnswer();
    EXPECT_EQ(client->Command("SERVICE:8;GET_CONFIG"), kNoAnswer);
    ASSERT_TRUE(reg->WaitAnswerKept());
    // The register, keeping its answer, reads nothing: the next command's announcement piles up.
    const int piled = pty->UnreadByMaster();
    ASSERT_GE(piled, 0);
    // A second connection with a raw send, because Command would wait for its reply while this
    // test still has to release the kept answer.
    LineClient next(port);
    next.SendRaw("SERVICE:8;GET_CONFIG\r");
    // More unread bytes than before mean that the new exchange has been announced. Only then is
    // the old answer let go.
    ASSERT_TRUE(WaitFor([&] { return pty->UnreadByMaster() > piled; }));
    reg->SendKeptAnswer();
    EXPECT_EQ(next.Final(), "OK:20250311\t14:30\t12345678\t0\t0") << Trace();
}

// The full set runs on SQLite only, as most of it tests the exchange with the register and not the
// SQL.
INSTANTIATE_TEST_SUITE_P(Sqlite, LotaOnTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// The journal on every backend.
class LotaOnBackends : public LotaOnTest {};
// The derived fixture gives a suite name of its own, so only this scenario is run through
// SQL_BACKENDS and the tests of LotaOnTest are not repeated there.
TEST_P(LotaOnBackends, GetHistoryReadsTheJournal) {
    StartServer(0);
    FillJournal();
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:") << Trace();
    // Two lines of the sale and one of the return, each closed.
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL"), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '4242'"), 71);
    EXPECT_EQ(reg->JournalSize(), 0u);
}
SQL_BACKENDS(LotaOnBackends);

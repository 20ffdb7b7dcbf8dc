// The Kasbi registers in Off-Line mode end to end: SEND_PLU loads the goods table, GET_HISTORY
// reads the sale journal back into history, GET_INFO asks for the number; the register's refusals
// and a register that does not answer come back as the command's error.
#include "tests/server/registers/kasbi/kasbi_fixture.h"

#include "common/format.h"
#include "common/text.h"
#include "server/registers/kasbi/kasbi.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::KasbiSim;

namespace {

const char* const kNotAnswering = "ERROR:Оборудование не отвечает";

}  // namespace

using KasbiOffline = KasbiTest;

TEST_P(KasbiOffline, GetInfoAsksTheRegisterForItsNumber) {
    StartServer(0);
    EXPECT_EQ(Command("GET_INFO:40"), Format("OK:%s\t1\tКСА \"Касби-04Ф\"", kNumber));
    const auto requests = reg->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, 27);
    // An offline register is never polled.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reg->Requests().size(), 1u);
}

TEST_P(KasbiOffline, SendPluClearsTheTableThenWritesEachRow) {
    StartServer(0);
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(7, "5678");
    EXPECT_EQ(Command("SEND_PLU:40"), "OK:") << Trace() << LogText();
    EXPECT_EQ(reg->Clears(), 1);
    const auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 2u);
    std::string name = kMilk;
    name.resize(16, ' ');
    const std::string row1 = Be(1, 2) + "         1234" + Be(1250, 4) + Cp1251ToCp866(name) + "\x02" + std::string(4, '\0');
    EXPECT_EQ(sim::Hex(goods.at(1)), sim::Hex(row1));
    EXPECT_EQ(goods.at(7).substr(2, 13), "         5678");
    // Only the marked rows: the table stays.
    AddOfflinePlu(8, "1234");
    EXPECT_EQ(Command("SEND_PLU:40\t1"), "OK:") << Trace();
    EXPECT_EQ(reg->Clears(), 1);
    EXPECT_EQ(reg->Goods().size(), 3u);
}

TEST_P(KasbiOffline, PricesGoInWholeUnitsWithoutThePennyFlag) {
    penny = 0;
    StartServer(0);
    AddOfflinePlu(1, "1234");
    EXPECT_EQ(Command("SEND_PLU:40"), "OK:");
    EXPECT_EQ(reg->Goods().at(1).substr(15, 4), Be(13, 4));   // 12.5 rounds half up
}

TEST_P(KasbiOffline, GetHistoryReadsTheJournalUntilTheRegisterHasNoMore) {
    StartServer(0);
    ASSERT_TRUE(db->Exec("INSERT INTO history (eqId, sectionId, hDate, operationType, summa, q, price, department,"
                         " paymentType, documentType, operator, ticketNumber, factoryNumber, plu)"
                         " VALUES (40, '', '2025-03-11 10:00:00', 1, 1, 1, 1, 1, 0, 0, 1, '99', '', '1')"));
    reg->SetFirstSale(11, 3, 25, 9, 30);
    // Receipt 1: two milk with 10% off (total 22.50), bread by goods number with a cancelled
    // record; receipt 2: a return of one milk; then cash in.
    reg->AddRecord(KasbiSim::JournalRecord(0, 2000, 1250, 3, 2, 0, 1000, 0, 9, 31, true, false, 2250, "1234"));
    reg->AddRecord(KasbiSim::JournalRecord(7, 1000, 3000, 3, 1, 0, 0, 0, 9, 32, false, true, 3000, ""));
    reg->AddRecord(KasbiSim::JournalRecord(0, 1000, 1250, 3, 2, 0, 0, 2, 9, 40, true, false, 1250, "1234"));
    reg->AddRecord(KasbiSim::JournalRecord(0, 0, 0, 3, 0, 0, 0, 4, 10, 0, true, false, 10000, ""));
    reg->SetGoodsCode(7, "5678");
    EXPECT_EQ(Command("GET_HISTORY:40"), "OK:") << Trace() << LogText();
    // The old row of that day went.
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '99'"), 0);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '1' AND operationType = 1 AND plu = '1234' AND q = 2"
                                   " AND summa = 25 AND operator = 3"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '1' AND operationType = 2 AND summa = -2.5"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '1' AND plu = '5678' AND q = 1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '1' AND plu = '5678' AND q = -1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '2' AND plu = '1234' AND q = -1 AND summa = -12.5"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND ticketNumber = '3' AND operationType = 5 AND summa = 100"), 1);
    EXPECT_EQ(db->Count(kHistory), 6);
    // Stock: 2 sold, 1 back; bread sold and cancelled.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 9"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 20"), 1);
    const auto requests = reg->Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].code, 27);
    EXPECT_EQ(requests[1].code, 38);
    EXPECT_EQ(requests.back().code, 40);
    EXPECT_EQ(requests.back().data, Be(4, 2));
}

TEST_P(KasbiOffline, RefusalsAndSilenceComeBackAsTheCommandsError) {
    // The silence and the late answer are waited out short.
    ShortenTimeouts({{kKasbiAnswerTimeout, 400}, {kKasbiLineTimeout, 400}});
    StartServer(0);
    AddOfflinePlu(1, "1234");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* command;
        std::string reply;
    } cases[] = {
        {"clear refused in an open shift", [&] { reg->FailNext(26, 11); }, "SEND_PLU:40",
         "ERROR:Операция запрещена при открытой смене"},
        {"write refused", [&] { reg->FailNext(37, 8); }, "SEND_PLU:40",
         "ERROR:Код товара превысил максимально возможный"},
        {"journal record refused", [&] { reg->FailNext(40, 5); }, "GET_HISTORY:40", "ERROR:Нет продаж"},
        {"silent", [&] { reg->SetSilent(true); }, "SEND_PLU:40", kNotAnswering},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(Command(c.command), c.reply) << c.what;
    }
    EXPECT_EQ(Command("GET_INFO:40"), "OK:\t0\tКСА \"Касби-04Ф\"");
    reg->SetSilent(false);
    // An answer that comes after the command gave up is not taken for the next one's.
    reg->DelayNextAnswer(600ms);
    EXPECT_EQ(Command("GET_INFO:40"), "OK:\t0\tКСА \"Касби-04Ф\"");
    ASSERT_TRUE(WaitFor([&] { return !reg->Sending(); }));
    EXPECT_EQ(Command("SEND_PLU:40"), "OK:") << Trace();
}

TEST_P(KasbiOffline, ARegisterThatHangsUpIsRefusedAndTheServerGoesOn) {
    StartServer(0);
    ASSERT_EQ(Command("GET_INFO:40").rfind("OK:0000098765432", 0), 0u);
    MapSerialPort("COM3", "/nonexistent/kasbi");
    reg.reset();
    pty->HangUp();
    EXPECT_EQ(Command("GET_INFO:40"), "OK:\t0\tКСА \"Касби-04Ф\"") << LogText();
    EXPECT_EQ(Command("SEND_PLU:40").rfind("ERROR:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, KasbiOffline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

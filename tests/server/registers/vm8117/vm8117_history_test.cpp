// Receipts of the VM 8117/8119 register in history: live reports stored as they come (a repeated
// report once), and GET_HISTORY re-reading the register's journal without counting a receipt
// twice.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include "common/format.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

// Drives the register side of a live receipt: StartLive once, then Live for each record with a
// sequence number chosen by the test.
class Vm8117History : public Vm8117Test {
protected:
    void StartLive() {
        StartNetwork();
        // The stored rows are expected to carry the register's number, so reports wait until it is
        // known.
        WaitIdentity();
    }
    // Reports a record and waits for the server's ACK, which comes before the record is stored:
    // the checks wait for the last effect of what they check.
    void Live(uint16_t sequence, const std::string& record) {
        // Counted before the report goes out; counted afterwards, a quick ACK would already be
        // included and the wait would time out.
        const size_t acks = Acks();
        reg->Report(sequence, record);
        ASSERT_TRUE(WaitFor([&] { return Acks() > acks; }, 2s)) << "no ACK for report " << sequence;
    }
    size_t Acks() {
        const std::string c = reg->ControlBytes();
        // Counts 0x06 over all the control bytes so far, so a rise in the number is what matters,
        // not its value.
        return size_t(std::count(c.begin(), c.end(), '\x06'));
    }
};

TEST_P(Vm8117History, LiveReceiptIsStoredAsItHappensAndARepeatedReportOnce) {
    StartLive();
    Live(1, rec::Sale("1234", 1250, 1000, 1250, 2));
    Live(2, rec::Sale("5678", 3000, 500, 1500, 1));
    Live(2, rec::Sale("5678", 3000, 500, 1500, 1));   // the same report again
    // Quantity 500 is 0.5 and sum 1500 is 15.00. Waiting for the later line means the checks below
    // find the earlier one already stored, now marked '*' while the newest line has '+'.
    EXPECT_TRUE(WaitCount(Hist("sFlag = '+' AND plu = '5678' AND q = 0.5 AND summa = 15"), 1));
    EXPECT_EQ(db->Count(Hist("sFlag = '*' AND plu = '1234' AND operationType = 1")), 1);
    EXPECT_EQ(db->Count(Hist("1 = 1")), 2);
    Live(3, rec::Payment(0, 2750));
    Live(4, rec::Close(2750, 0, 15));
    // The close adds no row of its own: it clears the flag on the two sales and the payment and
    // gives them the receipt number.
    EXPECT_TRUE(WaitCount(Hist("sFlag IS NULL AND ticketNumber = '15' AND factoryNumber = '12345678'"), 3));
    EXPECT_EQ(db->Count(Hist("operationType = 4 AND paymentType = 0 AND summa = 27.5")), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 9);
    // 20 less 0.5; had the repeated report been counted, 19 would be left.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '5678'"), 19.5);
    // The lines add up to the closing total, 12.50 + 15.00 = 27.50, so no event is due.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(Vm8117History, ARefundLineNegatesQuantityAndSumAndGivesTheStockBack) {
    StartLive();
    Live(1, rec::Sale("1234", 1250, 2000, 2500, 2, true));
    EXPECT_TRUE(WaitCount(Hist("plu = '1234' AND q = -2 AND summa = -25 AND sFlag = '+'"), 1));
    // The stock starts at 10 and the refunded 2 are added.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 12);
    Live(2, rec::Close(2500, 0, 16, true));
    EXPECT_TRUE(WaitCount(Hist("sFlag IS NULL AND documentType = 1"), 1));
}

TEST_P(Vm8117History, ChangeIsAPaymentRowAndAWrongTotalAnEvent) {
    StartLive();
    Live(1, rec::Sale("1234", 1250, 1000, 1250, 2));
    Live(2, rec::Payment(0, 1500));
    // Paid 15.00 less change 2.50 matches the sale of 12.50, but the total says 13.00, which is
    // what raises the event. The three rows are the sale, the payment and the change as a payment
    // of -2.50.
    Live(3, rec::Close(1300, 250, 17));
    EXPECT_TRUE(WaitCount(Hist("sFlag IS NULL AND ticketNumber = '17'"), 3));
    EXPECT_EQ(db->Count(Hist("operationType = 4 AND summa = -2.5")), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '17'"), 1);
}

TEST_P(Vm8117History, AClientsCreditPaymentLowersTheCreditAndTheReceiptRaisesTheSum) {
    // Has to come before StartLive, which passes the flags on.
    UseCredit(true);
    StartLive();
    // Built by hand as rec has no function for this type. The client's code starts at byte 2, and
    // a single byte is enough for the amount of 50 at byte 22.
    std::string discount(32, '\0');
    discount[0] = 10;
    discount.replace(2, 3, "777");
    discount[22] = char(50);   // 0.50 off
    Live(1, discount);
    Live(2, rec::Sale("1234", 1250, 1000, 1250, 2));
    Live(3, rec::Payment(2, 1200));
    Live(4, rec::Close(1200, 0, 40));
    EXPECT_TRUE(WaitCount(Hist("clientCode = '777' AND sFlag IS NULL AND ticketNumber = '40'"), 3));
    // The sale of 12.50 less 0.50 leaves 12.00 paid by type 2, so the credit goes from 50 to 38
    // and the accumulated sum from 0 to 12.
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '777'"), 38);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '777'"), 12);
}

TEST_P(Vm8117History, RecordsThatCannotBeStoredAreLogged) {
    StartLive();
    // Live still expects an ACK here: the report is acknowledged even though storing it then
    // fails.
    Live(1, rec::Begin(7, 1, 3, 9, 0, 5));   // an annulment in short form
    EXPECT_TRUE(WaitFor([&] { return LogText().find("Ошибка записи аннулирования чека") != std::string::npos; }, 2s));
    EXPECT_NE(LogText().find("[ВМ 8117 (12345678)]"), std::string::npos);
    EXPECT_EQ(db->Count(Hist("1 = 1")), 0);
}

TEST_P(Vm8117History, ReReadImportsTheJournalOnceHoweverOftenItRuns) {
    StartLive();
    // One closed receipt, number 20, and one still open, number 21. They should give three rows: a
    // sale and a payment without a flag, and a sale marked '+'.
    reg->Edit([](sim::Vm8117State& s) {
        s.journal = {rec::Begin(2, 1, 3, 8, 0), rec::Sale("1234", 1250, 1000, 1250, 2), rec::Payment(0, 1250),
                     rec::Close(1250, 0, 20), rec::Begin(4, 1, 3, 12, 40, 21), rec::Sale("5678", 3000, 1000, 3000, 1)};
    });
    std::vector<std::string> progress;
    EXPECT_EQ(client->Command("GET_HISTORY:7", &progress), "OK:") << Trace();
    EXPECT_EQ(progress, std::vector<std::string>{"PROGRESS:0\t65535"}) << "one line per message of four records";
    EXPECT_EQ(db->Count(Hist("ticketNumber = '20' AND sFlag IS NULL")), 2);
    EXPECT_EQ(db->Count(Hist("plu = '5678' AND sFlag = '+'")), 1);
    const auto first = reg->Commands();
    // Six records at four a message take two requests, which differ in byte 4 alone, 0 and then 1.
    // The second is also the last command sent, so reading stops after the short message. The
    // explicit lengths keep the zero bytes.
    EXPECT_EQ(first[first.size() - 2], std::string("\x0A\x02\xC7\x00\x00\x00", 6));
    EXPECT_EQ(first.back(), std::string("\x0A\x02\xC7\x00\x01\x00", 6));
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    EXPECT_EQ(db->Count(Hist("1 = 1")), 3) << "the period read again replaces what the server held";
    // 10 less 1, and 20 less 1 below; taking the stock on both readings would leave 8 and 18.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 9) << "the stock is taken once";
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '5678'"), 19);
}

TEST_P(Vm8117History, ReReadEndsOnNoFileAndStopsOnARegisterError) {
    StartLive();
    Live(1, rec::Sale("1234", 1250, 1000, 1250, 2));
    ASSERT_TRUE(WaitCount(Hist("1 = 1"), 1));
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:") << "an empty journal answers 'file not found'";
    EXPECT_EQ(db->Count(Hist("1 = 1")), 1) << "nothing deleted";
    reg->Edit([](sim::Vm8117State& s) { s.journal = {rec::Sale("1234", 1250, 1000, 1250, 2)}; });
    // 10 and 2 are the first two bytes of the journal request, 0A 02. Unlike the missing file
    // above, this refusal must reach the client as an error.
    reg->Refuse(10, 2, 0x01);
    EXPECT_EQ(Command("GET_HISTORY:7"), "ERROR:Нет свободного места");
}

// At the device's start no register has said who it is yet: the client of a receipt left open
// goes on with that receipt's own register alone, once it has said its number. Another register's
// receipt (stored first) neither gives this one its client (whose sum the close would move) nor
// takes away this one's. `own` and `other`: the clients (SQL) of the two receipts open before the start.
class Vm8117StartClient : public Vm8117History {
protected:
    // Puts one open line per register into history, starts the server, then finishes the receipt
    // of register 12345678 live. A sum above 0 also says that client 777 is expected on its rows.
    void GoesOn(const char* own, const char* other, double sum) {
        // The client is pasted into the SQL unquoted so that NULL can be passed; a code therefore
        // brings its own quotes, as in "'777'".
        for (const auto& [number, client] : {std::pair{"87654321", other}, std::pair{"12345678", own}})
            ASSERT_TRUE(db->Exec(Format("INSERT INTO history (eqId, sectionId, plu, price, q, summa, operationType,"
                                        " department, factoryNumber, sFlag, clientCode) VALUES (%d, '', '1234', 12.5,"
                                        " 1, 12.5, 1, 2, '%s', '+', %s)",
                                        kEqId, number, client)));
        StartLive();
        Live(1, rec::Sale("5678", 3000, 1000, 3000, 1));
        // 42.50 is the 12.50 line already in history plus the 30.00 sold now. A server that forgot
        // the earlier line would see a wrong total and record an event, which the last check rules
        // out.
        Live(2, rec::Payment(0, 4250));
        Live(3, rec::Close(4250, 0, 41));
        // The three rows are the line from before the start, the new sale and the payment.
        EXPECT_TRUE(WaitCount(Hist("sFlag IS NULL AND ticketNumber = '41' AND factoryNumber = '12345678'"), 3));
        EXPECT_EQ(db->Count(Hist("sFlag IS NULL AND clientCode = '777'")), sum > 0 ? 3 : 0);
        EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '777'"), sum);
        EXPECT_EQ(db->Count(Hist("sFlag = '+' AND factoryNumber = '87654321'")), 1) << "the other's receipt untouched";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    }
};

TEST_P(Vm8117StartClient, AnotherRegistersReceiptGivesItsClientToNoOtherRegister) { GoesOn("NULL", "'777'", 0); }

TEST_P(Vm8117StartClient, TheRegisterGoesOnWithItsOwnReceiptsClient) { GoesOn("'777'", "NULL", 42.5); }

// GoogleTest does not run a base fixture's TEST_P cases for a derived one, so this suite holds
// just the two tests above and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117StartClient, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117History, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class Vm8117HistoryBackends : public Vm8117History {};
TEST_P(Vm8117HistoryBackends, LiveReceiptAndReReadMeetWithoutDuplicates) {
    StartLive();
    // The opening record leaves no row, so the receipt comes to two: the sale and the payment.
    Live(1, rec::Begin(4, 1, 3, 10, 0, 30));
    Live(2, rec::Sale("1234", 1250, 2000, 2500, 2));
    Live(3, rec::Payment(3, 2500));
    Live(4, rec::Close(2500, 0, 30));
    EXPECT_TRUE(WaitCount(Hist("ticketNumber = '30' AND sFlag IS NULL"), 2));
    reg->Edit([](sim::Vm8117State& s) {
        // The same receipt as reported live, preceded by a record that was not, so the re-read has
        // to match it by content and not by position in the journal.
        s.journal = {rec::Begin(2, 1, 3, 9, 0), rec::Begin(4, 1, 3, 10, 0, 30), rec::Sale("1234", 1250, 2000, 2500, 2),
                     rec::Payment(3, 2500), rec::Close(2500, 0, 30)};
    });
    EXPECT_EQ(Command("GET_HISTORY:7"), "OK:");
    EXPECT_EQ(db->Count(Hist("ticketNumber = '30' AND sFlag IS NULL")), 2);
    EXPECT_EQ(db->Count(Hist("1 = 1")), 2);
    // 10 less 2, taken by the live report; the re-read must not take it again and leave 6.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
}
SQL_BACKENDS(Vm8117HistoryBackends);

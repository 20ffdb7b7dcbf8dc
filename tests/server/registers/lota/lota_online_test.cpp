// The Lota register in On-Line mode end to end: the register polls and reports its receipts as
// they are entered; the server answers its goods and client requests from the database and
// stores the receipts in history, stock and events.
#include "tests/server/registers/lota/lota_fixture.h"

#include "common/format.h"
#include "common/text.h"
#include "server/sql/server_sql_flags.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::LotaSim;

namespace {

// Left open at the end on purpose: the tests append further " AND ..." conditions, so the text has
// to keep ending inside its WHERE clause.
const std::string kHistory = "SELECT COUNT(*) FROM history WHERE eqId = 5";
// Built from a count and a character because a plain "\0" literal would be read as an empty
// string, not as one zero byte.
const std::string kAck(1, '\0');

// Builds the expected 45-byte answer for a name that fits one line: a zero byte at 0, the name
// field at 1 to 34, a zero byte at 35, the price at 36 to 42, then 2 and the department. The price
// is given in hundredths, so 12.50 is passed as 1250. A name longer than 17 characters would be
// cut here, so tests of long names build their own text.
std::string GoodsAnswer(const std::string& name, uint64_t hundredths, uint8_t department) {
    std::string a(1, '\0');
    std::string n = Cp1251ToCp866(name);
    // The order of the two resizes matters: the first line is filled with spaces to 17, then the
    // unused second line is filled with zero bytes to 34.
    n.resize(17, ' ');
    n.resize(34, '\0');
    a += n;
    a.push_back('\0');
    a += sim::BigEndian(hundredths, 7);
    a.push_back(2);
    a.push_back(char(department));
    return a;
}

// Reads the current flags, changes one and writes them all back, so the other flags keep their
// values.
void EnableCredit() {
    ServerSqlFlags f = GetServerSqlFlags();
    f.enableCredit = true;
    SetServerSqlFlags(f);
}

}  // namespace

// Shared start and send steps for the On-Line tests. Scripted requests go through the register's
// queue, while receipt records go through Sent, which lets a test look at the database right after
// it returns.
class LotaOnline : public LotaTest {
protected:
    // Returns void because the ASSERT_ macros need it. Tests call it first, so that the start-up
    // requests are over before they queue or send anything of their own.
    void StartOnline(int lockNal = 0) {
        StartServer(1, lockNal);
        // The register's first polls fetch its state and number.
        ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == "\x60"; }));
        ASSERT_TRUE(WaitFor([&] { return reg->QueueEmpty(); }, 5s));
    }
    // The message went and the server has stored what it stores for it.
    bool Sent(const std::string& message) { return reg->Say(message); }
};

TEST_P(LotaOnline, FirstPollsFetchStateAndNumberThenPollsAreLetPass) {
    StartServer(1);
    ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == "\x60"; }));
    // That no request comes cannot be waited for, so the test lets time pass and then compares the
    // whole list: a third request would make it fail.
    std::this_thread::sleep_for(300ms);  // ten more polls
    EXPECT_EQ(reg->Requests(), (std::vector<std::string>{"z", "\x60"}));
    EXPECT_EQ(reg->Granted(), 2);
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:12345678\t1\tКСА \"Лота\"");
}

TEST_P(LotaOnline, GoodsRequestsFoundNotFoundLockedAndRefused) {
    StartOnline();
    // The goods have a stock of 10 and one piece is asked for, so only lockPlu can explain the
    // refusal. The answer is the same "\x03" that the unknown code 999 gets.
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker, lockPlu) VALUES ('', '777', 'Заблокирован', 5, 1, 10, 0, 0, 0, 0, 1)"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '888', 'Сметана деревенская 20%', 99.99, 4, 10, 0, 0, 0, 0)"));
    reg->Queue(LotaSim::GoodsRequest('0', 1234, 2));
    reg->Queue(LotaSim::GoodsRequest('0', 999, 1));
    reg->Queue(LotaSim::GoodsRequest('0', 777, 1));
    reg->Queue(LotaSim::GoodsRequest('0', 1234, 11));     // more than the stock holds
    reg->Queue(LotaSim::GoodsRequest('1', 1234, 11));     // a refund brings goods back
    reg->Queue(LotaSim::GoodsRequest('2', 888, 1));       // a long name takes two lines
    // This request was queued last, so its reply is the sign that the earlier ones have been
    // answered too.
    ASSERT_TRUE(reg->WaitReply('2', 0));
    // Replies are counted from 0 separately for each request code: the four '0' requests use 0 to
    // 3, and the '1' request starts again at 0.
    EXPECT_EQ(reg->ReplyTo('0', 0), GoodsAnswer(kMilk, 1250, 2));
    EXPECT_EQ(reg->ReplyTo('0', 1), "\x03");
    EXPECT_EQ(reg->ReplyTo('0', 2), "\x03");
    EXPECT_EQ(reg->ReplyTo('0', 3), "\x04");
    EXPECT_EQ(reg->ReplyTo('1', 0), GoodsAnswer(kMilk, 1250, 2));
    std::string two = Cp1251ToCp866("Сметана деревенская 20%");
    // The name has 23 characters, so it runs into the second line and the rest up to 34 is spaces.
    // A one-line name leaves zero bytes there instead.
    two.resize(34, ' ');
    EXPECT_EQ(reg->ReplyTo('2', 0).substr(1, 34), two);
}

// The answer's price is 7 bytes: a wider one is not wrapped, the goods are not found.
TEST_P(LotaOnline, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Lota", "price");
    AddFixedFieldGoods(*db, f);
    StartOnline();
    // The lambda runs once for each code it is given and sends every one as a '0' request, so this
    // counter picks the reply that belongs to the current code.
    size_t asked = 0;
    // The expected bytes, read as big-endian hundredths, are 72057594037927900, a price of
    // 720575940379279.00. That is 36 hundredths below 2^56, the first value that 7 bytes cannot
    // hold.
    CheckFixedField(
        f,
        [&](const std::string& code) {
            reg->Queue(LotaSim::GoodsRequest('0', std::stoull(code), 1));
            const size_t nth = asked++;
            // An ASSERT_ macro cannot be used in a lambda that returns a value, so a missing reply
            // is returned as text that matches neither expected result.
            if (!reg->WaitReply('0', nth)) return std::string("no answer");
            const std::string a = reg->ReplyTo('0', nth);
            return a == "\x03" ? std::string("not found") : sim::Hex(a.substr(36, 7));   // after the two name lines
        },
        "FF FF FF FF FF FF DC", "not found", [&] { return LogText(); });
}

TEST_P(LotaOnline, NamesOfSeventeenCharactersTakeOneLineAndLongerOnesTwo) {
    StartOnline();
    const std::string seventeen = "Сыр голландский 1";   // 17 characters
    const std::string eighteen = "Сыр голландский 12";   // 18
    // Also checks that the literals hold one byte per character, which the conversion from CP1251
    // and the widths below depend on.
    ASSERT_EQ(seventeen.size(), 17u);
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '901', '" + seventeen + "', 1, 1, 10, 0, 0, 0, 0)"));
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '902', '" + eighteen + "', 1, 1, 10, 0, 0, 0, 0)"));
    reg->Queue(LotaSim::GoodsRequest('0', 901, 1));
    reg->Queue(LotaSim::GoodsRequest('0', 902, 1));
    ASSERT_TRUE(reg->WaitReply('0', 1));
    EXPECT_EQ(reg->ReplyTo('0', 0).substr(1, 34), Cp1251ToCp866(seventeen) + std::string(17, '\0'));
    std::string two = Cp1251ToCp866(eighteen);
    two.resize(34, ' ');
    EXPECT_EQ(reg->ReplyTo('0', 1).substr(1, 34), two);
}

// Follows one receipt from open rows to closed ones. The first row is marked '+' and later ones
// '*'; the total clears the marks, fills in the ticket data and adds a payment row. The amounts
// agree: 25 - 1 + 30 - 12.5 = 41.5.
TEST_P(LotaOnline, ReceiptWithDiscountAndRefundLineIsStoredAsItHappens) {
    StartOnline();
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '+' AND plu = '1234' AND q = 2 AND summa = 25"), 1);
    // A discount on line 0: what the line comes to after it, less the line's goods.
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(36, 2, 2, 12.5, 24, 0, 1234, 0)));  // said twice: stored once
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 1, 1, 30, 0, 30, 5678, 1)));
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(31, 2, 1, 12.5, 0, 12.5, 1234, 2)));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '+'"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '*'"), 3);
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(15, 1, 41.5, 2)));
    // Four rows were open (sale, discount, second sale, refund), and the payment row makes five.
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '15' AND operator = 2"
                                   " AND factoryNumber = '12345678'"),
              5);
    // The record gave 24 as the line's sum after the discount and the goods came to 25, so the
    // stored discount is 24 - 25 = -1.
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 2 AND summa = -1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '1234' AND q = -1 AND summa = -12.5"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND paymentType = 0 AND summa = 41.5"), 1);
    EXPECT_EQ(db->Scalar("SELECT hDate FROM history WHERE operationType = 4").substr(0, 16), "2025-03-12 14:30");
    // Stock moves with the lines: 10 - 2 sold + 1 returned = 9. The repeated discount record and
    // the total leave it alone.
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 9);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '5678'"), 19);
    // No event is expected because the total equals the sum of the rows.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    // Every record was acknowledged by a one-byte frame.
    for (auto [code, nth] : {std::pair{30, 0}, {36, 0}, {36, 1}, {30, 1}, {31, 0}, {1, 0}})
        EXPECT_EQ(reg->ReplyTo(uint8_t(code), size_t(nth)), kAck) << code << " " << nth;
}

TEST_P(LotaOnline, ReceiptTotalsThatDisagreeCancelAndCash) {
    StartOnline();
    // A receipt of a returned line only, paid back 12 where its rows say 12.50.
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(31, 2, 1, 12.5, 0, 12.5, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(16, 2, 12)));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '16'"
                        " AND factoryNumber = '12345678'"),
              1);
    // The returned line and its payment. The payment is stored as -12, as the total stated it, and
    // not corrected to the 12.50 of the rows.
    EXPECT_EQ(db->Count(kHistory + " AND documentType = 1 AND sFlag IS NULL"), 2);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND summa = -12"), 1);
    // A storno writes event 1 at once; a cancelled line makes the next total write event 2.
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 1, 12.5, 0, 12.5, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(32, 2, 1, 12.5, 0, 12.5, 1234, 0)));
    // Checked before the total is sent, which shows that this event does not wait for the receipt
    // to close.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1"), 1);
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(33, 2, 1, 12.5, 0, 12.5, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(17, 1, 0)));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 2"), 1);
    // A cash operation (kind 5) is a service document of its own.
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(18, 5, 100)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND documentType = 2 AND summa = 100"
                                   " AND ticketNumber = '18'"),
              1);
}

TEST_P(LotaOnline, ClientRequests) {
    StartOnline();
    EnableCredit();
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                         " VALUES ('4242', 'Иванов', 5, 100, 0, '')"));
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                         " VALUES ('4343', 'Петров-Водкин Кузьма Сергеевич', 0, 0, 0, '')"));
    reg->Queue(LotaSim::ClientRequest(4, 4242, 0));
    reg->Queue(LotaSim::ClientRequest(4, 4343, 0));
    reg->Queue(LotaSim::ClientRequest(4, 1, 0));
    reg->Queue(LotaSim::ClientRequest(2, 4242, 96));   // 96 × 1.05 is past the credit of 100
    reg->Queue(LotaSim::ClientRequest(4, 0, 0));       // no client
    // Asks for 4242 again after the unknown and the empty client, so that this client is the
    // latest one found when the receipt below is sent.
    reg->Queue(LotaSim::ClientRequest(4, 4242, 0));
    ASSERT_TRUE(reg->WaitReply(4, 4));
    // Braces make a string of the listed bytes, where parentheses would mean a count and a fill
    // character. The header is 2 + 7 + 2 = 11 bytes, with the 5 percent discount as 500
    // hundredths; a 17-character name line brings it to 28.
    std::string one = std::string{0, 1} + sim::BigEndian(500, 7) + std::string{2, 1} + Cp1251ToCp866("Иванов");
    one.resize(28, ' ');
    EXPECT_EQ(reg->ReplyTo(4, 0), one);
    // A name of 31 characters takes both lines: 11 + 34 = 45 bytes.
    EXPECT_EQ(reg->ReplyTo(4, 1).size(), 45u);
    EXPECT_EQ(reg->ReplyTo(4, 2), "\x03");
    EXPECT_EQ(reg->ReplyTo(2, 0), "\x04");
    // With no client the answer is the 11-byte header alone, all zeros and without a name.
    EXPECT_EQ(reg->ReplyTo(4, 3), std::string(11, '\0'));
    // The client found last goes with the receipt.
    ASSERT_TRUE(reg->WaitReply(4, 4));
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(20, 1, 25)));
    EXPECT_EQ(db->Count(kHistory + " AND clientCode = '4242' AND sFlag IS NULL"), 2);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '4242'"), 25);
    // The receipt's 25 is added to the accumulated sum and taken from the credit: 100 - 25 = 75.
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '4242'"), 75);
}

// With lockNal set, a line with code 0 is refused with "\x01", while one with the unknown code 999
// is acknowledged but leaves no row. Only the line for 1234 reaches history.
TEST_P(LotaOnline, LockNalRefusesLinesWithoutKnownGoods) {
    StartOnline(1);
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 1, 5, 0, 5, 0, 0)));
    EXPECT_EQ(reg->ReplyTo(30, 0), "\x01");
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 1, 5, 0, 5, 999, 1)));
    EXPECT_EQ(reg->ReplyTo(30, 1), kAck);
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 1, 12.5, 0, 12.5, 1234, 2)));
    EXPECT_EQ(db->Count(kHistory), 1);
    EXPECT_EQ(db->Count(kHistory + " AND plu = '1234'"), 1);
}

TEST_P(LotaOnline, PrintTicketGoesThroughThePollsAndTheTotalClosesTheRows) {
    StartOnline();
    // Set before the command, because the number, date and time in the command's answer come from
    // these values.
    reg->SetReceipt(30, 12, 3, 25, 14, 30, 1);
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25, 2);
    AddTicketRow(2, 1, "5678", kBread, 30, 1, 30, 1);
    EXPECT_EQ(client->Command("PRINT_TICKET:5\t1\t0\t0\t0\t0\t0"), "OK:30\t12.03.2025\t14:30") << Trace();
    ASSERT_EQ(reg->ClosedReceipts().size(), 1u);
    EXPECT_EQ(reg->ClosedReceipts()[0].size(), 2u);
    EXPECT_EQ(reg->ReplyTo(1), kAck);
    // Two goods rows and the payment of 25 + 30 = 55. The count is waited for, since the rows are
    // closed by the total that the register sends in its own poll.
    ASSERT_TRUE(WaitCount(kHistory + " AND sFlag IS NULL AND ticketNumber = '30'", 3));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND summa = 55"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_P(LotaOnline, OwnMessagesWithABadCheckOrInPiecesAndAGoneRegister) {
    StartOnline();
    // Has to be set before the request is queued, as it acts on the next frame. The goods answer
    // is still reply 0, so the damaged frame earned no reply of its own.
    reg->CorruptNextFrame();
    reg->Queue(LotaSim::GoodsRequest('0', 1234, 1));
    ASSERT_TRUE(reg->WaitReply('0', 0));
    EXPECT_EQ(reg->ReplyTo('0', 0), GoodsAnswer(kMilk, 1250, 2));
    reg->SplitNextFrame(3, 20ms);
    reg->Queue(LotaSim::GoodsRequest('0', 5678, 1));
    ASSERT_TRUE(reg->WaitReply('0', 1));
    EXPECT_EQ(reg->ReplyTo('0', 1), GoodsAnswer(kBread, 3000, 1));
    // Silence: a command gives up after three time-outs; the register polls again afterwards and
    // the server fetches its state anew.
    reg->SetSilent(true);
    EXPECT_EQ(client->Command("GET_HISTORY:5"), "ERROR:Оборудование не отвечает.");
    const size_t before = reg->RequestCount();
    reg->SetSilent(false);
    ASSERT_TRUE(reg->WaitForRequest([](const std::string& r) { return r == "z"; }));
    // Two requests more than during the silence: the state and the number are fetched again, as at
    // the start.
    ASSERT_TRUE(WaitFor([&] { return reg->RequestCount() >= before + 2; }, 5s));
    EXPECT_EQ(client->Command("GET_INFO:5"), "OK:12345678\t1\tКСА \"Лота\"");
}

// Runs the tests of LotaOnline on SQLite alone; the derived suite below has its own name and so
// its own list of backends.
INSTANTIATE_TEST_SUITE_P(Sqlite, LotaOnline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class LotaOnlineBackends : public LotaOnline {};
// The refund outweighs the sale, 25 - 30 = -5, so the total is of kind 2 with 5 paid back, and all
// three rows get documentType 1. The returned piece raises the stock from 20 to 21.
TEST_P(LotaOnlineBackends, ReceiptIsStoredAsItHappens) {
    StartOnline();
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(30, 2, 2, 12.5, 0, 25, 1234, 0)));
    ASSERT_TRUE(Sent(LotaSim::SaleRecord(31, 1, 1, 30, 0, 30, 5678, 1)));
    ASSERT_TRUE(Sent(LotaSim::ItogMessage(21, 2, 5)));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '21' AND documentType = 1"), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '5678'"), 21);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(LotaOnlineBackends);

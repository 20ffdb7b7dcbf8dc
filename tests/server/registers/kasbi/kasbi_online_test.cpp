// The Kasbi registers in On-Line mode end to end: the server identifies and polls the register,
// answers its goods and client look-ups from the database and stores every sale line and
// receipt end in history, stock and events as it comes.
#include "tests/server/registers/kasbi/kasbi_fixture.h"

#include "common/format.h"
#include "common/text.h"
#include "server/registers/kasbi/kasbi.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::KasbiSim;

namespace {

// The answer is 4 bytes of price in kopecks, 16 of name, 1 of department and 4 of quantity: 4 + 16
// + 1 + 4 = 25 bytes, the size the broken frames test expects. The name must come in already 16
// bytes long, as nothing here pads or cuts it.
std::string GoodsAnswer(const std::string& name16, uint32_t price, uint8_t department, uint32_t quantity) {
    return Be(price, 4) + name16 + std::string(1, char(department)) + Be(quantity, 4);
}

// A longer name is cut to 16 and a shorter one filled with spaces. Padding before recoding is
// harmless: both code pages keep one byte per character, so the length holds.
std::string Oem16(const std::string& name) {
    std::string s = name;
    s.resize(16, ' ');
    return Cp1251ToCp866(s);
}

}  // namespace

class KasbiOnline : public KasbiTest {
protected:
    using KasbiFrame = sim::KasbiFrame;
    // Waits for two polls, so identification is over and the server is already polling when a test
    // queues its first request. Settings the server reads at its start, such as time-outs or
    // flags, have to be made before this call. The type changes the model only: the row stays 40
    // in commands and queries, also with type 57.
    void StartOnline(int eqType = 40) {
        StartServer(1, eqType);
        // A failed ASSERT inside StartServer returns from that function alone, so the failure has
        // to be looked for here before the register is used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(WaitFor([&] { return reg->Polls() >= 2; }, 10s)) << Trace();
    }
    // An index past the end gives a default frame, so a missing answer shows as a failed
    // comparison and not as a read outside the vector.
    KasbiFrame Reply(size_t i) {
        const auto r = reg->Replies();
        return i < r.size() ? r[i] : KasbiFrame{};
    }
};

TEST_P(KasbiOnline, IdentifiesTheRegisterThenPollsItAndGetInfoGivesItsNumber) {
    StartOnline();
    const auto requests = reg->Requests();
    ASSERT_GE(requests.size(), 2u);
    // Identification is request 27 without data and comes first; 24 is the poll. The count of one
    // below shows that the polls after it do not identify the register again.
    EXPECT_EQ(requests[0].code, 27);
    EXPECT_EQ(requests[0].data, "");
    EXPECT_EQ(requests[1].code, 24);
    EXPECT_EQ(reg->Identifications(), 1);
    EXPECT_EQ(Command("GET_INFO:40"), Format("OK:%s\t1\tКСА \"Касби-04Ф\"", kNumber));
}

TEST_P(KasbiOnline, GoodsLookUpsAnswerFoundNotFoundAndIgnoreAShortRequest) {
    StartOnline();
    // Quantities travel in thousandths: 2000 is two pieces, and the answer repeats it. Codes 8 and
    // 9 are both goods look-ups, and the answer carries the code of its request.
    reg->Queue(8, KasbiSim::GoodsRequest(1234, 2000));
    reg->Queue(9, KasbiSim::GoodsRequest(999, 1000));
    // 16 data bytes: taken without an answer; the next request is answered as usual.
    reg->Queue(8, KasbiSim::GoodsRequest(1234, 2000).substr(0, 16), false);
    reg->Queue(8, KasbiSim::GoodsRequest(5678, 1000));
    ASSERT_TRUE(reg->WaitReplies(3)) << Trace();
    // Leaves time for an unwanted answer to the short request to arrive; without the pause the
    // count of exactly three could pass too early.
    std::this_thread::sleep_for(200ms);
    const auto r = reg->Replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, 8);
    EXPECT_EQ(sim::Hex(r[0].data), sim::Hex(GoodsAnswer(Oem16(kMilk), 1250, 2, 2000)));
    EXPECT_EQ(r[1].code, 9);
    // Not found is one byte, 2, in place of the 25-byte goods answer.
    EXPECT_EQ(r[1].data, "\x02");
    EXPECT_EQ(sim::Hex(r[2].data), sim::Hex(GoodsAnswer(Oem16(kBread), 3000, 1, 1000)));
}

// The answer's price is 32 bits: a wider one is neither wrapped nor sent as 0, the goods are not
// found.
TEST_P(KasbiOnline, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Kasbi", "price");
    AddFixedFieldGoods(*db, f);
    StartOnline();
    // WaitReplies takes the total since the start, not the number of new answers, so the count
    // lives outside the lambda and grows by one with each look-up; the answer to look-up n is then
    // Reply(n - 1).
    size_t asked = 0;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            reg->Queue(8, KasbiSim::GoodsRequest(std::stoull(code), 1000));
            if (!reg->WaitReplies(++asked)) return std::string("no answer");
            const std::string a = Reply(asked - 1).data;
            // The one-byte answer is told apart first; otherwise the first four bytes are the
            // price. The widest price that fits is FF FF FF FF, 4294967295 kopecks.
            return a == "\x02" ? std::string("not found") : sim::Hex(a.substr(0, 4));
        },
        "FF FF FF FF", "not found", [&] { return LogText(); });
}

TEST_P(KasbiOnline, Kasbi02AnswersQuantitiesInTenThousandthsBeyondOneAndNamesWithoutRecoding) {
    StartOnline(57);
    // A quantity of exactly one goes back as asked, 1000. The others come back ten times larger:
    // 1.5 is asked as 1500 and answered as 15000, and 0.25 as 250 and 2500, so quantities below
    // one are scaled too.
    struct Case {
        uint32_t asked;
        uint32_t answered;
    } cases[] = {{1000, 1000}, {1500, 15000}, {250, 2500}};
    for (const Case& c : cases) reg->Queue(8, KasbiSim::GoodsRequest(1234, c.asked));
    ASSERT_TRUE(reg->WaitReplies(3)) << Trace();
    // Padded like Oem16 but left in code page 1251, since this model gets the name as the database
    // holds it.
    std::string name = kMilk;
    name.resize(16, ' ');
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sim::Hex(Reply(i).data), sim::Hex(GoodsAnswer(name, 1250, 2, cases[i].answered))) << i;
    EXPECT_EQ(Command("GET_INFO:40"), Format("OK:%s\t1\tКСА \"Касби-02МФ\"", kNumber));
}

TEST_P(KasbiOnline, ReceiptLinesDiscountAndCloseAreStoredAsTheyCome) {
    StartOnline();
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 2000)));
    // Two of milk at 12.50 with a 10% discount: the register sums 22.50.
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 2000, 1250, 1000, 2, 2250, 1234, 1)));
    // Reply(0) was the goods answer, so the line's own answer is Reply(1): a single zero byte for
    // a line that was taken.
    EXPECT_EQ(Reply(1).data, std::string(1, '\0'));
    // An open receipt's rows carry sFlag '*'. The goods row holds the full 2 x 12.50 = 25 and the
    // discount is a row of its own, 10% of 25 = -2.5. Together they make the register's 22.50, so
    // no rounding row is added and the count is 2.
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '*' AND operationType = 1 AND plu = '1234' AND q = 2 AND summa = 25"
                                   " AND documentType = 1 AND department = 2"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND sFlag = '*' AND operationType = 2 AND summa = -2.5"), 1);
    EXPECT_EQ(db->Count(kHistory), 2);
    // The register says the position again: it replaces the rows and the stock change.
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 2000)));
    // The last argument is the position in the receipt, 1 again. Stock must end at 10 - 2 = 8; if
    // the first change were not undone it would be 6.
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 2000, 1250, 0, 0, 2500, 1234, 1)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 8"), 1);
    // A second line whose total is a kopeck off: the difference is a rounding row.
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(5678, 1000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 1, 1000, 3000, 0, 0, 2999, 5678, 2)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 3 AND summa = -0.01"), 1);
    // 54.99 is what the rows come to: 25 + 30 - 0.01. Closing clears sFlag and gives the ticket
    // number and operator to all four rows: two of goods, the rounding and the payment.
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(0, 77, 5499, 3, 11, 3, 25, 14, 5)));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '77' AND operator = 3"), 4);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND summa = 54.99 AND paymentType = 0"), 1);
    // The open line was stored with documentType 1; closing the receipt as a sale turns it to 0.
    EXPECT_EQ(db->Count(kHistory + " AND documentType <> 0"), 0);
    EXPECT_EQ(db->Count(kHistory + " AND factoryNumber = '0098765432'"), 4);
    // The total agrees with the rows, so no event is written; a differing total gives event 3 in
    // the returns test.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 40"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 19"), 1);
}

// A looked-up code serves one line only. The first line says 4321 but is stored as 1234, the goods
// just asked for; the repeat of position 1 has no look-up before it and still keeps 1234.
TEST_P(KasbiOnline, ALineWithAnotherCodeThanTheLookUpCarriesTheLookedUpCodeOnce) {
    StartOnline();
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 1000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 4321, 1)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '1234' AND documentType = 1"), 1);
    // No look-up between: the code is 0 and the goods of the position are taken from its rows.
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 4321, 1)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND plu = '1234'"), 1);
    // One piece sold once, 10 - 1 = 9, although the line came twice.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 9"), 1);
}

TEST_P(KasbiOnline, ReturnsAnnulmentsCashAndAWrongTotal) {
    StartOnline();
    // A return of one milk, paid back: rows negative, stock back, document type 1.
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 1000)));
    // The first argument is the kind of line: 0 a sale, 2 a return, 10 an annulment. Amounts are
    // sent positive for a return, and the server turns the sign when it stores them.
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(2, 2, 1000, 1250, 0, 0, 1250, 1234, 1)));
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(2, 5, 1250, 1, 1, 4, 25, 9, 0)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 1 AND q = -1 AND summa = -12.5 AND documentType = 1"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND summa = -12.5"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 11"), 1);
    // An annulled receipt: its rows go, the stock comes back, event 2.
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(5678, 2000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 1, 2000, 3000, 0, 0, 6000, 5678, 1)));
    // Stock moves with the line, before the receipt is closed, which is why an annulment has to
    // give it back.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 18"), 1);
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(10, 0, 0, 0, 0, 0, 0, 0, 0)));
    // Only open rows may go: the return closed above has sFlag NULL and is not counted here.
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NOT NULL"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '5678' AND q = 20"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 40 AND eventType = 2"), 1);
    // Cash in and out.
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(4, 6, 10000, 1, 1, 4, 25, 9, 5)));
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(5, 7, 2500, 1, 1, 4, 25, 9, 6)));
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND documentType = 2 AND summa = 100 AND sFlag IS NULL"), 1);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 5 AND summa = -25"), 1);
    // A receipt whose total is not what its lines come to: event 3.
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(5678, 1000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 1, 1000, 3000, 0, 0, 3000, 5678, 1)));
    // The line comes to 30.00 and the register reports 20.00.
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(0, 8, 2000, 1, 1, 4, 25, 9, 7)));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eqId = 40 AND eventType = 3 AND ticketNumber = '8'"), 1);
}

TEST_P(KasbiOnline, ClientLookUpsAnswerDiscountNotFoundAndNoCredit) {
    // Set before the start so that the server runs with credit checking on.
    credit = true;
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES"
                         " ('111', 'Иванов Иван Иванович, ООО Ромашка', -5, 100, 0, '')"));
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES"
                         " ('222', 'Петров', 3, 10, 0, '')"));
    StartOnline();
    // The first number is the receipt's sum in kopecks, the second the client's code: 50.00 fits
    // client 111's credit of 100, and 5.00 fits client 222's 10. Code 162 is a client look-up as
    // well.
    reg->Queue(34, KasbiSim::ClientNumber(5000, 111));
    reg->Queue(162, KasbiSim::ClientNumber(500, 222));
    reg->Queue(34, KasbiSim::ClientNumber(100, 333));
    reg->Queue(34, KasbiSim::ClientNumber(2000, 222));    // 20.00 on a credit of 10
    reg->Queue(35, std::string("\0\0", 2));               // too short to look up
    ASSERT_TRUE(reg->WaitReplies(5)) << Trace();
    // A discount of -5 is answered as the byte 1 and 500, in hundredths of a percent. Client 222's
    // positive 3 is answered as a zero byte and 0.
    std::string first = "\x01" + Be(500, 2);
    const std::string name = "Иванов Иван Иванович, ООО Ромашка";
    // The name goes out in three fields of 26 bytes. This one is 33 characters: 26 in the first, 7
    // and 19 spaces in the second, and the unused third is zeros.
    std::string line1 = Cp1251ToCp866(name.substr(0, 26)), line2 = Cp1251ToCp866(name.substr(26));
    line2.resize(26, ' ');
    first += line1 + line2 + std::string(26, '\0');
    EXPECT_EQ(sim::Hex(Reply(0).data), sim::Hex(first));
    std::string second = std::string(1, '\0') + Be(0, 2) + Cp1251ToCp866("Петров");
    second.append(20, ' ');
    second.append(52, '\0');
    EXPECT_EQ(sim::Hex(Reply(1).data), sim::Hex(second));
    // A refusal is the byte 4 and a text of 16 characters for the register to show.
    EXPECT_EQ(Reply(2).data, "\x04" + Cp1251ToCp866("Клиент не найден"));
    EXPECT_EQ(Reply(3).data, "\x04" + Cp1251ToCp866("   Нет кредита  "));
    EXPECT_EQ(Reply(4).data, "\x01");
    // The receipt of the client found last is his.
    ASSERT_TRUE(Sent(34, KasbiSim::ClientNumber(500, 222)));
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 1000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 1000, 1250, 0, 0, 1250, 1234, 1)));
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(0, 9, 1250, 1, 1, 4, 25, 9, 0)));
    EXPECT_EQ(db->Count(kHistory + " AND clientCode = '222'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM client WHERE code = '222' AND accumSumma = 12.5 AND credit = -2.5"), 1);
}

TEST_P(KasbiOnline, BrokenFramesGetNoAnswerAndTheLinkGoesOn) {
    StartOnline();
    const std::string good = KasbiSim::GoodsRequest(1234, 1000);
    std::string badCheck = KasbiSim::Frame(0x12, 8, good);
    // XOR with a value other than zero changes the byte whatever it was, so the check is certain
    // to be wrong.
    badCheck.back() = char(badCheck.back() ^ 0x21);
    struct Case {
        const char* what;
        std::string raw;
    } cases[] = {
        {"bad check", badCheck},
        {"length above 250", std::string("\x12\xFB\x08", 3) + std::string(10, '\0')},
        {"another start byte", KasbiSim::Frame(0x13, 8, good)},
    };
    for (const Case& c : cases) {
        // The raw bytes go out in place of the frame queued next, which is why that request is
        // queued as one without an answer.
        reg->SendRawNext(c.raw);
        reg->Queue(8, good, false);
        ASSERT_TRUE(WaitFor([&] { return reg->QueueEmpty(); }, 5s)) << c.what;
    }
    // Junk before a start byte is skipped; a frame in pieces is put together.
    reg->SendRawNext("\x55\x01" + KasbiSim::Frame(0x12, 8, good));
    reg->Queue(8, good);
    reg->SplitNextFrame(3, 30ms);
    reg->Queue(8, good);
    ASSERT_TRUE(reg->WaitReplies(2)) << Trace();
    std::this_thread::sleep_for(200ms);
    // Five requests were queued and only the last two were well formed; a third answer would mean
    // that a broken frame was taken.
    EXPECT_EQ(reg->Replies().size(), 2u);
    EXPECT_EQ(Reply(1).data.size(), 25u);
}

TEST_P(KasbiOnline, ASilentRegisterIsIdentifiedAgainAndItsCommandsAreRefused) {
    // Losing the register takes 300 time-outs in a row, so each is cut short to fit the wait
    // below.
    ShortenTimeouts({{kKasbiEventTimeout, 10}});
    StartOnline();
    // Taken before the silence, so that a higher count afterwards proves a new identification.
    const int identified = reg->Identifications();
    reg->SetSilent(true);
    // 300 silences in a row forget the number; identification starts again.
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:40") == "OK:\t0\tКСА \"Касби-04Ф\""; }, 10s, 50ms));
    reg->SetSilent(false);
    ASSERT_TRUE(WaitFor([&] { return reg->Identifications() > identified; }, 10s)) << Trace();
    // The register is back by now: the command is refused for the On-Line mode, not for the
    // silence.
    EXPECT_EQ(Command("SEND_PLU:40"), "ERROR:Касса не в Off-line режиме");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, KasbiOnline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One receipt on every backend.
using KasbiOnlineBackends = KasbiOnline;

// Kind 1 of the receipt end is stored as paymentType 3, where kind 0 gives 0. Three of milk make 3
// x 12.50 = 37.50 and leave 10 - 3 = 7 in stock; the two rows are goods and payment.
TEST_P(KasbiOnlineBackends, AReceiptIsStoredAndClosed) {
    StartOnline();
    ASSERT_TRUE(Sent(8, KasbiSim::GoodsRequest(1234, 3000)));
    ASSERT_TRUE(Sent(30, KasbiSim::SaleLine(0, 2, 3000, 1250, 0, 0, 3750, 1234, 1)));
    ASSERT_TRUE(Sent(33, KasbiSim::ReceiptEnd(1, 12, 3750, 2, 11, 3, 25, 10, 30)));
    EXPECT_EQ(db->Count(kHistory + " AND sFlag IS NULL AND ticketNumber = '12'"), 2);
    EXPECT_EQ(db->Count(kHistory + " AND operationType = 4 AND paymentType = 3 AND summa = 37.5"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu WHERE plu = '1234' AND q = 7"), 1);
}

SQL_BACKENDS(KasbiOnlineBackends);

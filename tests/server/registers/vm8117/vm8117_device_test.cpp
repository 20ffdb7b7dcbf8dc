// The VM 8117/8119 register on the network end to end: goods and clients loaded into its tables,
// its goods, client and price look-ups answered from the database, receipts the server prints,
// the service sub-commands and their refusals.
#include "tests/server/registers/vm8117/vm8117_fixture.h"

#include <unistd.h>

#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The length is passed because a literal with zero bytes in it would otherwise be cut at the first
// one.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// Builds the 13-byte code as the register sends it, last character first and filled with zeros:
// "1234" becomes "4321" and nine zero bytes. The code must not be longer than 13 characters, as
// the loop writes without a check.
std::string CodeField(const std::string& code) {
    std::string f(13, '\0');
    for (size_t i = 0; i < code.size(); ++i) f[i] = code[code.size() - 1 - i];
    return f;
}

// A goods question is 17 bytes: the 13-byte code, then the quantity in thousandths as a
// little-endian 32-bit number, so 2000 asks for 2.
std::string GoodsRequest(const std::string& code, uint32_t q) {
    std::string r = CodeField(code);
    sim::AppendLe(r, q, 4);
    return r;
}

}  // namespace

class Vm8117Device : public Vm8117Test {};

TEST_P(Vm8117Device, InfoGivesTheFactoryNumberTheRegisterReports) {
    StartNetwork();
    WaitIdentity();
    EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    // GET_INFO must ask the register each time: a number remembered from the start would still
    // read 12345678 here.
    reg->Edit([](sim::Vm8117State& s) { s.factory = 87654321; });
    EXPECT_EQ(Command("GET_INFO:7"), "OK:87654321\t1\tКСА \"ВМ 8117\"");
    // When the register does not answer, the command still replies OK, but with an empty number
    // and 0 in place of 1, not with the last number known.
    reg->SetMute(true);
    EXPECT_EQ(Command("GET_INFO:7"), "OK:\t0\tКСА \"ВМ 8117\"");
}

// The link's own question for the number fails (the register silent), and before the link gives
// the register up as one without a number, GET_INFO's question gets the number: GET_INFO answers
// that number, and the device keeps it.
TEST_P(Vm8117Device, InfoAnswersTheNumberItGotWhileTheLinksOwnQuestionGaveUp) {
    StartNetwork();
    WaitIdentity();
    const TempDir points;
    // Each path is a signal between the test and a fault point. A held point creates its file and
    // waits until the test removes it; a marking point only creates the file and goes on.
    const std::string gaveUp = points / "gave-up", said = points / "said", asked = points / "asked";
    // All three points are armed before the register falls silent, so the link's own question
    // cannot slip past the place where it has to be held.
    ArmFaultPoint("vm8117.nameless=hold:" + gaveUp + ";vm8117.identity=hold:" + said + ";vm8117.asked=mark:" + asked);
    // The register falls silent: GET_INFO forgets it, and the link's own question fails.
    reg->SetMute(true);
    EXPECT_EQ(Command("GET_INFO:7"), "OK:\t0\tКСА \"ВМ 8117\"");
    // From here the link stands still between its failed question and giving the register up. Only
    // then may the register speak again, or the link could get the number itself.
    ASSERT_TRUE(WaitFor([&] { return FileExists(gaveUp); }, 10s)) << "the link's question never failed";
    reg->SetMute(false);
    // This GET_INFO stops at its own held point after hearing the number, so it runs on another
    // thread; called directly it would block the test that has to release it.
    auto info = std::async(std::launch::async, [&] { return Command("GET_INFO:7"); });
    ASSERT_TRUE(WaitFor([&] { return FileExists(said); }, 10s)) << "GET_INFO never heard the number";
    // The link's question ends now, after GET_INFO took the number and before it answers.
    ::unlink(gaveUp.c_str());
    // This is an EXPECT so that a failure still reaches the release below. Leaving the test here
    // would make the future's destructor wait for a GET_INFO that is still held.
    EXPECT_TRUE(WaitFor([&] { return FileExists(asked); }, 10s)) << "the link's question never ended";
    // The points are disarmed before GET_INFO is let go, so that neither it nor the last GET_INFO
    // can be held again.
    ArmFaultPoint("");
    ::unlink(said.c_str());
    EXPECT_EQ(info.get(), "OK:12345678\t1\tКСА \"ВМ 8117\"");
    EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8117\"");
}

TEST_P(Vm8117Device, AllGoodsClearTheRegistersTableAndLoadEachRecord) {
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
    StartNetwork();
    WaitIdentity();
    EXPECT_EQ(Command("SEND_PLU:7"), "OK:") << Trace();
    const auto st = reg->State();
    // A full load empties the table once, before the records, not once for each of them.
    EXPECT_EQ(st.goodsCleared, 1);
    ASSERT_EQ(st.goods.size(), 2u);
    const std::string milk = st.goods.at("1234");
    // The code is compared over all 13 bytes, so the zero filling is checked as well as the
    // reversed digits.
    EXPECT_EQ(milk.substr(0, 13), Bytes("4321\0\0\0\0\0\0\0\0\0", 13));
    EXPECT_EQ(sim::FieldText(milk, 13, 36), kMilk);
    // Prices travel in kopecks, so 1250 is 12.50. The discount at 54 is in hundredths of a
    // percent, so 500 is 5.00%.
    EXPECT_EQ(sim::Le(milk, 49, 4), 1250u);
    EXPECT_EQ(uint8_t(milk[53]), 2);
    EXPECT_EQ(sim::Le(milk, 54, 2), 500u);
    EXPECT_EQ(uint8_t(milk[56]), 0);
    const std::string bread = st.goods.at("5678");
    EXPECT_EQ(sim::Le(bread, 49, 4), 3000u);
    EXPECT_EQ(uint8_t(bread[56]), 0x21) << "weighed goods without a discount of their own";

    // Marked goods only: the table is not cleared first.
    AddOfflinePlu(3, "1234");
    EXPECT_EQ(Command("SEND_PLU:7\t1"), "OK:");
    // The count is still 1 from the first load: clearing here would throw out goods that are not
    // marked.
    EXPECT_EQ(reg->State().goodsCleared, 1);
}

TEST_P(Vm8117Device, ClientsClearTheRegistersTableAndLoadEachRecord) {
    AddOfflineClient(1, "777");
    StartNetwork();
    WaitIdentity();
    EXPECT_EQ(Command("SEND_CLIENT:7"), "OK:") << Trace();
    const auto commands = reg->Commands();
    ASSERT_GE(commands.size(), 3u);
    // The position matters as much as the bytes: the clear has to come before the client records,
    // or it would wipe what was just loaded.
    EXPECT_EQ(commands[1], Bytes("\x0A\x04\xC1\x00", 4));
    const auto st = reg->State();
    ASSERT_EQ(st.clients.count("777"), 1u);
    const std::string c = st.clients.at("777");
    EXPECT_EQ(sim::FieldText(c, 13, 36), "Иванов");
    EXPECT_EQ(sim::Le(c, 49, 2), 300u);
    EXPECT_EQ(sim::FieldText(c, 61, 37), "TRACK777");
    EXPECT_EQ(uint8_t(c[102]), 0) << "no credit in a message-mode load";
}

TEST_P(Vm8117Device, GoodsLookUpsAreAnsweredFromTheDatabase) {
    StartNetwork("1");
    WaitIdentity();
    // One question and its expected answer. A null name marks goods that are not found, and then
    // the price, quantity and flags are not compared.
    struct Case {
        uint8_t type;
        std::string code;
        uint32_t q;
        const char* name;       // none: not found
        uint32_t price;
        uint32_t answeredQ;
        uint8_t flags;
    } cases[] = {
        {1, "1234", 2000, kMilk, 1250, 2000, 0x80},
        {17, "5678", 2500, kBread, 3000, 2500, 0xA1},   // a return of weighed goods keeps its quantity
        {1, "1234", 11000, kMilk, 1250, 10000, 0xC0},   // more than the stock: the stock, not sellable
        {1, "999", 1000, nullptr, 0, 0, 0},
    };
    // WaitReplies takes the total number of answers since the start, so n grows with every
    // question; a fixed 1 would accept the previous answer.
    size_t n = 0;
    for (const auto& c : cases) {
        reg->Ask(c.type, GoodsRequest(c.code, c.q));
        ASSERT_TRUE(reg->WaitReplies(++n)) << c.code;
        const std::string a = reg->Replies().back();
        // An answer is two leading bytes and the 64-byte goods record, so a field at 49 of the
        // record, the price, is read at 51 here.
        ASSERT_EQ(a.size(), 66u);
        EXPECT_EQ(uint8_t(a[1]), c.type);
        if (!c.name) {
            // Goods not found still get an answer of full length, with the type repeated and the
            // record all zeros.
            EXPECT_EQ(a.substr(2, 64), std::string(64, '\0')) << c.code;
            continue;
        }
        EXPECT_EQ(a.substr(2, 4), std::string(c.code.rbegin(), c.code.rend())) << c.code;
        EXPECT_EQ(sim::FieldText(a, 15, 36), c.name);
        EXPECT_EQ(sim::Le(a, 51, 4), c.price) << c.code;
        // Found goods have 0x80 set on top of the record's own flags: bread's 0x21 becomes 0xA1.
        // Milk asked for beyond its stock gets 0x40 as well, which makes 0xC0.
        EXPECT_EQ(uint8_t(a[58]), c.flags) << c.code << " q " << c.q;
        // The answered quantity is cut to the stock for a sale: 11000 asked, 10000 answered.
        EXPECT_EQ(sim::Le(a, 59, 4), c.answeredQ) << c.code << " q " << c.q;
    }
    // A request too short for its code and quantity is refused with NAK.
    reg->Ask(1, "12");
    // The request has 2 bytes instead of 17. The refusal is a bare control byte, 0x15, so it is
    // looked for there and not among the replies.
    EXPECT_TRUE(WaitFor([&] { return reg->ControlBytes().find('\x15') != std::string::npos; }, 2s));
}

// The goods record's price is 32 bits and its discount 15 bits of hundredths of a percent (bit 15
// is its sign): a wider one is not wrapped or masked, the goods are not found.
TEST_P(Vm8117Device, AValueWiderThanItsFieldIsAnsweredAsNotFound) {
    StartNetwork("1");
    WaitIdentity();
    size_t n = 0;
    // Asks for one unit and turns the answer into text: the field's bytes in hex, "not found" for
    // an empty record, or the whole answer if its length is wrong. The offset counts from the
    // start of the answer, two more than in the record.
    const auto seen = [&](const std::string& code, size_t at, size_t width) {
        reg->Ask(1, GoodsRequest(code, 1000));
        if (!reg->WaitReplies(++n)) return std::string("no answer");
        const std::string a = reg->Replies().back();
        if (a.size() != 66u) return sim::Hex(a);
        return a.substr(2, 64) == std::string(64, '\0') ? std::string("not found") : sim::Hex(a.substr(at, width));
    };
    const FixedField& price = FixedFieldOf("VM 8117", "price");
    AddFixedFieldGoods(*db, price);
    CheckFixedField(
        price, [&](const std::string& code) { return seen(code, 51, 4); }, "FF FF FF FF", "not found",
        [&] { return LogText(); });
    // Both checks use goods 9001 and 9002, so the price rows must go before the discount rows are
    // added.
    ASSERT_TRUE(db->Exec("DELETE FROM plu WHERE plu IN ('9001', '9002')"));
    const FixedField& discount = FixedFieldOf("VM 8117", "discount");
    AddFixedFieldGoods(*db, discount, true);
    // The widest discount is 0x7FFF, sent low byte first as FF 7F: 32767 hundredths, or 327.67%.
    // One more would set bit 15 and read as a sign.
    CheckFixedField(
        discount, [&](const std::string& code) { return seen(code, 56, 2); }, "FF 7F", "not found",
        [&] { return LogText(); });
}

TEST_P(Vm8117Device, ClientLookUpsByCodeAndTrackAndTheCreditMark) {
    UseCredit(true);
    StartNetwork("0\t1");
    WaitIdentity();
    // The first byte tells how the client is looked up: 1 is followed by the 13-byte reversed
    // code, 3 by the track in 37 bytes.
    std::string byCode = "\x01" + CodeField("777");
    std::string byTrack = "\x03" + sim::Padded("TRACK777", 37);
    std::string unknown = "\x01" + CodeField("12");
    reg->Ask(2, byCode);
    reg->Ask(2, byTrack);
    reg->Ask(2, unknown);
    // The three questions are sent without waiting in between, and the checks rely on the answers
    // coming in the same order.
    ASSERT_TRUE(reg->WaitReplies(3));
    const auto r = reg->Replies();
    for (size_t i = 0; i < 2; ++i) {
        // A client answer is two leading bytes and the 128-byte client record. Both ways of asking
        // must find the same client.
        ASSERT_EQ(r[i].size(), 130u);
        EXPECT_EQ(r[i].substr(2, 3), "777");
        EXPECT_EQ(sim::FieldText(r[i], 15, 36), "Иванов");
        EXPECT_EQ(uint8_t(r[i][53]), 0xC0) << "credit and option 2";
        EXPECT_EQ(sim::Le(r[i], 100, 4), 5000u);
        EXPECT_EQ(uint8_t(r[i][104]), 2);
    }
    EXPECT_EQ(r[2].substr(2), std::string(128, '\0'));
}

TEST_P(Vm8117Device, GoodsSearchByPriceAndDepartment) {
    StartNetwork();
    WaitIdentity();
    // The request is 7 bytes: two zero bytes, the price in kopecks and the department. Milk
    // matches with 12.50 in department 2.
    std::string request;
    sim::AppendLe(request, 0, 2);
    sim::AppendLe(request, 1250, 4);
    request.push_back(2);
    reg->Ask(4, request);
    ASSERT_TRUE(reg->WaitReplies(1));
    const std::string a = reg->Replies()[0];
    ASSERT_EQ(a.size(), 66u);
    EXPECT_EQ(a.substr(2, 4), "4321");
    EXPECT_EQ(sim::Le(a, 51, 4), 1250u);
    EXPECT_EQ(sim::Le(a, 59, 4), 0u) << "no quantity in a search answer";
}

TEST_P(Vm8117Device, PrintedTicketRegistersItsLinesAndPays) {
    StartNetwork();
    WaitIdentity();
    // The second argument is the kind of row: 0 prints a line of text, 1 sells goods and 2 gives a
    // discount, whose sum is negative.
    AddTicketRow(1, 0, "", "Спасибо за покупку", 0, 0, 0, 0);
    AddTicketRow(2, 1, "1234", kMilk, 12.5, 2, 25, 2);
    AddTicketRow(3, 2, "", "Скидка", 0, 0, -2.5, 0);
    // The payments cover the receipt exactly: 25.00 less 2.50 is 22.50, paid as 20.00 and 2.50.
    // The sums of 0 between them must not reach the register as payments.
    EXPECT_EQ(Command("PRINT_TICKET:7\t1\t0\t20.00\t0\t0\t2.50"), "OK:42\t01.03.2024\t08:00:00") << Trace();
    const auto st = reg->State();
    ASSERT_EQ(st.payments.size(), 2u);
    EXPECT_EQ(st.payments[0], std::make_pair(uint8_t(0), 2000u));
    EXPECT_EQ(st.payments[1], std::make_pair(uint8_t(3), 250u));
    ASSERT_GE(st.printed.size(), 2u);
    EXPECT_EQ(st.printed[0], "Спасибо за покупку");
    // The quantity and price of the line are printed as text, because the sale itself is
    // registered as one piece for the whole sum.
    EXPECT_EQ(st.printed[1], "2 X 12.50         ");
    std::string sale, discount;
    // The last command of each kind is kept. If one was never sent, its string stays empty and the
    // size check below stops the test before any offset is read.
    for (const auto& c : reg->Commands()) {
        if (c.substr(0, 2) == "\x04\x05") sale = c;
        if (c.substr(0, 2) == "\x04\x07") discount = c;
    }
    ASSERT_EQ(sale.size(), 70u);
    // Two pieces at 12.50 go as a price of 2500 and a quantity of 1000, that is one piece at
    // 25.00, so the register has nothing to multiply or round.
    EXPECT_EQ(sim::Le(sale, 51, 4), 2500u);
    EXPECT_EQ(sim::Le(sale, 59, 4), 1000u);
    EXPECT_EQ(sim::Le(sale, 66, 4), 2500u);
    ASSERT_EQ(discount.size(), 21u);
    EXPECT_EQ(sim::FieldText(discount, 2, 11), "Скидка");
    // The row's -2.50 is sent as a positive 250; the amount carries no sign.
    EXPECT_EQ(sim::Le(discount, 16, 4), 250u);
    EXPECT_EQ(uint8_t(discount[20]), 0x03);

    // Nothing to pay still closes the receipt with one cash payment of 0.
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:7\t1\t0\t0\t0\t0\t0"), "OK:43\t01.03.2024\t08:00:00");
    EXPECT_EQ(reg->State().payments.back(), std::make_pair(uint8_t(0), 0u));
}

TEST_P(Vm8117Device, ServiceSubCommandsAndTheirRefusals) {
    // With 51 the register reports itself as a VM 8119, as the GET_INFO reply shows.
    StartNetwork("", 51);
    WaitIdentity();
    reg->SetWidths(24, 16);
    EXPECT_EQ(Command("GET_INFO:7"), "OK:12345678\t1\tКСА \"ВМ 8119\"");
    struct Case {
        const char* args;
        const char* reply;
        std::string last;   // the last command on the wire
    } cases[] = {
        {"X_REPORT:1\t0", "OK:", Bytes("\x04\x0D", 2)},
        {"X_REPORT:1\t1", "ERROR:Команда не поддерживается данным устройством", Bytes("\x04\x10", 2)},
        {"Z_REPORT:1\t0", "OK:", Bytes("\x04\x0F", 2)},
        {"REPEAT_TICKET:1", "OK:", Bytes("\x04\x0C", 2)},
        {"CASH_IN:1\t10.50", "OK:", Bytes("\x04\x01\x1A\x04\x00\x00", 6)},
        {"CASH_OUT:1\t3", "OK:", Bytes("\x04\x02\x2C\x01\x00\x00", 6)},
        {"GET_DRAWERSUMMA:1", "OK:150000", Bytes("\x03\x14", 2)},
        {"OPEN_DRAWER:1", "ERROR:Команда не поддерживается данным устройством", Bytes("\x03\x14", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Command(Format("SERVICE:7;%s", c.args)), c.reply) << c.args;
        EXPECT_EQ(reg->Commands().back(), c.last) << c.args << " " << Trace();
    }
    // The register's refusal code 13 must come back as its own message, telling the cashier to
    // close the shift.
    reg->Refuse(4, 0x0D, 13);
    EXPECT_EQ(Command("SERVICE:7;X_REPORT:1\t0"), "ERROR:Необходимо закрыть смену");
}

// A command's number is read strictly and held against the register's 32-bit field of kopecks
// before the register hears of the command: no cut, no wrap, no report for a type that is no number.
TEST_P(Vm8117Device, ServiceNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    StartNetwork();
    WaitIdentity();
    // Text that is not a plain number gives the format error; a proper number outside the allowed
    // range gives the parameter error.
    const std::string format = "ERROR:Неправильный формат команды", wrong = "ERROR:Нневерные параметры в команде";
    // 42949672.96 is 4294967296 kopecks, exactly 2^32, one more than the field holds; wrapped, it
    // would become 0. The numbers of twenty digits do not fit 64 bits either. An empty number
    // after the tab is a format error, not a 0.
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:7;Z_REPORT:1\tx", format},
        {"SERVICE:7;Z_REPORT:1\t0x1", format},
        {"SERVICE:7;Z_REPORT:1\t", format},
        {"SERVICE:7;X_REPORT:1\t 0", format},
        {"SERVICE:7;CASH_IN:1\t1e3", format},
        {"SERVICE:7;CASH_IN:1\tx", format},
        {"SERVICE:7;CASH_IN:1\t", format},
        {"SERVICE:7;CASH_IN:1", format},
        {"SERVICE:7;CASH_OUT:1\tinf", format},
        {"SERVICE:7;CASH_OUT:1\t 5", format},
        {"SERVICE:7;CASH_IN:1\t-0.01", wrong},
        {"SERVICE:7;CASH_IN:1\t42949672.96", wrong},
        {"SERVICE:7;CASH_OUT:1\t12345678901234567890", wrong},
        {"SERVICE:7;Z_REPORT:1\t99999999999999999999", wrong},
        {"PRINT_TICKET:7\t1\t256\t1", wrong},
    };
    // The command counter lets the helper see that a refused line sent nothing, which the reply
    // alone would not show.
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return reg->CommandCount(); });
    EXPECT_EQ(reg->State().zReports, 0);
    // One kopeck below the refused amount is 4294967295, which fills all four bytes, so the limit
    // itself is still accepted.
    EXPECT_EQ(Command("SERVICE:7;CASH_OUT:1\t42949672.95"), "OK:");
    EXPECT_EQ(reg->Commands().back(), Bytes("\x04\x02\xFF\xFF\xFF\xFF", 6)) << "the widest amount the field holds";
    // A leading plus is allowed, although a leading space is refused above.
    EXPECT_EQ(Command("SERVICE:7;CASH_IN:1\t+0.01"), "OK:");
    EXPECT_EQ(reg->Commands().back(), Bytes("\x04\x01\x01\x00\x00\x00", 6));
    // Without the tab there is no type and 0 is taken, while the same command ending in a tab was
    // refused.
    EXPECT_EQ(Command("SERVICE:7;Z_REPORT:1"), "OK:") << "a type left out is 0";
    EXPECT_EQ(reg->State().zReports, 1);
}

// PRINT_TICKET's sums and its ticket rows' sums go into 32-bit fields of kopecks: one that does not
// fit refuses the receipt before it is opened, and its rows stay for the client to mend.
TEST_P(Vm8117Device, AReceiptWhoseSumDoesNotFitItsFieldIsNotOpened) {
    StartNetwork();
    WaitIdentity();
    const std::string wrong = "ERROR:Нневерные параметры в команде";
    // Each row has one value that does not fit: first among the receipt's payments, then in the
    // row's sum, last in its department. Department 258 cut to one byte would be 2, a real
    // department, so the goods would be sold in the wrong one unnoticed.
    const struct {
        const char* sums;
        int operationType;
        double summa;
        int department;
        std::string reply;
    } refused[] = {
        {"42949672.96\t0\t0\t0", 1, 10, 2, wrong},
        {"10\t0\t0\t-0.01", 1, 10, 2, wrong},
        {"0\t12345678901234567890\t0\t0", 1, 10, 2, wrong},
        {"10\t0\t0\t0", 1, 42949672.96, 2, wrong},
        {"10\t0\t0\t0", 1, -0.01, 2, wrong},
        {"10\t0\t0\t0", 2, -42949672.96, 2, wrong},
        {"10\t0\t0\t0", 1, 10, 258, "ERROR:Невозможно выполнить команду. Ошибка в данных."},
    };
    for (const auto& c : refused) {
        // A refused receipt leaves its row in the table, so it is deleted before the next case;
        // otherwise the count of 1 below would not hold.
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
        AddTicketRow(1, c.operationType, "1234", kMilk, 12.5, 1, c.summa, c.department);
        const size_t before = reg->CommandCount();
        EXPECT_EQ(Command(Format("PRINT_TICKET:7\t1\t0\t%s", c.sums)), c.reply) << c.sums << " " << c.summa;
        // An unchanged count means the register never heard of the receipt, so none was left open
        // on it.
        EXPECT_EQ(reg->CommandCount(), before) << c.sums << " " << c.summa << " " << Trace();
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 1) << "the rows stay";
    }
    EXPECT_TRUE(reg->State().payments.empty());

    ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
    // The largest sum that fits, 42949672.95, is used for the price, the row and the payment
    // together, so each of the three fields must carry FFFFFFFF unharmed.
    AddTicketRow(1, 1, "1234", kMilk, 42949672.95, 1, 42949672.95, 2);
    EXPECT_EQ(Command("PRINT_TICKET:7\t1\t0\t42949672.95\t0\t0\t0"), "OK:42\t01.03.2024\t08:00:00") << Trace();
    std::string sale;
    for (const auto& c : reg->Commands())
        if (c.substr(0, 2) == "\x04\x05") sale = c;
    ASSERT_EQ(sale.size(), 70u);
    EXPECT_EQ(sim::Le(sale, 51, 4), 0xFFFFFFFFu);
    EXPECT_EQ(sim::Le(sale, 66, 4), 0xFFFFFFFFu);
    ASSERT_EQ(reg->State().payments.size(), 1u);
    EXPECT_EQ(reg->State().payments[0], std::make_pair(uint8_t(0), 0xFFFFFFFFu));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Vm8117Device, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

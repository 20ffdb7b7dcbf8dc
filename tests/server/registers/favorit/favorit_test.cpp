// The Favorit register end to end: it asks for goods and client cards and reports its receipts
// as they are entered; card payments go to the linked terminal; on command it prints receipts,
// reports and cash documents as a fiscal printer.
#include "tests/server/registers/favorit/favorit_fixture.h"

#include <future>

#include "common/format.h"
#include "common/text.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/sim/harness/wire_fields.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using sim::FavoritRecord;
using sim::FavoritSim;

namespace {

constexpr char kNotSupported[] = "ERROR:Команда не поддерживается данным устройством";

std::string Le32(uint32_t v) {
    std::string s;
    sim::AppendLe(s, v, 4);
    return s;
}

// The goods record the server answers with.
std::string GoodsRecord(const std::string& upperName, uint32_t price, bool sale = true) {
    std::string r{char(0x0F), char(0x82)};
    std::string name = Cp1251ToCp866(upperName);
    name.resize(25, ' ');
    r += name;
    r.push_back(0);
    r += Le32(price);
    r.push_back(char(sale ? 0x11 : 0));
    return r;
}

std::string Short(uint8_t code, const std::string& data = "") { return FavoritRecord(9, code, data); }

}  // namespace

class FavoritOnline : public FavoritTest {};

TEST_P(FavoritOnline, GoodsRequestsAreAnsweredFromTheDatabase) {
    Start();
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers,"
                         " typeMarker) VALUES ('', '4810000000017', 'Sugar', 2.05, 1, 5, 0, 0, 0, 0)"));
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    } cases[] = {
        {"a short code as a number", FavoritSim::GoodsRequest(1234, true), GoodsRecord("МОЛОКО 2,5%", 1250)},
        {"a long code in BCD", FavoritSim::GoodsRequestBcd("4810000000017", true), GoodsRecord("SUGAR", 205)},
        {"an unknown code", FavoritSim::GoodsRequest(999, true), Short(0x83)},
        {"more than the stock holds is not for sale",
         FavoritSim::GoodsRequest(1234, true) + FavoritSim::QuantityRecord(11, true), GoodsRecord("МОЛОКО 2,5%", 1250, false)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        reg->Queue(cases[i].request);
        ASSERT_TRUE(reg->WaitReply(i)) << cases[i].what << LogText();
        EXPECT_EQ(sim::Hex(reg->ReplyTo(i)), sim::Hex(cases[i].reply)) << cases[i].what;
    }
}

// The goods record's price is 32 bits: a wider one is not wrapped, the goods are not found.
TEST_P(FavoritOnline, APriceWiderThanItsFieldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Favorit", "price");
    AddFixedFieldGoods(*db, f);
    Start();
    size_t asked = 0;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            reg->Queue(FavoritSim::GoodsRequest(uint32_t(std::stoul(code)), true));
            const size_t nth = asked++;
            if (!reg->WaitReply(nth)) return std::string("no answer");
            const std::string a = reg->ReplyTo(nth);
            return a == Short(0x83) ? std::string("not found") : sim::Hex(a.substr(28, 4));   // after the name
        },
        "FF FF FF FF", "not found", [&] { return LogText(); });
}

TEST_P(FavoritOnline, GoodsWithADiscountAreEnteredByTheServer) {
    Start();
    // Bread has -10 %: the register gets the quantity first, then the goods with the discount.
    reg->Queue(FavoritSim::GoodsRequest(5678, true) + FavoritSim::QuantityRecord(2, true));
    ASSERT_TRUE(reg->WaitReply(0));
    const std::string first = reg->ReplyTo(0);
    ASSERT_EQ(first.size(), 9u + 9 + 17);
    EXPECT_EQ(first.substr(0, 18), Short(0x83) + Short(0x88, "\x01"));
    EXPECT_EQ(sim::Hex(first.substr(18)),
              sim::Hex(FavoritRecord(17, 0x8B, std::string{char(0xFF), char(0xFF), 0, char(0x80), 8} + Le32(2000))));
    // The register asks for the line's goods and reports the sale; the server closes the entry.
    ASSERT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); }));
    const auto doc = reg->Documents()[0];
    ASSERT_EQ(doc.lines.size(), 1u);
    EXPECT_EQ(doc.lines[0].price, 3000);
    ASSERT_EQ(doc.discounts.size(), 1u);
    EXPECT_EQ(doc.discounts[0], std::make_pair(uint8_t(0x14), int64_t(600)));   // 2 × 30.00 × 10 %
}

TEST_P(FavoritOnline, TheDiscountIsWholeRoublesScaledUnderPenny) {
    Start();
    struct Case {
        const char* price;
        const char* discount;
        double quantity;
        uint8_t kind;     // 0x14 discount, 0x10 markup
        int64_t amount;   // kopecks of whole roubles
    } cases[] = {
        {"83.33", "-10", 1, 0x14, 800},   // 8.333
        {"12.50", "-10", 3, 0x14, 400},   // 3.75
        {"25", "-10", 1, 0x14, 300},      // 2.50: halves away from zero
        {"10.01", "-15", 1, 0x14, 200},   // 1.5015
        {"50", "5", 1, 0x10, 300},        // a markup: 2.50
        {"30", "-10", 2, 0x14, 600},      // 6.00 as it stands
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const uint32_t code = uint32_t(2001 + i);
        ASSERT_TRUE(db->Exec(Format("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq,"
                                    " isMarkers, typeMarker) VALUES ('', '%u', 'Goods', %s, 1, %s, 100, 0, 0, 0, 0)",
                                    code, c.price, c.discount)));
        reg->Queue(FavoritSim::GoodsRequest(code, true) + FavoritSim::QuantityRecord(c.quantity, true));
        ASSERT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == i + 1 && !reg->DocumentOpen(); }))
            << c.price << LogText();
        const auto doc = reg->Documents()[i];
        EXPECT_EQ(doc.discounts, (std::vector<std::pair<uint8_t, int64_t>>{{c.kind, c.amount}}))
            << c.price << " " << c.discount << " x" << c.quantity;
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }));
    }
}

TEST_P(FavoritOnline, ClientCardsAttachToTheReceiptAndCancel) {
    Start();
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                         " VALUES ('999900000001', 'Иванов', -5, 100, 0, '')"));
    const auto nameOnly = [](const std::string& name) {
        std::string text = Cp1251ToCp866(name);
        text.resize(16, ' ');
        return Short(0x83) + Short(0x88, "\x01") + FavoritRecord(33, 0x8A, text) + Short(0x8F, "\x01");
    };
    reg->Queue(FavoritSim::GoodsRequestBcd("999900000002", true));   // unknown, no client yet
    reg->Queue(FavoritSim::GoodsRequestBcd("999900000001", true));
    reg->Queue(FavoritSim::GoodsRequestBcd("999900000002", true));   // unknown with a client attached
    ASSERT_TRUE(reg->WaitReply(2)) << LogText();
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), sim::Hex(Short(0x83)));
    EXPECT_EQ(sim::Hex(reg->ReplyTo(1)), sim::Hex(nameOnly("ИВАНОВ")));
    EXPECT_EQ(sim::Hex(reg->ReplyTo(2)), sim::Hex(nameOnly(" ОТМЕНА КЛИЕНТА ")));
}

TEST_P(FavoritOnline, JournalRecordsBecomeHistoryRows) {
    Start();
    const std::string when = "2503121405";
    // A department sale (code up to 10240) with its own quantity.
    ASSERT_TRUE(Send(FavoritSim::Journal(8, 10240, 1500, 450, true)));
    ASSERT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kEqId), 1));
    EXPECT_EQ(History("department = 0 AND q = 1.5 AND summa = 4.5 AND sFlag = '+'"), 1);
    // A type 8 line with a negative amount: negative quantity, positive sum.
    ASSERT_TRUE(Send(FavoritSim::Journal(8, 3, 1000, -200, true)));
    ASSERT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d", kEqId), 2));
    EXPECT_EQ(History("department = 3 AND q = -1 AND summa = 2 AND sFlag = '+'"), 1);
    EXPECT_EQ(History("sFlag = '*'"), 1);
    // A markup on the receipt is taken as it stands, without the penny division.
    ASSERT_TRUE(Send(FavoritSim::Journal(18, 0, 0, 50, true)));
    ASSERT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 2", kEqId), 1));
    EXPECT_EQ(History("operationType = 2 AND summa = 50"), 1);
    // A line cancel writes its event.
    ASSERT_TRUE(Send(FavoritSim::Journal(9, 3, 1000, 100, true)));
    ASSERT_TRUE(WaitCount("SELECT COUNT(*) FROM events WHERE eventType = 1", 1));
    // The close finds rows and payments apart (no payment at all): an event, the rows closed anyway.
    ASSERT_TRUE(Send(FavoritSim::Close(77, when, true)));
    ASSERT_TRUE(WaitCount("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '77'", 1));
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND sFlag IS NULL"
                                 " AND ticketNumber = '77'", kEqId), 4));
    EXPECT_EQ(History("factoryNumber = 'T123456789'"), 4);
}

TEST_P(FavoritOnline, CardPaymentIsAskedOfTheTerminalAndAnswered) {
    Start(true, 1, Terminal::Lanecom);
    // Kind 3 goes to the terminal: no row of its own, the payment thread writes type 3.
    ASSERT_TRUE(Send(FavoritSim::Journal(8, 10240, 1000, 1250, true)));
    reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
    ASSERT_TRUE(reg->WaitFor([&] {
        for (const std::string& a : reg->PaymentAnswers())
            if (uint8_t(a[1]) == 0x32) return true;
        return false;
    })) << LogText();
    std::string done;
    for (const std::string& a : reg->PaymentAnswers())
        if (uint8_t(a[1]) == 0x32) done = a;
    EXPECT_EQ(sim::Hex(done), sim::Hex(Short(0x32, std::string(1, '\x01') + Le32(1250) + std::string(2, '\0'))));
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 4"
                                 " AND paymentType = 3 AND summa = 12.5", kEqId), 1));
    EXPECT_EQ(History("operationType = 4"), 1);
    EXPECT_EQ(terminal->ApprovedAmounts().size(), 1u);
}

TEST_P(FavoritOnline, TheTerminalsSlipIsPrintedSevenLinesACommand) {
    Start(true, 1, Terminal::TRPos);
    sim::TRPosSim::Reply approved;
    for (int i = 1; i <= 20; ++i) approved.slip += Format("LINE %02d\r\n", i);
    trpos->Script({approved});
    reg->Queue(FavoritSim::Payment(12, 3, 500, true));
    ASSERT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); })) << LogText();
    const auto doc = reg->Documents()[0];
    // 7, 7 and 6 lines, then the dashes with the cut.
    EXPECT_EQ(doc.textCommands, 4);
    ASSERT_EQ(doc.text.size(), 21u);
    EXPECT_EQ(doc.text[0], "LINE 01         ");
    EXPECT_EQ(doc.text[19], "LINE 20         ");
    EXPECT_EQ(doc.text[20], "----------------");
    EXPECT_EQ(doc.cuts, 1);
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND paymentType = 3 AND summa = 5",
                                 kEqId), 1));
}

TEST_P(FavoritOnline, RefusedCardPaymentIsPrintedOnTheRegister) {
    Start(true, 1, Terminal::Lanecom);
    terminal->SetReply(sim::LanecomSim::Reply::Decline, 5, "Отказ");
    reg->Queue(FavoritSim::Payment(12, 3, 500, true));
    ASSERT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); })) << LogText();
    const auto doc = reg->Documents()[0];
    // The terminal's error text, then the dashes with the cut.
    ASSERT_GE(doc.text.size(), 2u);
    EXPECT_NE(doc.text[0].find(Cp1251ToCp866("ОТКАЗ")), std::string::npos) << Texts(0);
    EXPECT_EQ(doc.text.back(), "----------------");
    EXPECT_EQ(doc.cuts, 1);
    bool refused = false;
    for (const std::string& a : reg->PaymentAnswers()) refused = refused || (uint8_t(a[1]) == 0x32 && a[2] == 0);
    EXPECT_TRUE(refused);
    EXPECT_EQ(History("operationType = 4"), 0);
}

// The terminal is held by a control client's sale: the register's card payment does not reach
// it, and the register prints that the terminal is busy.
TEST_P(FavoritOnline, APaymentOnATerminalBusyWithAServiceIsRefusedAsBusy) {
    Start(true, 1, Terminal::TRPos);
    trpos->Gate().Hold();
    auto service = std::async(std::launch::async, [&] { return Command(Format("SERVICE:%d;RavlT:0\t1.00", kTerminalId)); });
    const bool held = trpos->Gate().WaitHeld();
    EXPECT_TRUE(held) << "the service never reached the terminal";
    if (held) {
        reg->Queue(FavoritSim::Payment(12, 3, 500, true));
        EXPECT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); })) << LogText();
    }
    trpos->Gate().Release();
    EXPECT_EQ(service.get(), "OK:1");
    ASSERT_EQ(reg->Documents().size(), 1u);
    EXPECT_NE(reg->Documents()[0].text[0].find(Cp1251ToCp866("БТ ЗАНЯТ")), std::string::npos) << Texts(0);
    bool refused = false;
    for (const std::string& a : reg->PaymentAnswers()) refused = refused || (uint8_t(a[1]) == 0x32 && a[2] == 0);
    EXPECT_TRUE(refused);
    EXPECT_EQ(History("operationType = 4"), 0);
    EXPECT_EQ(trpos->Requests().size(), 1u);
}

// A device that is ending (its row saved again) starts no card payment: the register is told it
// is refused and pays on the device made next.
TEST_P(FavoritOnline, ACardPaymentAskedOfADeviceThatIsEndingIsRefused) {
    Start(true, 1, Terminal::Lanecom);
    const bool ending = BeginEnding(kEqId);
    EXPECT_TRUE(ending) << "the device did not begin to end";
    const auto told = [&](char confirmed) {
        for (const std::string& a : reg->PaymentAnswers())
            if (a.size() > 2 && uint8_t(a[1]) == 0x32 && a[2] == confirmed) return true;
        return false;
    };
    if (ending) {
        reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
        EXPECT_TRUE(reg->WaitFor([&] { return told(0); })) << LogText();
    }
    EXPECT_EQ(FinishEnding(), "OK:");
    EXPECT_TRUE(terminal->Requests().empty());
    EXPECT_EQ(History("operationType = 4"), 0);
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:4").rfind("OK:123456789\t1", 0) == 0; }, 10s, 50ms));
    ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }, 5s));
    reg->Queue(FavoritSim::Payment(12, 3, 1250, true));
    EXPECT_TRUE(reg->WaitFor([&] { return told(1); })) << LogText();
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND paymentType = 3 AND summa = 12.5",
                                 kEqId), 1));
}

TEST_P(FavoritOnline, CancelOfAnUnknownPaymentPrintsNoOperation) {
    Start(true, 1, Terminal::Lanecom);
    reg->Queue(FavoritSim::Cancel(4242, true));
    ASSERT_TRUE(reg->WaitFor([&] { return reg->Documents().size() == 1 && !reg->DocumentOpen(); })) << LogText();
    EXPECT_EQ(Texts(0), Cp1251ToCp866("  НЕТ ОПЕРАЦИИ  |   ДЛЯ ОТМЕНЫ   |----------------|"));
    EXPECT_TRUE(terminal->Requests().empty());
}

TEST_P(FavoritOnline, ErrorRecordsAreLoggedWithTheirTexts) {
    Start();
    ASSERT_TRUE(Send(FavoritSim::Error('C', 8)));
    EXPECT_TRUE(WaitFor([&] {
        return LogText().find("[Фаворит (FAVRT123456789)] Вместо атрибутов запрошенного товара из ЭВМ получен другой"
                              " запрос, который игнорируется") != std::string::npos;
    }));
}

TEST_P(FavoritOnline, PrintTicketPrintsLinesAndPaymentsAndTheJournalStoresThem) {
    Start();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25);
    AddTicketRow(2, 1, "5678", kBread, 30, 1, 30);
    EXPECT_EQ(Command("PRINT_TICKET:4\t1\t0\t60\t0\t0\t0"), "OK:0\t\t") << LogText();
    const auto docs = reg->Documents();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(docs[0].lines.size(), 2u);
    EXPECT_EQ(docs[0].lines[0].kind, 8);
    EXPECT_DOUBLE_EQ(docs[0].lines[0].quantity, 2);
    EXPECT_EQ(docs[0].lines[0].price, 2500);   // the line's sum
    EXPECT_EQ(docs[0].payments, (std::vector<std::pair<uint8_t, int64_t>>{{0, 6000}}));
    // The register's journal: two sales and the payment, closed under its number.
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND sFlag IS NULL"
                                 " AND ticketNumber = '1'", kEqId), 3));
    EXPECT_EQ(History("plu = '1234' AND q = 2 AND summa = 25"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
}

TEST_P(FavoritOnline, PrintTicketPaymentsFollowTheSums) {
    Start();
    struct Case {
        const char* sums;   // cash, cheque, credit, card
        std::vector<std::pair<uint8_t, int64_t>> payments;
    } cases[] = {
        {"0\t0\t0\t25", {{1, 2500}}},
        {"0\t0\t0\t0", {{0, 0}}},
        {"5\t10\t3\t7", {{1, 700}, {3, 300}, {2, 1000}, {0, 500}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25);
        EXPECT_EQ(Command(std::string("PRINT_TICKET:4\t1\t0\t") + cases[i].sums), "OK:0\t\t") << cases[i].sums;
        const auto docs = reg->Documents();
        ASSERT_EQ(docs.size(), i + 1);
        EXPECT_EQ(docs[i].payments, cases[i].payments) << cases[i].sums;
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }));
        ASSERT_TRUE(db->Exec("DELETE FROM ticket"));
    }
}

TEST_P(FavoritOnline, ServiceReportsAndCashDocuments) {
    Start();
    struct Case {
        const char* command;
        const char* reply;
        std::pair<uint8_t, uint8_t> report;   // {0, 0}: none
    } cases[] = {
        {"SERVICE:4;X_REPORT:1\t3", "OK:", {5, 57}},
        {"SERVICE:4;Z_REPORT:1\t0", "OK:", {1, 59}},
        {"SERVICE:4;X_REPORT:1\t4", kNotSupported, {0, 0}},
        {"SERVICE:4;Z_REPORT:1\t-1", kNotSupported, {0, 0}},
        {"SERVICE:4;GET_DATE:", kNotSupported, {0, 0}},
    };
    size_t documents = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Command(c.command), c.reply) << c.command;
        const auto docs = reg->Documents();
        if (c.report.first == 0) {
            EXPECT_EQ(docs.size(), documents) << c.command;
            continue;
        }
        ASSERT_EQ(docs.size(), ++documents) << c.command;
        EXPECT_EQ(docs.back().reports, (std::vector<std::pair<uint8_t, uint8_t>>{c.report})) << c.command;
    }
    EXPECT_EQ(Command("SERVICE:4;CASH_OUT:1\t10.5"), "OK:");
    ASSERT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND operationType = 5", kEqId), 1));
    EXPECT_EQ(History("operationType = 5 AND documentType = 2 AND summa = -10.5"), 1);
    EXPECT_EQ(reg->Documents().back().cash, (std::vector<std::pair<uint8_t, int64_t>>{{7, 1050}}));
}

// Every number a command carries is read strictly and held against its field (48 bits of a payment
// or cash amount, 4 bytes of a line's quantity and sum) before the register enters its fiscal mode.
TEST_P(FavoritOnline, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    Start();
    AddTicketRow(1, 1, "1234", kMilk, 12.5, 2, 25);
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:4;Z_REPORT:1\tx", format},
        {"SERVICE:4;X_REPORT:1\t0x3", format},
        {"SERVICE:4;X_REPORT:1\t", format},
        {"SERVICE:4;X_REPORT:1\t99999999999999999999", data},
        {"SERVICE:4;CASH_IN:1\t1e3", format},
        {"SERVICE:4;CASH_IN:1\tx", format},
        {"SERVICE:4;CASH_IN:1", format},
        {"SERVICE:4;CASH_IN:1\t-5", data},
        {"SERVICE:4;CASH_OUT:1\t2814749767106.56", data},
        {"PRINT_TICKET:4\t1\t0\t-1", data},
        {"PRINT_TICKET:4\t1\t0\t60\t0\t0\t2814749767106.56", data},
        {"PRINT_TICKET:4\t1\t256\t60", data},
    };
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return reg->Documents().size(); });
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 1) << "a refused receipt keeps its rows";
    // A line's sum goes back to the register as a 4-byte price, its quantity as 4 bytes of thousandths.
    for (const char* row : {"summa = 21474836.48", "q = 2147483.648", "summa = -1"}) {
        ASSERT_TRUE(db->Exec(Format("UPDATE ticket SET %s", row)));
        EXPECT_EQ(Command("PRINT_TICKET:4\t1\t0\t60"), data) << row;
        EXPECT_TRUE(reg->Documents().empty()) << row;
        ASSERT_TRUE(db->Exec("UPDATE ticket SET q = 2, summa = 25"));
    }
    // The widest amount the 48 bits hold.
    EXPECT_EQ(Command("SERVICE:4;CASH_IN:1\t2814749767106.55"), "OK:");
    ASSERT_EQ(reg->Documents().size(), 1u);
    EXPECT_EQ(reg->Documents().back().cash, (std::vector<std::pair<uint8_t, int64_t>>{{6, 281474976710655}}));
}

TEST_P(FavoritOnline, AReportWaitsForTheRegistersAnswer) {
    Start();
    using Answer = FavoritSim::ReportAnswer;
    struct Case {
        const char* what;
        Answer answer;
        std::chrono::milliseconds after;
        const char* reply;
    } cases[] = {
        // Many polls pass while it prints; the end of the document goes only after.
        {"printed in a while", Answer::Printed, 1500ms, "OK:"},
        {"refused", Answer::Refused, 300ms, "ERROR:Ошибка печати отчета"},
        {"silent once it took the command", Answer::Silent, 0ms, "ERROR:Ошибка печати отчета"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        reg->AnswerReports(cases[i].answer, cases[i].after);
        EXPECT_EQ(Command("SERVICE:4;Z_REPORT:1\t1"), cases[i].reply) << cases[i].what << LogText();
        const auto docs = reg->Documents();
        ASSERT_EQ(docs.size(), i + 1) << cases[i].what;
        EXPECT_EQ(docs[i].reports, (std::vector<std::pair<uint8_t, uint8_t>>{{2, 59}})) << cases[i].what;
        if (cases[i].answer == Answer::Silent) continue;
        EXPECT_FALSE(reg->DocumentOpen()) << cases[i].what;
        ASSERT_TRUE(WaitFor([&] { return reg->Idle(); }));
    }
    EXPECT_NE(LogText().find("[Фаворит (FAVRT123456789)] Использование команд фискального регистратора в режиме"
                             " кассового аппарата"), std::string::npos);
}

// Penny selects the command codes with bit 7 (and the register counts in kopecks); the version
// only turns client cards on.
class FavoritCodes : public FavoritTest {
protected:
    void Check(bool cards, int penny) {
        Start(cards, penny);
        if (HasFatalFailure()) return;
        const uint8_t bit = penny ? 0x80 : 0;
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2)"
                             " VALUES ('999900000001', 'Петров', 0, 0, 0, '')"));
        // The simulator takes only the codes it was made for: a wrong bit is a violation.
        EXPECT_EQ(Command("SERVICE:4;X_REPORT:1\t0"), "OK:") << LogText();
        EXPECT_EQ(Command("SERVICE:4;CASH_IN:1\t7"), "OK:");
        ASSERT_EQ(reg->Documents().size(), 2u);
        EXPECT_EQ(reg->Documents().back().cash, (std::vector<std::pair<uint8_t, int64_t>>{{6, penny ? 700 : 7}}));
        const size_t first = reg->Queued();
        reg->Queue(FavoritSim::GoodsRequest(1234, penny != 0));
        reg->Queue(FavoritSim::GoodsRequestBcd("999900000001", penny != 0));
        ASSERT_TRUE(reg->WaitReply(first + 1)) << LogText();
        EXPECT_EQ(uint8_t(reg->ReplyTo(first)[1]), 0x02 | bit);
        // With cards the client's name comes; without, the card is goods nobody knows.
        const std::string card = reg->ReplyTo(first + 1);
        if (cards) {
            ASSERT_EQ(card.size(), 9u + 9 + 33 + 9);
            EXPECT_EQ(uint8_t(card[10]), 0x08 | bit);
            EXPECT_EQ(uint8_t(card[19]), 0x0A | bit);
            EXPECT_EQ(card.substr(20, 6), Cp1251ToCp866("ПЕТРОВ"));
        } else {
            EXPECT_EQ(sim::Hex(card), sim::Hex(Short(0x03 | bit)));
        }
    }
};

TEST_P(FavoritCodes, PennyWithVersion) { Check(true, 1); }
TEST_P(FavoritCodes, PennyWithoutVersion) { Check(false, 1); }
TEST_P(FavoritCodes, VersionWithoutPenny) { Check(true, 0); }
TEST_P(FavoritCodes, NeitherPennyNorVersion) { Check(false, 0); }

INSTANTIATE_TEST_SUITE_P(Sqlite, FavoritCodes, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

TEST_P(FavoritOnline, WhatTheRegisterDoesNotDoIsRefused) {
    Start();
    EXPECT_EQ(Command("GET_INFO:4"), "OK:123456789\t1\tКСА \"Фаворит\"");
    for (const char* command : {"SEND_PLU:4", "SEND_CLIENT:4", "GET_HISTORY:4"})
        EXPECT_EQ(Command(command), kNotSupported) << command;
}

// ---- faults of the link ------------------------------------------------------------------------

TEST_P(FavoritOnline, AFrameWithABadCheckIsRejectedAndItsRepetitionTaken) {
    Start();
    reg->CorruptNextFrame();
    reg->Queue(FavoritSim::GoodsRequest(1234, true));
    ASSERT_TRUE(reg->WaitReply(0));
    EXPECT_EQ(reg->NaksReceived(), 1);
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), sim::Hex(GoodsRecord("МОЛОКО 2,5%", 1250)));
}

TEST_P(FavoritOnline, AFrameInPiecesIsJoined) {
    Start();
    reg->SplitNextFrame(3, 15ms);
    reg->Queue(FavoritSim::GoodsRequest(1234, true));
    ASSERT_TRUE(reg->WaitReply(0));
    EXPECT_EQ(sim::Hex(reg->ReplyTo(0)), sim::Hex(GoodsRecord("МОЛОКО 2,5%", 1250)));
}

TEST_P(FavoritOnline, AGrantAfterTheExchangeWasGivenUpIsNotTaken) {
    ShortenTimeouts({{"favorit.event", 100}});
    Start();
    // Three polls (100 ms each here) go unanswered before the grant comes: the command fails. The
    // grant comes well after that, so a loaded machine's late poll cannot catch it in time.
    reg->DelayNextGrant(1500ms);
    EXPECT_EQ(Command("SERVICE:4;X_REPORT:1\t0"), "ERROR:Ошибка перехода в режим ФР");
    ASSERT_TRUE(reg->WaitFor([&] { return !reg->Sending(); }));
    // The late grant started nothing; the next command runs once.
    EXPECT_TRUE(reg->Documents().empty());
    EXPECT_EQ(Command("SERVICE:4;X_REPORT:1\t0"), "OK:") << LogText();
    ASSERT_EQ(reg->Documents().size(), 1u);
    EXPECT_EQ(reg->Documents()[0].reports.size(), 1u);
}

TEST_P(FavoritOnline, ASilentRegisterFailsTheCommandAndIsAskedWhoItIsWhenBack) {
    // Six failed exchanges of three polls each within the test's bound.
    ShortenTimeouts({{"favorit.event", 100}});
    Start();
    reg->SetSilent(true);
    EXPECT_EQ(Command("SERVICE:4;X_REPORT:1\t0"), "ERROR:Ошибка перехода в режим ФР");
    // Six failed exchanges in a row: the server forgets the register and asks again.
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:4") == "OK:\t0\tКСА \"Фаворит\""; }, 10s, 50ms));
    reg->SetSilent(false);
    EXPECT_TRUE(WaitFor([&] { return Command("GET_INFO:4").rfind("OK:123456789\t1", 0) == 0; }, 10s, 50ms));
    EXPECT_EQ(Command("SERVICE:4;X_REPORT:1\t0"), "OK:");
}

TEST_P(FavoritOnline, ARegisterThatHangsUpFailsItsCommandsAndTheServerGoesOn) {
    Start();
    // Its port name points nowhere before it goes: no other test's pty is opened in its place.
    MapSerialPort("COM3", "/nonexistent/favorit");
    reg.reset();
    pty->HangUp();
    const std::string reply = Command("SERVICE:4;X_REPORT:1\t0");
    EXPECT_EQ(reply.rfind("ERROR:", 0), 0u) << reply;
    EXPECT_EQ(Command("GET_INFO:4"), "OK:\t0\tКСА \"Фаворит\"");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, FavoritOnline, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// One scenario on every backend.
class FavoritBackends : public FavoritTest {};
TEST_P(FavoritBackends, AReceiptIsStoredAsItHappens) {
    Start();
    reg->Queue(FavoritSim::GoodsRequest(1234, true) + FavoritSim::QuantityRecord(2, true));
    ASSERT_TRUE(reg->WaitReply(0));
    ASSERT_TRUE(Send(FavoritSim::Journal(8, 10241, 0, 2500, true)));
    ASSERT_TRUE(Send(FavoritSim::Payment(12, 0, 2500, true)));
    ASSERT_TRUE(Send(FavoritSim::Close(21, "2503121405", true)));
    EXPECT_TRUE(WaitCount(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND sFlag IS NULL"
                                 " AND ticketNumber = '21'", kEqId), 2));
    EXPECT_EQ(History("plu = '1234' AND q = 2 AND summa = 25 AND operationType = 1"), 1);
    EXPECT_EQ(History("operationType = 4 AND paymentType = 0 AND summa = 25"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), 8);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
}
SQL_BACKENDS(FavoritBackends);

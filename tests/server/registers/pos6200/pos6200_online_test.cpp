// The Fasy Pos6200 register while a cashier works: its goods and client look-ups, the goods load
// that rides on its answers, the electronic journal stored in history as it comes, and card
// payments through the linked terminal on a thread of the register's own.
#include "tests/server/registers/pos6200/pos6200_fixture.h"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "common/format.h"
#include "server/device/cash_reg.h"
#include "tests/support/control/test_device.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const std::string kAck(1, '\x06');
const std::string kNak(1, '\x15');
const std::string kInsertCard = "0;*4;*1;<ВСТАВЬТЕ КРЕД. КАРТУ;";

bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

size_t Count(const std::vector<std::string>& v, const std::string& s) { return size_t(std::count(v.begin(), v.end(), s)); }

// A text padded to the register's display width (its mark and 20 characters).
std::string Padded(std::string s) {
    s.resize(21, ' ');
    return s;
}
bool HasPadded(const std::vector<std::string>& v, const std::string& s) { return Has(v, Padded(s)); }

}  // namespace

// The scenario that runs on every database backend.
class Pos6200Backends : public Pos6200Test {};

TEST_P(Pos6200Backends, GoodsLoadRidesOnTheNextGreetingAndFillsTheRegistersTable) {
    Start();
    reg->SetGoods("old", {"1", 1, "old", "0"});
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
    AddOfflinePlu(3, "9999", false);
    ASSERT_EQ(Command("SEND_PLU:1"), "OK:");
    // The command ends once the register took the end of the list.
    ASSERT_TRUE(WaitFor([&] { return !reg->Replies("B81").empty() && reg->Replies("B81").back().answer == "*"; }, 5s));
    // The whole list clears the register's table first; names lose the register's separators.
    EXPECT_TRUE(Has(reg->Shown(), "#C"));
    auto goods = reg->Goods();
    ASSERT_EQ(goods.size(), 3u);
    EXPECT_EQ(goods["1234"].price, "1250");
    EXPECT_EQ(goods["1234"].department, 2);
    EXPECT_EQ(goods["1234"].name, "Молоко 2,5%");
    EXPECT_EQ(goods["5678"].name, "Хлеб  ржаной  нарезка");
    EXPECT_EQ(goods["5678"].discount, "-10");
    EXPECT_EQ(goods["9999"].price, "800");

    // Only the marked rows: the table is not cleared, and the marks went with the first load.
    reg->SetGoods("old", {"1", 1, "old", "0"});
    AddOfflinePlu(4, "9999");
    ASSERT_EQ(Command("SEND_PLU:1\t1"), "OK:");
    EXPECT_EQ(reg->Goods().size(), 4u);
}

TEST_P(Pos6200Backends, AReceiptPaidByCardIsStoredAsItsJournalComes) {
    Start();
    ASSERT_EQ(Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(Ask("C01", "0002:01:13:9:0105"), kAck);
    ASSERT_EQ(Ask("C01", "0003:01:2:1234:2:2500:2:0:0"), kAck);
    EXPECT_EQ(Rows("sFlag = '+' AND plu = '1234' AND q = 2 AND summa = 25"), 1);
    EXPECT_DOUBLE_EQ(Stock("1234"), 8);

    // The card payment: the register is told at once, the terminal is asked on the payment
    // thread and its outcome comes to the register as a pending command.
    EXPECT_EQ(Ask("B17", "3:2500"), kInsertCard);
    ASSERT_TRUE(WaitFor([&] { return Has(reg->Shown(), "<СПАСИБО"); }, 10s));
    EXPECT_TRUE(Has(reg->Shown(), "#S104"));
    ASSERT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"25.00"});
    EXPECT_TRUE(WaitRows("operationType = 4 AND paymentType = 3 AND summa = 25", 1, kTerminalId));
    // The register repeats the payment message after the cheque: no second payment.
    EXPECT_EQ(Ask("B17", "3:2500"), "0;");
    EXPECT_EQ(terminal->Requests().size(), 1u);

    ASSERT_EQ(Ask("C01", "0004:01:11:0:3:2500:0:0"), kAck);
    ASSERT_EQ(Ask("C01", "0005:01:12:0:0:41:2500:12345678:1212261530"), kAck);
    ASSERT_EQ(Ask("C01", "0006:01:13:9:"), kAck);
    EXPECT_EQ(Rows("sFlag IS NULL AND ticketNumber = '42' AND documentType = 5"), 2);
    EXPECT_EQ(Rows("operationType = 4 AND paymentType = 3 AND summa = 25"), 1);
    EXPECT_EQ(Rows("operator = 1 AND plu = '1234'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 0);
    EXPECT_EQ(Ask("B18", ""), "0;");
}

// The register begins a receipt (or a return) while rows of its own earlier receipt are still
// open, two milks sold: it will never finish that one, which is voided then, before anything of
// the new one is stored: its rows gone, its stock back, one event 2 under its number, the log line
// once. The new receipt is its own line alone, its total matching.
TEST_P(Pos6200Backends, AReceiptBegunWhileItsRegistersEarlierOneIsOpenSettlesThatOne) {
    Start();
    const std::string left = "Незакрытый чек регистратора 12345678 аннулирован: регистратор начал другой чек.";
    struct Begin {
        const char* name;
        const char* record;   // after the key
        const char* close;    // the new receipt's close, after the key
    };
    const Begin begins[] = {
        {"a receipt", "1", "12:0:0:51:1250:12345678:1212261530"},
        {"a receipt (14)", "14", "12:0:0:52:1250:12345678:1212261530"},
        {"a receipt (15)", "15", "12:0:0:53:1250:12345678:1212261530"},
        {"a return", "28:9:0105", "27:1250:12345678:1212261700"},
    };
    int key = 0;
    const auto say = [&](const std::string& record) { return Ask("C01", Format("%04d:01:", ++key) + record); };
    long voided = 0, closed = 0;
    for (const Begin& b : begins) {
        SCOPED_TRACE(b.name);
        const double stock = Stock("1234");
        ASSERT_EQ(say("1"), kAck);
        ASSERT_EQ(say("2:1234:2:2500:2:0:0"), kAck);
        ASSERT_DOUBLE_EQ(Stock("1234"), stock - 2);
        const size_t lines = Occurrences(LogText(), left);
        ASSERT_EQ(say(b.record), kAck);
        // Said again (its acknowledgement lost): nothing more.
        --key;
        ASSERT_EQ(say(b.record), kAck);
        EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0) << "the left receipt's rows";
        EXPECT_DOUBLE_EQ(Stock("1234"), stock) << "its goods not given back";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 2 AND factoryNumber = '12345678'"),
                  ++voided);
        EXPECT_EQ(Occurrences(LogText(), left), lines + 1);

        ASSERT_EQ(say("2:1234:2:1250:1:0:0"), kAck);
        ASSERT_EQ(say(b.close), kAck);
        EXPECT_EQ(Rows("sFlag IS NULL AND plu = '1234'"), ++closed) << "the new receipt's line";
        EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0) << "the new receipt not closed";
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), 0) << "its total against its rows";
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), voided);
}

// A close (or a cash check, or a return's close) whose number is blanks or zeros gives no number:
// the rows it closes keep the register's, never stamped with the blanks or zeros as given.
TEST_P(Pos6200Backends, ACloseWhoseNumberIsBlanksOrZerosKeepsTheRegistersNumber) {
    Start({.eqType = 15});
    int key = 0;
    const auto say = [&](const std::string& record) { return Ask("C01", Format("%04d:01:", ++key) + record); };
    const struct {
        const char* name;
        const char* open;    // after the key: the document's first record
        const char* sale;
        const char* close;
    } cases[] = {
        {"a receipt, blanks", "1", "2:1234:1:1250:1:0:0", "12:0:0:61:1250:        :1212261530"},
        {"a receipt, zeros", "1", "2:1234:1:1250:1:0:0", "12:0:0:62:1250:0000000000:1212261530"},
        {"a return, zeros", "28:9:0105", "2:1234:1:1250:1:0:0", "27:1250:00000000:1212261700"},
    };
    long closed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(say(c.open), kAck);
        ASSERT_EQ(say(c.sale), kAck);
        ASSERT_EQ(say(c.close), kAck);
        EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0) << "closed";
        EXPECT_EQ(Rows(std::string("sFlag IS NULL AND plu = '1234' AND factoryNumber = '") + kIdentity + "'"), ++closed);
        EXPECT_EQ(Rows("factoryNumber IS NULL OR factoryNumber <> '" + std::string(kIdentity) + "'"), 0);
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Pos6200Backends, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

TEST_P(Pos6200Test, JournalRecordsRepeatsCancelsAndWrongSums) {
    Start();
    ASSERT_EQ(Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    // The register repeats a record it got no answer to: the same key is answered again, once stored.
    EXPECT_EQ(Ask("C01", "0002:01:2:1234:2:1250:1:0:0"), kAck);
    EXPECT_EQ(Rows("plu = '1234'"), 1);
    // Goods the database does not know are stored without goods code and price, no stock moves.
    ASSERT_EQ(Ask("C01", "0003:01:2:4444:2:700:1:0:0"), kAck);
    EXPECT_EQ(Rows("operationType = 1 AND plu IS NULL AND (price IS NULL OR price = 0) AND summa = 7"), 1);
    // A line cancel removes only the line just sold.
    ASSERT_EQ(Ask("C01", "0004:01:2:5678:1:3000:1:0:0"), kAck);
    ASSERT_EQ(Ask("C01", "0005:01:6"), kAck);
    EXPECT_EQ(Rows("plu = '5678'"), 0);
    EXPECT_EQ(Rows("operationType = 1"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 1"), 1);
    // A close whose sum differs from the rows closes them and tells of the difference.
    ASSERT_EQ(Ask("C01", "0006:01:12:0:0:6:1000:12345678:1212261530"), kAck);
    EXPECT_EQ(Rows("sFlag IS NULL AND ticketNumber = '7'"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '7'"), 1);

    // A voided receipt gives its stock back.
    ASSERT_EQ(Ask("C01", "0007:01:1"), kAck);
    ASSERT_EQ(Ask("C01", "0008:01:2:1234:1:300:3:0:0"), kAck);
    EXPECT_DOUBLE_EQ(Stock("1234"), 6);
    ASSERT_EQ(Ask("C01", "0009:01:38"), kAck);
    EXPECT_DOUBLE_EQ(Stock("1234"), 9);
    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 2"), 1);
}

TEST_P(Pos6200Test, JournalDiscountsPaymentsCashAndReturns) {
    Start();
    const char* records[] = {
        "0001:01:1",
        "0002:01:33:777",                          // the receipt's client
        "0003:01:2:1234:2:1000:1:0:0",
        "0004:01:7:-100:0:0",                      // on the line just sold
        "0005:01:10:-50:0:0",                      // on the receipt
        "0006:01:21:20:0:0",
        "0007:01:26:1:500:0:0",
        "0008:01:26:3:0:0:0",                      // a zero payment stores nothing
        "0009:01:12:0:0:9:870:12345678:1212261530",
        "0010:01:19:0:1000:0:0",                   // cash in and out, then their check
        "0011:01:18:0:300:0:0",
        "0012:01:16:700:12345678:1212261600",
        "0013:01:28:9:0105",                       // a return under document 5
        "0014:01:2:1234:2:1250:1:0:0",
        "0015:01:27:1250:12345678:1212261700",
        "0016:01:19:0:200:0:0",                    // a cash check that does not match
        "0017:01:16:500:12345678:1212261800",
    };
    for (const char* r : records) ASSERT_EQ(Ask("C01", r), kAck) << r;
    EXPECT_EQ(Rows("ticketNumber = '10' AND sFlag IS NULL AND clientCode = '777'"), 5);
    EXPECT_EQ(Rows("operationType = 2 AND summa = -1 AND plu = '1234' AND price = 12.5"), 1);
    EXPECT_EQ(Rows("operationType = 2 AND summa = -0.5 AND plu IS NULL"), 1);
    EXPECT_EQ(Rows("operationType = 3 AND summa = 0.2"), 1);
    EXPECT_EQ(Rows("operationType = 4"), 1);
    EXPECT_EQ(Rows("operationType = 4 AND paymentType = 1 AND summa = 5"), 1);
    EXPECT_DOUBLE_EQ(db->Number("SELECT accumSumma FROM client WHERE code = '777'"), 8.7);
    EXPECT_DOUBLE_EQ(db->Number("SELECT credit FROM client WHERE code = '777'"), 150);
    EXPECT_EQ(Rows("operationType = 5 AND ticketNumber = '0' AND sFlag IS NULL"), 3);
    EXPECT_EQ(Rows("operationType = 5 AND summa = -3"), 1);
    EXPECT_EQ(Rows("documentType = 5 AND ticketNumber = '0' AND sFlag IS NULL AND plu = '1234'"), 1);
    EXPECT_EQ(Rows("sFlag IS NOT NULL"), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = '0'"), 1);
}

TEST_P(Pos6200Test, TerminalDayCloseAndFunctionKeysReachTheTerminal) {
    Start();
    EXPECT_EQ(Ask("B45", ""), "0;*1;<ЗАКРЫТИЕ БИЗНЕС-ДНЯ;");
    ASSERT_TRUE(WaitFor([&] { return Has(reg->Shown(), "< "); }, 10s));
    EXPECT_EQ(Ask("B02", "3:"), "0;*4;*1;<ЗАКРЫТИЕ БИЗНЕС-ДНЯ;");
    ASSERT_TRUE(WaitFor([&] { return Count(reg->Shown(), "< ") == 2; }, 10s));
    // The terminal's own menu is not one of Lanecom's operations: its refusal is shown.
    EXPECT_EQ(Ask("B02", "1:abc"), kInsertCard);
    ASSERT_TRUE(WaitFor([&] { return HasPadded(reg->Shown(), ">ОШИБКА."); }, 10s));
    EXPECT_TRUE(HasPadded(reg->Shown(), "<ОПЕРАЦИЯ НЕ ПОДДЕРЖИ"));
    // Cancelling the last payment needs one of today's.
    EXPECT_EQ(Ask("B02", "0:"), "0;*4;<НЕТ ОПЕР. ДЛЯ ОТМЕНЫ;");
    EXPECT_EQ(Ask("B17", "3:700"), kInsertCard);
    ASSERT_TRUE(WaitRows("operationType = 4 AND summa = 7", 1, kTerminalId));
    ASSERT_TRUE(WaitFor([&] { return Has(reg->Shown(), "<СПАСИБО"); }, 10s));
    EXPECT_EQ(Ask("B18", ""), "0;");
    EXPECT_EQ(Ask("B02", "0:"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return Count(reg->Shown(), Padded(">ОШИБКА.")) == 2; }, 10s));
    EXPECT_EQ(Ask("B02", "0:9999"), "0;*4;<НЕТ ОПЕР. ДЛЯ ОТМЕНЫ;");
    EXPECT_EQ(terminal->ApprovedAmounts().size(), 1u);
}

TEST_P(Pos6200Test, ARefusedRecordIsTakenAgainWhenRepeated) {
    Start();
    ASSERT_EQ(Ask("C01", "0001:01:1"), kAck);
    // The history table is gone for a moment: the record is refused and the register repeats it.
    ASSERT_TRUE(db->Exec("ALTER TABLE history RENAME TO history_away"));
    reg->SetRepeats(0);
    EXPECT_EQ(Ask("C01", "0002:01:2:1234:1:1250:1:0:0"), kNak);
    ASSERT_TRUE(db->Exec("ALTER TABLE history_away RENAME TO history"));
    EXPECT_EQ(Ask("C01", "0002:01:2:1234:1:1250:1:0:0"), kAck);
    EXPECT_EQ(Rows("plu = '1234'"), 1);
    EXPECT_DOUBLE_EQ(Stock("1234"), 9);
}

TEST_P(Pos6200Test, LinkedPrintersGetTheLinesOfTheirDepartments) {
    Start({.eqInfo = "41\t2\t42\t0\t0\t0"});
    ASSERT_EQ(Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(Ask("C01", "0002:01:13:9:0307"), kAck);   // operator 3, document 7
    ASSERT_EQ(Ask("C01", "0003:01:2:1234:2:2500:2:0:0"), kAck);
    ASSERT_EQ(Ask("C01", "0004:01:2:5678:1:3000:1:0:0"), kAck);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 41 AND npp = 703 AND plu = '1234'"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 41"), 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 42"), 2);
    // A receipt with the default document (two-digit header) has no ticket rows.
    ASSERT_EQ(Ask("C01", "0005:01:13:9:"), kAck);
    ASSERT_EQ(Ask("C01", "0006:01:13:9:03"), kAck);
    ASSERT_EQ(Ask("C01", "0007:01:2:1234:1:1250:2:0:0"), kAck);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 3);
}

TEST_P(Pos6200Test, TheEndOfADocumentMakesItsLinkedPrintersPrint) {
    // Device 41 stands for a kitchen printer of the shop: it records what it is asked.
    constexpr int kPrinterType = 70;
    TestDeviceType printerType(kPrinterType);
    ResetScripts();
    FamilyRow printer;
    printer.eqId = 41;
    printer.eqType = kPrinterType;
    printer.mode = kModeKitchenPrinter;
    printer.portNumber = "ОТКЛ.";
    AddEquipment(printer);
    Start({.eqInfo = "41\t0"});
    ASSERT_EQ(Ask("C01", "0001:01:1"), kAck);
    ASSERT_EQ(Ask("C01", "0002:01:13:9:0102"), kAck);
    ASSERT_EQ(Ask("C01", "0003:01:2:1234:2:2500:2:0:0"), kAck);
    EXPECT_EQ(ScriptOf(41).CallCount(), 0u);
    ASSERT_EQ(Ask("C01", "0004:01:13:9:"), kAck);
    ASSERT_TRUE(WaitFor([&] { return ScriptOf(41).CallCount() == 1; }, 5s));
    EXPECT_EQ(ScriptOf(41).LastCall(), "PrintTicket(,0,0.00,0.00,0.00,0.00)");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 41 AND npp = 201"), 1);
}

TEST_P(Pos6200Test, GoodsClientAndFunctionKeyAnswers) {
    Start();
    const struct {
        const char* code;
        const char* payload;
        const char* answer;
    } cases[] = {
        {"B01", "1234:1", "1234:1250:2:Молоко 2,5%:0:0:0"},
        {"B01", "5678:1", "5678:3000:1:Хлеб  ржаной  нарезка:-10:0:0"},
        {"B01", "4444:1", "*"},
        {"B01", "1234:11", "1234:0:2:Молоко 2,5%:0:0:0"},      // more than the stock holds
        {"B03", "999", "*"},
        {"B03", "777", "777:Иванов Иван Иванович из дома н:омер сорок:0:0:0:15000:1"},
        {"B01", "9999:1", "9999:800:3:Сыр:5:0:0"},              // the attached client's discount
        {"B01", "1234:1", "1234:1250:2:Молоко 2,5%:0:0:0"},    // goods closed to discounts
        {"B18", "", "0;"},
        {"B01", "9999:1", "9999:800:3:Сыр:0:0:0"},              // the client left with the receipt
        {"B02", "9:12", "0;*2;#S3:48:140:49:50:105;*3;"},
        {"B02", "9:1234", "0;*2;#S3:49:50:51:52:140;*3;"},
        {"B02", "9:", "0;*2;#S3:48:140;*3;"},
        {"B02", "5:", "0;"},
        {"B02", "0:", "0;*4;<НЕТ ОПЕР. ДЛЯ ОТМЕНЫ;"},
        {"B17", "1:2500", "0;"},                                 // not a card payment
        {"B90", "", "XXXX:XX;"},
        {"B55", "", "*"},
    };
    for (const auto& c : cases) EXPECT_EQ(Ask(c.code, c.payload), c.answer) << c.code << " " << c.payload;
    EXPECT_TRUE(terminal->Requests().empty());
}

// The answer writes the price without a sign: a negative one is not sent as a huge price, the
// goods are not found.
TEST_P(Pos6200Test, APriceItsFieldCannotHoldIsAnsweredAsNotFound) {
    const FixedField& f = FixedFieldOf("Fasy Pos6200", "price");
    AddFixedFieldGoods(*db, f);
    Start();
    CheckFixedField(
        f,
        [&](const std::string& code) {
            const std::string a = Ask("B01", code + ":1");
            if (a == "*") return std::string("not found");
            const size_t price = a.find(':') + 1;
            return a.substr(price, a.find(':', price) - price);
        },
        "0", "not found", [&] { return LogText(); });
}

TEST_P(Pos6200Test, EverySixtyFirstGreetingAsksTheRegisterForItsHour) {
    Start();
    const std::string hour = "0;*2;#H;*3;";
    int first = -1;
    for (int i = 0; i < 61 && first < 0; ++i)
        if (Ask("A01", "1:2:3:0:1212261530:0:0:12345678") == hour) first = i;
    ASSERT_GE(first, 0);
    for (int i = 1; i < 61; ++i) ASSERT_EQ(Ask("A01", "1:2:3:0:1212261530:0:0:12345678"), "0;") << i;
    EXPECT_EQ(Ask("A01", "1:2:3:0:1212261530:0:0:12345678"), hour);
}

TEST_P(Pos6200Test, CardAmountsAreRoundedDownToTheStep) {
    Start({.netNumber = 5});
    EXPECT_EQ(Ask("B17", "3:1230"), kInsertCard);
    ASSERT_TRUE(WaitFor([&] { return !terminal->ApprovedAmounts().empty(); }, 10s));
    EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"10.00"});
}

TEST_P(Pos6200Test, TerminalRefusalsAndAMissingTerminalAreShownOnTheRegister) {
    Start();
    terminal->SetReply(sim::LanecomSim::Reply::Decline, 5, "Карта заблокирована");
    EXPECT_EQ(Ask("B17", "3:100"), kInsertCard);
    ASSERT_TRUE(WaitFor([&] { return HasPadded(reg->Shown(), ">ОТКАЗАНО. КОД 5"); }, 10s));
    EXPECT_TRUE(HasPadded(reg->Shown(), "<КАРТА ЗАБЛОКИРОВАНА"));
    EXPECT_EQ(Rows("", kTerminalId), 0);

    // The terminal's row is gone from the table: the register is told so.
    ASSERT_EQ(Command(Format("EQ_UPDATE:%d", kTerminalId)), "OK:");
    ASSERT_TRUE(db->Exec(Format("DELETE FROM equipment WHERE eqId = %d", kTerminalId)));
    ASSERT_EQ(Command(Format("EQ_UPDATE:%d", kTerminalId)), "OK:");
    EXPECT_EQ(Ask("B17", "3:100"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return Has(reg->Shown(), "<ОШИБКА ОПРЕДЕЛЕН. БТ"); }, 10s));
}

// The terminal is held by a control client's sale: the register's card payment does not reach
// it, and the register shows that the terminal is busy.
TEST_P(Pos6200Test, APaymentOnATerminalBusyWithAServiceIsShownAsBusy) {
    Start({.terminalId = kSlipTerminalId});
    slipTerminal->Gate().Hold();
    auto service =
        std::async(std::launch::async, [&] { return Command(Format("SERVICE:%d;RavlT:0\t1.00", kSlipTerminalId)); });
    const bool held = slipTerminal->Gate().WaitHeld();
    EXPECT_TRUE(held) << "the service never reached the terminal";
    if (held) {
        EXPECT_EQ(Ask("B17", "3:100"), kInsertCard);
        EXPECT_TRUE(WaitFor([&] { return HasPadded(reg->Shown(), ">ОШИБКА."); }, 10s));
        EXPECT_TRUE(HasPadded(reg->Shown(), "<БТ ЗАНЯТ"));
    }
    slipTerminal->Gate().Release();
    EXPECT_EQ(service.get(), "OK:1");
    EXPECT_EQ(slipTerminal->Requests().size(), 1u);
    EXPECT_EQ(Rows("summa = 1", kSlipTerminalId), 1);
}

TEST_P(Pos6200Test, ARebuildDuringAPaymentLetsItEndFirstAndThenEndsItsThread) {
    Start();
    terminal->SetReply(sim::LanecomSim::Reply::Silence);
    std::weak_ptr<ICashReg> old = table->Lookup(kRegisterId);
    ASSERT_FALSE(old.expired());
    EXPECT_EQ(Ask("B17", "3:2500"), kInsertCard);
    ASSERT_TRUE(WaitFor([&] { return terminal->Requests().size() == 1; }, 5s));
    // A second card operation while the first runs is refused.
    EXPECT_EQ(Ask("B17", "3:2500"), "0;*4;<ОШИБКА ИНИЦИАЛИЗ. БТ;");

    ASSERT_EQ(Command(Format("EQ_UPDATE:%d", kRegisterId)), "OK:");
    // The payment ended first, on the terminal's time-out; then the old device went, and with it
    // the payment thread it joined. The register is told by whichever device serves it then.
    EXPECT_TRUE(WaitFor([&] { return old.expired(); }, 5s));
    EXPECT_TRUE(WaitFor([&] { return HasPadded(reg->Shown(), ">ОШИБКА."); }, 5s));
    const size_t shown = reg->Shown().size();
    std::this_thread::sleep_for(800ms);   // past the terminal's time-out
    EXPECT_EQ(reg->Shown().size(), shown);
    EXPECT_EQ(Rows("", kTerminalId), 0);

    // The new device serves the register.
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:1") == "OK:12345678\t1\tКСА \"Fasy Pos6200\""; }, 5s));
    terminal->SetReply(sim::LanecomSim::Reply::Approve);
    EXPECT_EQ(Ask("B17", "3:2500"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return terminal->ApprovedAmounts().size() == 1; }, 10s));
}

// A device that is ending (its row saved again) starts no card operation: the register is told
// the terminal is busy and pays on the device made next.
TEST_P(Pos6200Test, ACardPaymentAskedOfADeviceThatIsEndingIsAnsweredBusy) {
    Start();
    const bool ending = BeginEnding(kRegisterId);
    EXPECT_TRUE(ending) << "the device did not begin to end";
    if (ending) {
        EXPECT_EQ(Ask("B17", "3:2500"), "0;*4;<ОШИБКА ИНИЦИАЛИЗ. БТ;");
    }
    EXPECT_EQ(FinishEnding(), "OK:");
    EXPECT_TRUE(terminal->Requests().empty());
    ASSERT_TRUE(WaitFor([&] { return Command("GET_INFO:1") == "OK:12345678\t1\tКСА \"Fasy Pos6200\""; }, 5s));
    EXPECT_EQ(Ask("B17", "3:2500"), kInsertCard);
    EXPECT_TRUE(WaitFor([&] { return Has(reg->Shown(), "<СПАСИБО"); }, 10s));
    EXPECT_EQ(terminal->ApprovedAmounts(), std::vector<std::string>{"25.00"});
}

TEST_P(Pos6200Test, ASilentRegisterFailsCommandsUntilItSpeaksAgain) {
    Start();
    reg->SetSilent(true);
    EXPECT_EQ(Command("GET_INFO:1"), "OK:\t0\tКСА \"Fasy Pos6200\"");
    AddOfflinePlu(1, "1234");
    EXPECT_EQ(Command("SEND_PLU:1"), "ERROR:Ошибка выполнения команды");
    EXPECT_EQ(Command("GET_HISTORY:1"), "ERROR:Ошибка выполнения команды");
    reg->SetSilent(false);
    EXPECT_EQ(Command("GET_INFO:1"), "OK:12345678\t1\tКСА \"Fasy Pos6200\"");
    EXPECT_EQ(Command("SEND_PLU:1"), "OK:");
    EXPECT_EQ(reg->Goods().count("1234"), 1u);
}

TEST_P(Pos6200Test, ABadCheckIsRefusedAndTheRepeatAnsweredAndPiecesAreJoined) {
    Start();
    reg->CorruptNextFrame();
    EXPECT_EQ(Ask("B01", "1234:1"), kNak);
    ASSERT_TRUE(WaitFor([&] { return reg->Replies("B01").size() == 2 && reg->Idle(); }, 5s));
    EXPECT_EQ(reg->Replies("B01")[1].answer, "1234:1250:2:Молоко 2,5%:0:0:0");
    reg->SplitNextFrame(3, 20ms);
    EXPECT_EQ(Ask("B01", "5678:1"), "5678:3000:1:Хлеб  ржаной  нарезка:-10:0:0");
    // Half a frame, then a second without traffic: the half is dropped and the next frame taken
    // at once (a half kept would make it a broken frame).
    reg->SetRepeats(0);
    const std::string frame = sim::Pos6200SimFrame("01", "B01 1234:1");
    pty->Master().Write(frame.substr(0, 6));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Ask("B01", "1234:1"), "1234:1250:2:Молоко 2,5%:0:0:0");
}

TEST_P(Pos6200Test, AGoodsLoadTheRegisterStopsPullingFailsAndEndsItsList) {
    Start();
    AddOfflinePlu(1, "1234");
    AddOfflinePlu(2, "5678");
    AddOfflinePlu(3, "9999");
    reg->StopPullingAfter(1);
    EXPECT_EQ(Command("SEND_PLU:1"), "ERROR:Ошибка выполнения команды");
    EXPECT_EQ(reg->Goods().size(), 1u);
    // Its next pull gets the end of the list, and the marks stay for the next load.
    EXPECT_EQ(Ask("B81", ""), "*");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE flag = 1"), 2);
}

TEST_P(Pos6200Test, HistoryReadsTheGoodsCountersOfTheRegistersDay) {
    Start();
    reg->SetSold("1234", "2,5", "3125");
    reg->SetSold("5678", "1", "3000");
    ASSERT_EQ(Command("GET_HISTORY:1"), "OK:");
    EXPECT_EQ(Rows(""), 2);
    EXPECT_EQ(Rows("plu = '1234' AND q = 2.5 AND summa = 31.25 AND sFlag IS NULL AND ticketNumber = '0'"), 1);
    EXPECT_EQ(Rows("plu = '5678' AND price = 30 AND summa = 30 AND factoryNumber = '12345678'"), 1);
    EXPECT_DOUBLE_EQ(Stock("1234"), 7.5);
    // A second report of the same day replaces the rows of the first.
    ASSERT_EQ(Command("GET_HISTORY:1"), "OK:");
    EXPECT_EQ(Rows(""), 2);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, Pos6200Test, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

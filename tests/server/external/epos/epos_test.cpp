// The Epos terminal inside the server's equipment table, with the stand-in vendor component in
// the plug-in folder, driven by SERVICE "RavlT:" lines and by payments as a register asks.
#include <gtest/gtest.h>

#include "common/format.h"
#include "server/devkit/payment_terminal.h"
#include "tests/server/external/ravlt_cases.h"
#include "tests/support/family/component_fixture.h"

namespace {

// Ids of the three rows SetUp adds: a working component, one that is there but cannot be used, and
// one whose library does not exist.
constexpr int kTerminalId = 58;
constexpr int kEmptyId = 59;
constexpr int kMissingId = 60;

// Every request starts with these lines. The row's number "5" is padded to three digits for
// CashId, while the history keeps it as "5". Requests are compared as whole strings, so tabs, line
// ends and the order of elements all count.
const std::string kHead =
    "<OperationDataRq>\r\n\t<CashId>005</CashId>\r\n\t<Scenary>Simple</Scenary>\r\n\t<Currency>BYN</Currency>\r\n";
const std::string kTail = "</OperationDataRq>\r\n";

std::string Type(const char* type) { return Format("\t<OperationType>%s</OperationType>\r\n", type); }
std::string Detail(const char* detail) { return Format("\t<DetailReport>%s</DetailReport>\r\n", detail); }
// The amount is in minor units with no decimal point: 12.5 is sent as 1250.
std::string Amount(long long units) { return Format("\t<Amount>%lld</Amount>\r\n", units); }

class EposTest : public ComponentTerminalTest {
protected:
    void SetUp() override {
        ComponentTerminalTest::SetUp();
        // The base may have skipped or failed, which ends only its own SetUp; without a fixture
        // there is nothing to add rows to.
        if (IsSkipped() || HasFatalFailure()) return;
        AddEquipment(Row(kTerminalId, "TestPayComponent.dll"));
        AddEquipment(Row(kEmptyId, "TestEmptyComponent.dll"));
        AddEquipment(Row(kMissingId, "NoSuchComponent.dll"));
        StartTerminal(kTerminalId);
    }

    // The 58 passed on is the same for every row and has nothing to do with kTerminalId, which
    // happens to be equal.
    static FamilyRow Row(int eqId, const std::string& eqInfo) { return TerminalRow(eqId, 58, "5", eqInfo); }
    // Counts the rows of all equipment, so a record wrongly left by the empty or the missing
    // component would be seen as well.
    long HistoryRows() { return db->Count("SELECT COUNT(*) FROM history"); }
};

class EposBackends : public EposTest {};

// The text starts empty and comes back holding the component's original code, which is also the
// ticket number in the history. The sale's request itself has no OriginalCode line.
TEST_P(EposBackends, ASaleSendsItsRequestAndIsRecordedWithTheOriginalCode) {
    std::string text, slip;
    int result = -1, copies = 0;
    ASSERT_TRUE(device->Payment(devkit::kPaySale, 12.5, text, 21, &result, &copies, &slip));
    EXPECT_EQ(component->LastCall(), kHead + Type("Sale") + Amount(1250) + kTail);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "778899");
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(slip, "CHEQUE");
    const std::string row = Format(" FROM history WHERE eqId = %d", kTerminalId);
    EXPECT_EQ(db->Count("SELECT COUNT(*)" + row), 1);
    EXPECT_EQ(db->Number("SELECT operationType" + row), 4);
    EXPECT_EQ(db->Number("SELECT paymentType" + row), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa" + row), 12.5);
    EXPECT_EQ(db->Scalar("SELECT ticketNumber" + row), "778899");
    EXPECT_EQ(db->Scalar("SELECT factoryNumber" + row), "5");
}

// There is no sale before these cases, so rows counts up from nothing: the two cancels and the
// refund add one each, while the balance, the reports and the close of day add none. Both kinds of
// cancel send the same Reversal request.
TEST_P(EposTest, EachOperationHasItsRequest) {
    struct Case {
        int operation;
        double amount;
        std::string text;
        std::string lines;
        long rows;
    } cases[] = {
        {devkit::kPayCancel, 2, "12<3", Type("Reversal") + Amount(200) + "\t<OriginalCode>12&lt;3</OriginalCode>\r\n", 1},
        {devkit::kPayCancelByCode, 2, "77", Type("Reversal") + Amount(200) + "\t<OriginalCode>77</OriginalCode>\r\n", 2},
        {devkit::kPayService, 0, "", Type("Balance"), 2},
        {devkit::kPayRefund, 10, "88", Type("Return") + Amount(1000), 3},
        {devkit::kPayDayReport, 0, "", Type("DayReport") + Detail("ChequeTotals"), 3},
        {devkit::kPayFullDayReport, 0, "", Type("DayReport") + Detail("ChequeFull"), 3},
        {devkit::kPayCloseDay, 0, "", Type("CloseDay") + Detail("ChequeFull"), 3},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ASSERT_TRUE(device->Payment(c.operation, c.amount, text, 21, nullptr, nullptr, nullptr)) << c.operation;
        // The whole request is compared, so an extra line fails too. The refund, for one, is given
        // the code 88 but must not send it.
        EXPECT_EQ(component->LastCall(), kHead + c.lines + kTail) << c.operation;
        EXPECT_EQ(HistoryRows(), c.rows) << c.operation;
    }
    // The code 88 that the refund's request leaves out is still kept: it names the history row,
    // with Z before it and the sum negative.
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE ticketNumber = 'Z88'"), -10);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber LIKE 'Z%'"), 3);
    std::string text;
    EXPECT_FALSE(device->Payment(8, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Операция не поддерживается");
    // Operation 8 is turned down before any request is made, so the count stays at the seven
    // cases.
    EXPECT_EQ(component->Calls(), int(std::size(cases)));
}

// A result element that is closed decides, whatever the call returned: 51 refuses although 0 was
// returned. If it is absent or unclosed the returned number decides, so 0 approves and 12 refuses
// with that code. An element that is closed but not a whole number is an error of the answer, with
// result 0.
TEST_P(EposTest, TheAnswerDecides) {
    struct Case {
        const char* name;
        const char* answer;
        int32_t returned;
        bool ok;
        int result;
        const char* error;
    } cases[] = {
        {"no result element", "<R><OriginalCode>5</OriginalCode></R>", 0, true, 0, ""},
        {"unclosed result, zero returned", "<R><ResultCode>7<OriginalCode>5</OriginalCode></R>", 0, true, 0, ""},
        {"unclosed result, code returned", "<R><ResultCode>0</R>", 12, false, 12, ""},
        {"refused", "<R><ResultCode>51</ResultCode><ResultText>Недостаточно средств</ResultText></R>", 0, false, 51,
         "Недостаточно средств"},
        {"refused, unclosed text", "<R><ResultCode>51</ResultCode><ResultText>Нет</R>", 0, false, 51,
         "Ошибка в ответе"},
        {"no answer", nullptr, 0, false, 0, "Ответ пустой"},
        {"unclosed cheque", "<R><ResultCode>0</ResultCode><ChequeText>x</R>", 0, false, 0, "Ошибка в ответе"},
        // Numbers of the answer read whole: in part, "0x1" was a success and "12AB" a refusal 12.
        {"result 0x1", "<R><ResultCode>0x1</ResultCode><OriginalCode>5</OriginalCode></R>", 0, false, 0,
         "Ошибка в ответе"},
        {"result 12AB", "<R><ResultCode>12AB</ResultCode><ResultText>Нет</ResultText></R>", 0, false, 0,
         "Ошибка в ответе"},
        {"copies 2x", "<R><ResultCode>0</ResultCode><ChequeCount>2x</ChequeCount><OriginalCode>5</OriginalCode></R>",
         0, false, 0, "Ошибка в ответе"},
    };
    for (const Case& c : cases) {
        component->PlayPerform(c.answer, c.returned);
        std::string text = "old";
        // The start value of -1 is no case's expected result, so a result left unwritten is
        // noticed even where 0 is expected.
        int result = -1;
        EXPECT_EQ(device->Payment(devkit::kPaySale, 1, text, 21, &result, nullptr, nullptr), c.ok) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // Without an answer the caller's text stays as it was.
        EXPECT_EQ(text, c.ok ? "5" : c.answer ? "" : "old") << c.name;
        if (!c.ok) {
            EXPECT_EQ(device->GetErrorText(), c.error) << c.name;
        }
    }
    // The two rows are those of the two approved cases. An answer whose cheque or number of copies
    // cannot be read leaves no record, even with a result code of 0.
    EXPECT_EQ(HistoryRows(), 2);
}

// The request carries the caller's text escaped; the component's answers are XML as well, and
// their texts are taken back as the text they stand for.
TEST_P(EposTest, EscapedAnswerTextsAreReadAsTheirText) {
    // The answer mixes named entities with numeric ones in both notations: decimal 8470 is the
    // sign № and hexadecimal 31 is the digit 1, which gives the end of the expected slip.
    component->PlayPerform("<R><ResultCode>0</ResultCode><OriginalCode>A&amp;B&lt;1&gt;</OriginalCode>"
                           "<ChequeCount>1</ChequeCount><ChequeText>&quot;Итог&quot; &lt;12&gt; &#8470;&#x31;</ChequeText></R>",
                           0);
    // The same text goes in and is expected back, so the request is searched for the escaped form
    // to show that it was escaped on the way out.
    std::string text = "A&B<1>", slip;
    int copies = 0;
    ASSERT_TRUE(device->Payment(devkit::kPayCancel, 1, text, 21, nullptr, &copies, &slip));
    EXPECT_NE(component->LastCall().find("<OriginalCode>A&amp;B&lt;1&gt;</OriginalCode>"), std::string::npos);
    EXPECT_EQ(text, "A&B<1>");
    EXPECT_EQ(slip, "\"Итог\" <12> №1");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = 'A&B<1>'"), 1);

    // The code is kept to its width as text, not as its escaped form.
    text.clear();
    // The answer set above stays in force until the next PlayPerform, so this sale gets the same
    // code and makes the second row with it.
    ASSERT_TRUE(device->Payment(devkit::kPaySale, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(text, "A&B<1>");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber = 'A&B<1>'"), 2);
    // Each '<' takes four characters when escaped. Cut to 19 before unescaping, the code would be
    // four signs and a broken entity; cut afterwards it is 19 signs. With no result element, the
    // returned 0 approves the sale.
    component->PlayPerform("<R><OriginalCode>&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;"
                           "</OriginalCode></R>",
                           0);
    ASSERT_TRUE(device->Payment(devkit::kPaySale, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(text, std::string(19, '<'));

    // A refusal's text, and what only looks like an entity stays as it came.
    component->PlayPerform("<R><ResultCode>5</ResultCode><ResultText>Лимит &gt; 100 &amp; R&D &nbsp;</ResultText></R>", 0);
    EXPECT_FALSE(device->Payment(devkit::kPaySale, 1, text, 21, nullptr, nullptr, nullptr));
    // A lone ampersand, as in R&D, starts no entity, and &nbsp; is not among the five names XML
    // predefines, so both are kept as they are and cause no error.
    EXPECT_EQ(device->GetErrorText(), "Лимит > 100 & R&D &nbsp;");
}

TEST_P(EposTest, ServiceNumbersAreReadStrictlyAndFitTheirFields) {
    // The amount line is signed 64 bits; the money kit carries at most 18 digits of minor units
    // exactly, and what it cannot carry is refused, never sent as the field's end.
    const std::vector<RavlTCase> cases = RavlTCases({
        {"RavlT:0\t9999999999999990.00", NumberOutcome::Sent, 999999999999999000LL},
        {"RavlT:0\t10000000000000000.00", NumberOutcome::WrongValue},
        {"RavlT:0\t92233720368547758.08", NumberOutcome::WrongValue},
        {"RavlT:0\t99999999999999999999", NumberOutcome::WrongValue},
        {"RavlT:1\t99999999999999999999\t5", NumberOutcome::WrongValue},
    });
    // The check runs for lines that are sent and compares the full request, so the largest
    // accepted amount must arrive with all its 18 digits.
    CheckRavlTCases(
        cases, "ERROR:Ошибка в параметрах вызова", [&](const std::string& args) { return Service(args); },
        [&] { return component->Calls(); },
        [&](const RavlTCase& c) {
            EXPECT_EQ(component->LastCall(), kHead + Type("Sale") + Amount(c.units) + kTail) << c.args;
        });
    // A close of day sends no amount: an amount it would not use is no reason to refuse it.
    EXPECT_EQ(Service("RavlT:2\t99999999999999999999"), "OK:778899");
    EXPECT_EQ(Service("RavlT:2\tx"), kBadFormatReply);
}

TEST_P(EposTest, ComponentsThatCannotBeUsedLeaveNoTrace) {
    EXPECT_EQ(Service("RavlT:0\t1", kEmptyId), "ERROR:Ошибка загрузки DLL");
    EXPECT_EQ(Service("RavlT:0\t1", kMissingId), "ERROR:Ошибка загрузки DLL");
    EXPECT_EQ(Service("RavlT:4"), "ERROR:Операция не поддерживается");
    // The two load failures and the unsupported line must come before this check. The close of day
    // below is the first call to reach the component, and it shows that the failed rows did not
    // disturb the working one.
    EXPECT_EQ(component->Calls(), 0);
    EXPECT_EQ(HistoryRows(), 0);
    // The service line's close of day.
    EXPECT_EQ(Service("RavlT:2"), "OK:778899");
    EXPECT_EQ(component->LastCall(), kHead + Type("CloseDay") + Detail("ChequeFull") + kTail);
}

}  // namespace

SQL_BACKENDS(EposBackends);
// The tests of the base class run on SQLite alone, and the lambda puts the backend's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(Sqlite, EposTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

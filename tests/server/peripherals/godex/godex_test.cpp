// The Godex printer through PRINT_LABEL and GET_INFO: each label is the row's template with the
// label's values in place, one raw job on the print queue, read back byte for byte.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/text.h"
#include "server/peripherals/godex/godex.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/long_labels.h"
#include "tests/support/print/print_server.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 68;
const char* const kNotAnswering = "ERROR:Оборудование не отвечает";

class GodexTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!PrivatePrintServer::Available()) GTEST_SKIP() << "cupsd (cups-daemon) is not installed";
        ShortenTimeouts({{"print.connect", 1000}, {"print.io", 3000}});
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
        ASSERT_TRUE(queues.Start()) << queues.Log();
    }
    void TearDown() override {
        FamilyTest::TearDown();
        queues.Stop();
    }
    void AddPrinter(int eqId, const std::string& eqInfo, const std::string& tpl) {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = 68;
        row.mode = 3;
        row.interface = 0;  // the queue is always eqInfo's fourth field
        row.eqInfo = eqInfo;
        AddEquipment(row);
        if (tpl.empty()) return;
        ISqlDbLib& sql = db->Db();
        sql.ClearSql();
        sql.AppendSql(Format("UPDATE equipment SET eqData = ? WHERE eqId = %d", eqId));
        sql.BindBinary(tpl.data(), tpl.size());
        ASSERT_TRUE(sql.Execute());
        sql.CloseCursor();
    }
    void AddLabel(int eqId, int npp, const std::string& plu, const std::string& info, double price, int q) {
        const char* date = "2024-01-05 00:00:00";
        ISqlDbLib& sql = db->Db();
        sql.ClearSql();
        sql.AppendSql(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES (%d, %d, ?, ?, ?, ?, ",
                             eqId, npp) +
                      (GetParam() == SqlBackend::PostgreSql ? Format("TIMESTAMP '%s')", date) : Format("'%s')", date)));
        sql.BindText(plu);
        sql.BindText(info);
        sql.BindDouble(price);
        sql.BindInt(q);
        ASSERT_TRUE(sql.Execute());
        sql.CloseCursor();
    }
    long Labels(int eqId) { return db->Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d", eqId)); }

    PrivatePrintServer queues;
};

class GodexBackends : public GodexTest {};

TEST_P(GodexBackends, EachLabelIsTheTemplateWithItsValuesAsOneJob) {
    // Line breaks typed in the template are dropped; [cr][lf] make the printer's line ends.
    const std::string tpl =
        "^Q30,3\r\n^W50[cr][lf]AB,[pluname1,-12]|[price]|[plu,9][cr][lf]\r\n"
        "AC,[bdate]|[q]|[footer2]|[nothing,3]|[pluname1,0]|Ц[esc][ff]\r\nE[cr][lf]";
    AddPrinter(kEqId, "0\tfoot1\tfoot\"2\tLabelQueue", tpl);
    StartServer();
    AddLabel(kEqId, 1, "1234567", "Сыр \"Гауда\"\r2", 199.9, 3);
    EXPECT_EQ(Command(Format("GET_INFO:%d", kEqId)), "OK:Godex\t1\tПШК \"Godex\"");
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "OK:");
    EXPECT_EQ(Labels(kEqId), 0);
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() == 1; }, 10s, 50ms)) << queues.Log();
    // Values go out in the OEM code page; the template's own letters as they were typed.
    const std::string name = Cp1251ToCp866("Сыр 'Гауда'");
    EXPECT_EQ(jobs[0], "^Q30,3^W50\r\nAB," + name + " |199.90|  1234567\r\nAC,05.01.2024|3|foot'2|   |" +
                           name + "|Ц\x1B\fE\r\n");
}

// A template's price field ([price,7]) and copies field never cut their number: the label is
// refused and stays in the table.
TEST_P(GodexTest, ANumberWiderThanItsTemplateFieldIsRefusedAndTheLabelKept) {
    const FixedField& f = FixedFieldOf("Godex", "price");
    AddPrinter(kEqId, "0\t\t\tLabelQueue", "P,[price,7]|[q,1][cr][lf]");
    StartServer();
    size_t jobs = 0;
    CheckFixedField(
        f,
        [&](const std::string& code) {
            AddLabel(kEqId, 1, code, "Goods", code == kWidestCode ? f.widest : f.tooWide, 9);
            const std::string reply = Command(Format("PRINT_LABEL:%d", kEqId));
            if (reply != "OK:") return reply + (Labels(kEqId) == 1 ? "" : " (the label went)");
            if (!WaitFor([&] { return queues.Jobs().size() == jobs + 1; }, 10s, 50ms)) return std::string("no job");
            return queues.Jobs()[jobs++];
        },
        "P,9999.99|9\r\n", "ERROR:Цена товара 9002 не помещается в поле устройства.", [&] { return LogText(); });
    ASSERT_TRUE(db->Exec(Format("DELETE FROM label WHERE eqId = %d", kEqId)));
    AddLabel(kEqId, 1, "1", "Goods", 1, 10);
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "ERROR:Количество товара 1 не помещается в поле устройства.");
    EXPECT_EQ(Labels(kEqId), 1);
    EXPECT_EQ(queues.Jobs().size(), jobs);
}

// A batch whose second label asks more copies than the template's field holds: no job at all and
// the queue whole; mended, one job per label in order.
TEST_P(GodexTest, ABatchWithAMisfitSendsNoJobAndOnceMendedEachLabelOnce) {
    AddPrinter(kEqId, "0\t\t\tLabelQueue", "P,[pluname1]|[q,1][cr][lf]");
    StartServer();
    AddLabel(kEqId, 1, "1", "L1", 1, 1);
    AddLabel(kEqId, 2, "2", "L2", 1, 10);
    AddLabel(kEqId, 3, "3", "L3", 1, 3);
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "ERROR:Количество товара 2 не помещается в поле устройства.");
    EXPECT_EQ(Labels(kEqId), 3);
    ASSERT_TRUE(db->Exec(Format("UPDATE label SET q = 2 WHERE eqId = %d AND npp = 2", kEqId)));
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "OK:");
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() >= 3; }, 10s, 50ms)) << queues.Log();
    EXPECT_EQ(jobs, (std::vector<std::string>{"P,L1|1\r\n", "P,L2|2\r\n", "P,L3|3\r\n"}));
    EXPECT_EQ(Labels(kEqId), 0);
}

// Shop labels print as the template lays them out: each field with a width holds its value aligned
// in |width| characters and cut to them ("%-30.30s" for -30, "%12.12s" for 12), a field without one
// the whole value (a line is the label's, 60 characters at most); names, info lines, codes of 13
// and 14 digits and bottom lines longer than their fields are never a reason to refuse. One job
// per label, in order, and the queue empties.
TEST_P(GodexBackends, LongTextsAndCodesPrintCutToTheTemplatesFields) {
    AddPrinter(kEqId, "-1\t" + kLongFooter1 + "\t" + kLongFooter2 + "\tLabelQueue",
               "A,[pluname1,-30]|[pluname2]|[info1,45]|[INFO12,-20][cr][lf]\r\n"
               "B,[plu,12]|[plu,-16]|[price,7]|[bdate]|[footer1,-22]|[footer2,10]|[footer2]|[q][cr][lf]");
    StartServer();
    const std::vector<LongLabel> labels = LongLabels();
    std::vector<std::string> expected;
    for (size_t i = 0; i < labels.size(); ++i) {
        const LongLabel& l = labels[i];
        AddLabel(kEqId, int(i + 1), l.plu, l.Text(), l.price, l.q);
        expected.push_back(Cp1251ToCp866(
            Format("A,%-30.30s|%s|%45.45s|%-20.20s\r\n", l.Line(1).c_str(), l.Line(2).c_str(), l.Line(3).c_str(),
                   l.Line(14).c_str()) +
            Format("B,%12.12s|%-16.16s|%7.7s|05.01.2024|%-22.22s|%10.10s|%s|%d\r\n", l.plu.c_str(), l.plu.c_str(),
                   l.price2.c_str(), kLongFooter1.c_str(), kLongFooter2.c_str(), kLongFooter2.c_str(), l.q)));
    }
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "OK:");
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() >= labels.size(); }, 10s, 50ms)) << queues.Log();
    EXPECT_EQ(jobs, expected);
    EXPECT_EQ(Labels(kEqId), 0);
    EXPECT_EQ(LogText().find("не помещается"), std::string::npos) << LogText();
}

TEST_P(GodexTest, ValuesCannotStartCommandsOfTheirOwn) {
    AddPrinter(kEqId, "0\t\t\tLabelQueue", "AB,[pluname1][cr][lf]E[cr][lf]");
    StartServer();
    AddLabel(kEqId, 1, "1", "x\n^E\n^L\x1B", 1, 1);
    EXPECT_EQ(Command(Format("PRINT_LABEL:%d", kEqId)), "OK:");
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() == 1; }, 10s, 50ms));
    EXPECT_EQ(jobs[0], "AB,x ^E ^L \r\nE\r\n");
}

TEST_P(GodexTest, RefusalsKeepTheLabels) {
    struct Case {
        int eqId;
        const char* eqInfo;
        std::string tpl;
        const char* reply;
    };
    const Case cases[] = {
        {70, "0\t\t\tLabelQueue", "", "ERROR:Неверный формат этикетки"},
        {71, "0\t\t\tLabelQueue", "[" + std::string(92, 'a') + "]", "ERROR:Ошибка печати этикетки"},
        {72, "0\t\t\tLabelQueue", "[price,9x]", "ERROR:Ошибка печати этикетки"},
        {73, "0\t\t\tStoppedQueue", "A[price]", kNotAnswering},
        {74, "0\t\t\tNoSuchQueue", "A[price]", kNotAnswering},
        {75, "0\t\t\t../admin", "A[price]", kNotAnswering},
        {76, "0\t\t", "A[price]", kNotAnswering},
    };
    for (const Case& c : cases) AddPrinter(c.eqId, c.eqInfo, c.tpl);
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eqInfo + std::string(" ") + c.tpl);
        AddLabel(c.eqId, 1, "1", "x", 1, 1);
        EXPECT_EQ(Command(Format("PRINT_LABEL:%d", c.eqId)), c.reply);
        EXPECT_EQ(Labels(c.eqId), 1);
    }
    EXPECT_EQ(Command("GET_INFO:73"), "OK:\t0\tПШК \"Godex\"");
    EXPECT_TRUE(queues.Jobs().empty());

    // The print server goes away.
    queues.Stop();
    EXPECT_EQ(Command("PRINT_LABEL:70"), kNotAnswering);
}

TEST(GodexTemplate, WidthsAlignCutOrKeepTheWholeValue) {
    GodexValues values;
    values[kGodexName1] = "Молоко";
    values[kGodexFooter1] = "Магазин";
    values[kGodexPrice] = "12.50";
    std::string out;
    ASSERT_TRUE(RenderGodexTemplate("[pluname1,-8]|[footer1,3]|[price,7]|[price,0]|a,b]", values, out));
    const std::string name = Cp1251ToCp866("Молоко");
    EXPECT_EQ(out, name + "  |" + Cp1251ToCp866("Маг") + "|  12.50|12.50|a,b]");
    // A text is cut to its field; a number never is.
    devkit::LabelFieldCut cut;
    ASSERT_TRUE(RenderGodexTemplate("[pluname1,5]|[footer1,-3]", values, out, &cut));
    EXPECT_EQ(out, Cp1251ToCp866("Молок|Маг"));
    EXPECT_FALSE(RenderGodexTemplate("[price,4]", values, out, &cut));
    EXPECT_EQ(cut.name, "price");
    EXPECT_FALSE(RenderGodexTemplate("[price,99999]", values, out));
}

}  // namespace

SQL_BACKENDS(GodexBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, GodexTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

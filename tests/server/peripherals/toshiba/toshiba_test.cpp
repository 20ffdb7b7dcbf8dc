// The Toshiba printer through PRINT_LABEL: the TPCL lines of each layout, each followed by a zero
// byte, read back from a port file and from a print queue's spool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/text.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/long_labels.h"
#include "tests/support/print/print_server.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char* const kNotAnswering = "ERROR:Оборудование не отвечает";

// The command lines of the printer's input: each ends with LF and a zero byte.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find(std::string("\n\0", 2), at);
        if (end == std::string::npos) {
            lines.push_back("<unterminated>" + bytes.substr(at));
            break;
        }
        lines.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

class ToshibaTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ShortenTimeouts({{"print.connect", 1000}, {"print.io", 3000}});
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
    }
    void AddPrinter(int eqId, int interface, const std::string& eqInfo, const std::string& portNumber = "") {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = 27;
        row.mode = 3;
        row.interface = interface;
        row.portNumber = portNumber;
        row.eqInfo = eqInfo;
        AddEquipment(row);
    }
    void AddLabel(int eqId, int npp, const std::string& info, const char* bDate = "'2024-01-05 00:00:00'",
                  const std::string& plu = "4601", double price = 25.5, int q = 2) {
        std::string date = bDate;
        if (GetParam() == SqlBackend::PostgreSql && date != "NULL") date = "TIMESTAMP " + date;
        ISqlDbLib& sql = db->Db();
        sql.ClearSql();
        sql.AppendSql(Format("INSERT INTO label (eqId, npp, plu, pluInfo, price, q, bDate) VALUES (%d, %d, ?, ?, ?, ?, ",
                             eqId, npp) + date + ")");
        sql.BindText(plu);
        sql.BindText(info);
        sql.BindDouble(price);
        sql.BindInt(q);
        ASSERT_TRUE(sql.Execute());
        sql.CloseCursor();
    }
    long Labels(int eqId) { return db->Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d", eqId)); }
    // The npp of the labels of eqId still queued, among 1 to 9: "34" for the third and fourth.
    std::string Queued(int eqId) {
        std::string npp;
        for (int n = 1; n <= 9; ++n)
            if (db->Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d AND npp = %d", eqId, n)))
                npp += std::to_string(n);
        return npp;
    }
    std::string Print(int eqId) { return Command(Format("PRINT_LABEL:%d", eqId)); }
    // Printer 27 on a port file (layout 30), started, with labels L1..Ln of goods 461..46n queued:
    // the port file's path.
    std::string StartBatch(int count) {
        const std::string port = m_batch / "lp0";
        WriteFile(port, "");
        AddPrinter(27, 6, "30\t\t\t" + port);
        StartServer();
        for (int n = 1; n <= count; ++n) AddLabel(27, n, Format("L%d", n), "NULL", Format("46%d", n));
        return port;
    }
    // PRINT_LABEL of printer 27 on a thread of its own, held after each label printed until the
    // file `held` is gone.
    std::future<std::string> HeldPrint(const std::string& held) {
        ArmFaultPoint("labels.printed=hold:" + held);
        return std::async(std::launch::async, [this] { return Print(27); });
    }
    TempDir m_batch;
};

class ToshibaBackends : public ToshibaTest {};

// Lets a run held at a fault point go, whatever the test's end: declared after the run's future,
// it ends first.
struct HeldRun {
    std::string held;
    ~HeldRun() {
        ArmFaultPoint("");
        ::unlink(held.c_str());
    }
};

// The first info line of each label printed, in the order the printer got them.
std::vector<std::string> Printed(const std::string& bytes) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(bytes))
        if (line.rfind("\x1BPV01;", 0) == 0) names.push_back(line.substr(line.find("B=") + 2));
    return names;
}

// A batch of four whose fourth price its field cannot hold: nothing is printed and all four stay,
// named by the misfit; mended, the four print once each and leave.
TEST_P(ToshibaBackends, ABatchWithAMisfitPrintsNothingAndOnceMendedEachLabelOnce) {
    const std::string port = StartBatch(3);
    AddLabel(27, 4, "L4", "NULL", "464", 1234567.89);
    EXPECT_EQ(Print(27), "ERROR:Цена товара 464 не помещается в поле устройства.");
    EXPECT_EQ(ReadFile(port), "") << "a label went out before every label was checked";
    EXPECT_EQ(Queued(27), "1234");
    // Asked again, the batch is refused again: the three that fit are not printed meanwhile.
    EXPECT_NE(Print(27), "OK:");
    EXPECT_EQ(ReadFile(port), "");

    ASSERT_TRUE(db->Exec("UPDATE label SET price = 12.5 WHERE npp = 4"));
    EXPECT_EQ(Print(27), "OK:");
    EXPECT_EQ(Printed(ReadFile(port)), (std::vector<std::string>{"L1", "L2", "L3", "L4"}));
    EXPECT_EQ(Queued(27), "");
}

// The command lines of one label, written from the layouts' own table: "%-.30s" and "%-.45s" cut a
// text to 30 or 45 characters, "%-.7s" the price; the bar code is the code's first 12 characters,
// zeros on the left. Texts go in the OEM code page, the bar code and the copies line as they are.
std::vector<std::string> LayoutLines(int layout, const LongLabel& l, const std::string& footer1,
                                     const std::string& footer2) {
    const std::string e = "\x1B";
    const auto oem = [](const std::string& s) { return Cp1251ToCp866(s); };
    const int b = layout * 10 - 205;   // 95, 195, 295, 395
    std::vector<std::string> lines = {Format("\x1B" "D0%d20,0560,0%d80,0600", layout / 10, layout / 10 - 1),
                                      e + "AX;+000,+000,+00", e + "AY;+00,0", e + "C",
                                      oem(Format("\x1BPV01;0010,0020,0030,0030,01,0,00,B=%-.30s", l.Line(1).c_str())),
                                      oem(Format("\x1BPV02;0010,0050,0030,0030,01,0,00,B=%-.30s", l.Line(2).c_str()))};
    // Four info lines per 10 mm of height above 30, 25 dots apart from 0090.
    const int y[] = {90, 115, 140, 165, 190, 215, 240, 265, 290, 315, 340, 365};
    for (int i = 0; i < (layout - 30) / 10 * 4; ++i)
        lines.push_back(oem(Format("\x1BPV%02d;0010,%04d,0025,0025,01,0,00,B=%-.45s", i + 3, y[i],
                                   l.Line(size_t(i) + 3).c_str())));
    lines.push_back(Format("\x1BXB01;0040,%04d,5,3,02,0,0085,+0000000000,020,1,00=", b) + l.ean12);
    lines.push_back(oem(Format("\x1BPV15;0310,%04d,0030,0030,01,0,00,B=ЦЕНА:", b)));
    lines.push_back(Format("\x1BPC016;0300,%04d,10,10,J,00,B=%-.7s", b + 75, l.price2.c_str()));
    lines.push_back(oem(Format("\x1BPV17;0310,%04d,0020,0020,01,0,00,B=Годен до:", b + 100)));
    lines.push_back(Format("\x1BPC018;0420,%04d,05,08,O,00,B=05.01.2024", b + 115));
    lines.push_back(oem(Format("\x1BPV19;0010,%04d,0030,0030,01,0,00,B=%-.30s", b + 130, footer1.c_str())));
    lines.push_back(oem(Format("\x1BPV20;0010,%04d,0030,0030,01,0,00,B=%-.30s", b + 160, footer2.c_str())));
    lines.push_back(Format("\x1BXS;I,%04d,0002C3000", l.q));
    return lines;
}

// Shop labels print as each layout lays them out: name lines longer than 30 characters and info
// lines longer than 45 are cut to them, a 13- or 14-digit code prints its first 12 digits, bottom
// lines of 30 characters print whole; a line past a label's 60 characters and text past its
// fourteenth line are no reason to refuse either. Each batch prints whole and leaves the queue.
TEST_P(ToshibaBackends, LongTextsAndCodesPrintCutToEachLayoutsFields) {
    TempDir dir;
    const int layouts[] = {30, 40, 50, 60};
    for (int layout : layouts) {
        WriteFile(dir / std::to_string(layout), "");
        AddPrinter(layout, 6, Format("%d\t", layout) + kLongFooter1 + "\t" + kLongFooter2 + "\t" +
                                  (dir / std::to_string(layout)));
    }
    StartServer();
    const std::vector<LongLabel> labels = LongLabels();
    for (int layout : layouts) {
        SCOPED_TRACE(layout);
        std::vector<std::string> expected;
        for (size_t i = 0; i < labels.size(); ++i) {
            const LongLabel& l = labels[i];
            AddLabel(layout, int(i + 1), l.Text(), "'2024-01-05 00:00:00'", l.plu, l.price, l.q);
            for (const std::string& line : LayoutLines(layout, l, kLongFooter1, kLongFooter2))
                expected.push_back(line);
        }
        EXPECT_EQ(Print(layout), "OK:");
        EXPECT_EQ(Lines(ReadFile(dir / std::to_string(layout))), expected);
        EXPECT_EQ(Queued(layout), "");
    }
    EXPECT_EQ(LogText().find("не помещается"), std::string::npos) << LogText();
}

TEST_P(ToshibaTest, EveryMisfitOfABatchIsLoggedAndTheReplyNamesTheFirst) {
    const std::string port = StartBatch(3);
    ASSERT_TRUE(db->Exec("UPDATE label SET price = 99999.5 WHERE npp = 1"));
    ASSERT_TRUE(db->Exec("UPDATE label SET price = 1234567.89 WHERE npp = 3"));
    EXPECT_EQ(Print(27), "ERROR:Цена товара 461 не помещается в поле устройства.");
    const std::string log = LogText();
    for (const char* named : {"Цена 99999.50 товара 461", "Цена 1234567.89 товара 463"})
        EXPECT_NE(log.find(named), std::string::npos) << named;
    EXPECT_EQ(ReadFile(port), "");
    EXPECT_EQ(Queued(27), "123");
}

// A printer that fails in the middle of a run: the labels printed have left the queue, the rest
// stay and print once on the next run.
TEST_P(ToshibaTest, APrinterLostMidRunLeavesExactlyTheLabelsNotPrinted) {
    const std::string port = StartBatch(4), held = m_batch / "held";
    auto run = HeldPrint(held);
    const HeldRun release{held};
    const auto heldThere = [&] { return WaitFor([&] { return FileExists(held); }, 10s, 2ms); };
    ASSERT_TRUE(heldThere()) << "the first label was not printed";
    ::unlink(held.c_str());
    ASSERT_TRUE(heldThere()) << "the second label was not printed";
    ArmFaultPoint("");
    // The printer goes away after the second label.
    const std::string before = ReadFile(port);
    ::unlink(port.c_str());
    ::unlink(held.c_str());
    EXPECT_EQ(run.get(), kNotAnswering);
    EXPECT_EQ(Printed(before), (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(Queued(27), "34");

    WriteFile(port, "");
    EXPECT_EQ(Print(27), "OK:");
    EXPECT_EQ(Printed(ReadFile(port)), (std::vector<std::string>{"L3", "L4"}));
    EXPECT_EQ(Queued(27), "");
}

// The queue cannot be written after a label was printed: the run stops and says so, and the next
// run takes that label off the queue without printing it again.
TEST_P(ToshibaTest, ALabelPrintedThatCouldNotLeaveTheQueueIsNotPrintedAgain) {
    const std::string port = StartBatch(3), held = m_batch / "held";
    auto run = HeldPrint(held);
    const HeldRun release{held};
    ASSERT_TRUE(WaitFor([&] { return FileExists(held); }, 10s, 2ms));
    ArmFaultPoint("");
    ASSERT_TRUE(db->Exec("ALTER TABLE label RENAME TO label_away"));
    ::unlink(held.c_str());
    EXPECT_EQ(run.get(), "ERROR:Ошибка SQL сервера.");
    ASSERT_TRUE(db->Exec("ALTER TABLE label_away RENAME TO label"));
    EXPECT_NE(LogText().find("Этикетка товара 461 напечатана, но не удалена из очереди."), std::string::npos);
    EXPECT_EQ(Queued(27), "123");

    EXPECT_EQ(Print(27), "OK:");
    EXPECT_EQ(Printed(ReadFile(port)), (std::vector<std::string>{"L1", "L2", "L3"}));
    EXPECT_EQ(Queued(27), "");
}

TEST_P(ToshibaBackends, Layout40GoesToThePortFileLineByLine) {
    TempDir dir;
    const std::string port = dir / "lp0";
    WriteFile(port, "");
    AddPrinter(27, 6, "40\tМагазин \"Лето\"\tf2\x1B\n" "X\t" + port);
    StartServer();
    AddLabel(27, 1, "Масло \"Сливочное\"\rВологда\ri1\ri2\ri3\ri4\ri5");
    EXPECT_EQ(Print(27), "OK:");
    EXPECT_EQ(Labels(27), 0);
    const std::string e = "\x1B";
    const auto oem = [](const std::string& s) { return Cp1251ToCp866(s); };
    EXPECT_EQ(Lines(ReadFile(port)),
              (std::vector<std::string>{
                  e + "D0420,0560,0380,0600", e + "AX;+000,+000,+00", e + "AY;+00,0", e + "C",
                  oem(e + "PV01;0010,0020,0030,0030,01,0,00,B=Масло 'Сливочное'"),
                  oem(e + "PV02;0010,0050,0030,0030,01,0,00,B=Вологда"),
                  e + "PV03;0010,0090,0025,0025,01,0,00,B=i1", e + "PV04;0010,0115,0025,0025,01,0,00,B=i2",
                  e + "PV05;0010,0140,0025,0025,01,0,00,B=i3", e + "PV06;0010,0165,0025,0025,01,0,00,B=i4",
                  e + "XB01;0040,0195,5,3,02,0,0085,+0000000000,020,1,00=000000004601",
                  oem(e + "PV15;0310,0195,0030,0030,01,0,00,B=ЦЕНА:"), e + "PC016;0300,0270,10,10,J,00,B=25.50",
                  oem(e + "PV17;0310,0295,0020,0020,01,0,00,B=Годен до:"), e + "PC018;0420,0310,05,08,O,00,B=05.01.2024",
                  oem(e + "PV19;0010,0325,0030,0030,01,0,00,B=Магазин 'Лето'"),
                  // Control bytes in a value would start commands of their own.
                  e + "PV20;0010,0355,0030,0030,01,0,00,B=f2  X", e + "XS;I,0002,0002C3000"}));
}

// The price prints in a field of seven characters and the copies in four digits: a wider price is
// never cut to its field, and 10000 copies would push the rest of the command along. The label is
// refused by name before a byte goes out and stays in the table.
TEST_P(ToshibaTest, AValueWiderThanItsFieldIsRefusedAndTheLabelKept) {
    const std::string port = m_batch / "lp0";
    WriteFile(port, "");
    AddPrinter(27, 6, "30\t\t\t" + port);
    StartServer();
    const struct {
        const char* field;
        const char* line;   // the command that prints it
        const char* widestSeen;
        const char* refusal;
    } fields[] = {
        {"price", "\x1BPC016;0300,0170,10,10,J,00,B=", "9999.99",
         "ERROR:Цена товара 9002 не помещается в поле устройства."},
        {"copies", "\x1BXS;I,", "9999,0002C3000", "ERROR:Количество товара 9002 не помещается в поле устройства."},
    };
    for (const auto& c : fields) {
        const FixedField& f = FixedFieldOf("Toshiba", c.field);
        const bool price = std::string(c.field) == "price";
        CheckFixedField(
            f,
            [&](const std::string& code) {
                WriteFile(port, "");
                const double value = code == kWidestCode ? f.widest : f.tooWide;
                AddLabel(27, 1, "Goods", "'2024-01-05 00:00:00'", code, price ? value : 1.0, price ? 2 : int(value));
                const std::string reply = Print(27);
                if (reply != "OK:") return reply + (Labels(27) == 1 ? "" : " (the label went)");
                for (const std::string& line : Lines(ReadFile(port)))
                    if (line.rfind(c.line, 0) == 0) return line.substr(std::strlen(c.line));
                return std::string("not printed");
            },
            c.widestSeen, c.refusal, [&] { return LogText(); });
        EXPECT_TRUE(ReadFile(port).empty()) << "the refused label reached the printer";
        ASSERT_TRUE(db->Exec("DELETE FROM label"));
    }
}

// Label rows another program wrote with numbers that do not read (SQLite keeps any text in a
// number column): the batch is refused by name, nothing is printed, every row stays. Before, a
// quantity of 4294967298 printed 2 copies, 2147483648 one, '7x' seven and a price 'abc' 0.00.
TEST_P(ToshibaTest, LabelRowsWhoseNumbersDoNotReadAreRefusedByNameAndKept) {
    const std::string port = StartBatch(2);
    const struct {
        const char* set;
        const char* reply;
    } cases[] = {
        {"q = 4294967298", "Этикетка товара 462: недопустимое значение количества \"4294967298\", допустимо целое "
                           "число от -2147483648 до 2147483647"},
        {"q = 2147483648", "Этикетка товара 462: недопустимое значение количества \"2147483648\", допустимо целое "
                           "число от -2147483648 до 2147483647"},
        {"q = '7x'", "Этикетка товара 462: недопустимое значение количества \"7x\", допустимо целое число от "
                     "-2147483648 до 2147483647"},
        {"price = 'abc'", "Этикетка товара 462: недопустимое значение цены \"abc\", допустимо число"},
        {"price = '12,50'", "Этикетка товара 462: недопустимое значение цены \"12,50\", допустимо число"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(db->Exec(std::string("UPDATE label SET ") + c.set + " WHERE npp = 2"));
        EXPECT_EQ(Print(27), std::string("ERROR:") + c.reply);
        EXPECT_NE(LogText().find(c.reply), std::string::npos);
        EXPECT_EQ(ReadFile(port), "");
        EXPECT_EQ(Queued(27), "12");
        ASSERT_TRUE(db->Exec("UPDATE label SET q = 2, price = 25.5 WHERE npp = 2"));
    }
    // Text that holds the number whole is the number: SQLite stores '2.0' in an int column as 2.
    ASSERT_TRUE(db->Exec("UPDATE label SET q = '2.0', price = '25.50' WHERE npp = 2"));
    // Mended, the batch prints whole.
    EXPECT_EQ(Print(27), "OK:");
    EXPECT_EQ(Printed(ReadFile(port)), (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(Queued(27), "");
}

TEST_P(ToshibaTest, EachLayoutPrintsItsInfoLinesAndBaseLine) {
    TempDir dir;
    struct Case {
        int layout;
        size_t lines;  // 12 without info lines and date; 4 info lines per step
        const char* barcodeY;
    };
    const Case cases[] = {{30, 12, "0095"}, {40, 16, "0195"}, {50, 20, "0295"}, {60, 24, "0395"}};
    int eqId = 30;
    for (const Case& c : cases) {
        WriteFile(dir / std::to_string(c.layout), "");
        AddPrinter(eqId++, 6, Format("%d\t\t\t", c.layout) + (dir / std::to_string(c.layout)));
    }
    StartServer();
    eqId = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        AddLabel(eqId, 1, "n1\rn2\r1\r2\r3\r4\r5\r6\r7\r8\r9\r10\r11\r12", "NULL");
        EXPECT_EQ(Print(eqId++), "OK:");
        const auto lines = Lines(ReadFile(dir / std::to_string(c.layout)));
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines[lines.size() - 6].substr(0, 15), std::string("\x1BXB01;0040,") + c.barcodeY);
        if (c.layout == 60) {
            EXPECT_EQ(lines[17], "\x1BPV14;0010,0365,0025,0025,01,0,00,B=12");
        }
    }
}

TEST_P(ToshibaTest, RefusalsKeepTheLabels) {
    TempDir dir;
    WriteFile(dir / "lp", "");
    AddPrinter(40, 6, "45\t\t\t" + (dir / "lp"));
    AddPrinter(41, 6, "30\t\t\tОТКЛ.");
    AddPrinter(42, 6, "30\t\t\t/nonexistent/lp");
    AddPrinter(43, 0, "30\t\t\t" + (dir / "lp"));  // no device: only a port file or a queue reach it
    StartServer();
    for (int eqId : {40, 41, 42}) AddLabel(eqId, 1, "x");
    EXPECT_EQ(Print(40), "ERROR:Неверный формат этикетки");
    EXPECT_EQ(Print(41), kNotAnswering);
    EXPECT_EQ(Print(42), kNotAnswering);
    for (int eqId : {40, 41, 42}) EXPECT_EQ(Labels(eqId), 1);
    EXPECT_EQ(ReadFile(dir / "lp"), "");
    EXPECT_NE(Print(43), "OK:");
}

TEST_P(ToshibaTest, AQueueTakesTheLabelAsOneJobAndOneThatCannotBeOpenedDoesNotAnswer) {
    if (!PrivatePrintServer::Available()) GTEST_SKIP() << "cupsd (cups-daemon) is not installed";
    PrivatePrintServer queues;
    ASSERT_TRUE(queues.Start()) << queues.Log();
    AddPrinter(50, 6, "30\t\t\tLabelQueue");
    AddPrinter(51, 6, "30\t\t\tStoppedQueue");
    AddPrinter(52, 6, "30\t\t\tNoSuchQueue");
    AddPrinter(53, 6, "30\t\t\t");
    StartServer();
    for (int eqId : {50, 51, 52, 53}) AddLabel(eqId, 1, "Чай");
    EXPECT_EQ(Print(50), "OK:");
    // Off line, no such queue, no queue named: the printer does not answer, the labels stay.
    for (int eqId : {51, 52, 53}) {
        EXPECT_EQ(Print(eqId), kNotAnswering) << eqId;
        EXPECT_EQ(Labels(eqId), 1) << eqId;
    }
    EXPECT_EQ(Labels(50), 0);
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() == 1; }, 10s, 50ms)) << queues.Log();
    const auto lines = Lines(jobs[0]);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[4], Cp1251ToCp866("\x1BPV01;0010,0020,0030,0030,01,0,00,B=Чай"));

    // The print server goes away: the queue cannot be opened either.
    queues.Stop();
    AddLabel(50, 1, "Чай");
    EXPECT_EQ(Print(50), kNotAnswering);
    EXPECT_EQ(Labels(50), 1);
    FamilyTest::TearDown();
}

}  // namespace

SQL_BACKENDS(ToshibaBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, ToshibaTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

// The EPL2 label printers through PRINT_LABEL and GET_INFO: the exact commands each layout sends,
// values that must not become commands, the printer's status answers and flow control, and the
// three roads to the printer (serial line, port file, print queue).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "common/fault_point.h"
#include "common/format.h"
#include "server/peripherals/zebra/zebra.h"
#include "tests/sim/zebra/zebra_sim.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/family/fixed_fields.h"
#include "tests/support/family/long_labels.h"
#include "tests/support/print/print_server.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kEqId = 26;
const char* const kNotAnswering = "ERROR:Оборудование не отвечает";
const char* const kPrintFailed = "ERROR:Ошибка печати этикетки";

std::vector<std::string> Layout30(const std::string& name1, const std::string& name2, const std::string& code,
                                  const std::string& price, const std::string& footer1, const std::string& footer2) {
    return {"eR0,0", "I8,C,001", "rY", "JF", "WY", "S4", "D07", "R000,000", "ZT", "UN", "q448", "Q239,20",
            "A15,5,0,3,1,1,N,\"" + name1 + "\"", "A15,30,0,3,1,1,N,\"" + name2 + "\"",
            "B15,70,0,E30,2,2,80,B,\"" + code + "\"", "A250,70,0,4,1,1,N,\"ЦЕНА:\"",
            "A250,110,0,2,2,3,N,\"" + price + "\"", "A15,180,0,3,1,1,N,\"" + footer1 + "\"",
            "A15,205,0,3,1,1,N,\"" + footer2 + "\""};
}

std::string Pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

class ZebraTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The printer answers at once; the designed waits (seconds, a minute of "busy") only slow
        // each test down.
        AnswerTimeouts({{"zebra.status", 300}});
        ShortenTimeouts({{"zebra.xon", 400}, {"zebra.busy", 600}, {"zebra.busy_step", 10}, {"print.connect", 1000},
                         {"print.io", 3000}});
        ServerSqlFlags flags;
        flags.penny = true;
        UseFlags(flags);
        pty = OpenSerialPty("COM4");
        ASSERT_TRUE(pty);
    }
    void TearDown() override {
        FamilyTest::TearDown();
        printer.reset();
        pty.reset();
    }

    // A printer row; interface 0 is the serial line COM4 with the simulator on it.
    void AddPrinter(int eqType, int interface, const std::string& eqInfo, const std::string& tpl = {},
                    int eqId = kEqId) {
        FamilyRow row;
        row.eqId = eqId;
        row.eqType = eqType;
        row.mode = 3;
        row.interface = interface;
        row.portNumber = "COM4";
        row.eqInfo = eqInfo;
        AddEquipment(row);
        if (!tpl.empty()) {
            ISqlDbLib& sql = db->Db();
            sql.ClearSql();
            sql.AppendSql(Format("UPDATE equipment SET eqData = ? WHERE eqId = %d", eqId));
            sql.BindBinary(tpl.data(), tpl.size());
            ASSERT_TRUE(sql.Execute());
            sql.CloseCursor();
        }
    }
    void StartSerial(int eqType, const std::string& eqInfo, const std::string& tpl = {}) {
        AddPrinter(eqType, 0, eqInfo, tpl);
        printer = std::make_unique<sim::ZebraSim>(*pty);
        WatchViolations(printer->ViolationRecord());
        StartServer();
    }
    void AddLabel(int npp, const std::string& plu, const std::string& info, double price, int q,
                  const char* bDate = "2024-01-05 00:00:00", int eqId = kEqId) {
        const std::string date = GetParam() == SqlBackend::PostgreSql ? Format("TIMESTAMP '%s'", bDate)
                                                                       : Format("'%s'", bDate);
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
    long Labels(int eqId = kEqId) { return db->Count(Format("SELECT COUNT(*) FROM label WHERE eqId = %d", eqId)); }
    std::string PrintLabel(int eqId = kEqId) { return Command(Format("PRINT_LABEL:%d", eqId)); }
    std::string Info(int eqId = kEqId) { return Command(Format("GET_INFO:%d", eqId)); }
    // The server's reply comes when the last byte is written; the simulator reads it a moment later.
    bool WaitLabels(size_t n) {
        return WaitFor([&] { return printer->Labels().size() == n; }, 5s, 10ms);
    }

    std::unique_ptr<sim::PtyPair> pty;
    std::unique_ptr<sim::ZebraSim> printer;
};

class ZebraBackends : public ZebraTest {};

TEST_P(ZebraBackends, TheQueuePrintsWithTheFixedLayoutAndLeavesTheTable) {
    StartSerial(26, "30\tМагазин \"У дома\"\tтел. 123\t");
    AddLabel(1, "123", "Молоко \"Весёлое\"\r2,5% 1 л", 12.5, 2);
    AddLabel(2, "46012345678901", "Хлеб", 30, 1, "1999-12-31 00:00:00");
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(2));
    const auto labels = printer->Labels();
    ASSERT_EQ(labels.size(), 2u);
    // Cyrillic goes as it is; a double quote would end the field, so it prints as an apostrophe.
    EXPECT_EQ(labels[0].commands, Layout30(Pad("Молоко 'Весёлое'", 30), Pad("2,5% 1 л", 30), "000000000123",
                                           "  12.50", Pad("Магазин 'У дома'", 30), Pad("тел. 123", 30)));
    EXPECT_EQ(labels[0].copies, 2);
    EXPECT_EQ(labels[1].commands[14], "B15,70,0,E30,2,2,80,B,\"460123456789\"");
    EXPECT_EQ(labels[1].copies, 1);
    // The printer is asked once, before the run; each label starts after a line end.
    EXPECT_EQ(printer->StatusRequests(), 1);
    EXPECT_EQ(printer->Received().substr(0, 13), "^ee\n\nN\neR0,0\n");
    EXPECT_EQ(Labels(), 0);
}

TEST_P(ZebraTest, ArgoxPrintsTheSmallLayoutAndNamesItself) {
    StartSerial(63, "25\tfooter one\tfooter two\t");
    AddLabel(1, "5", "Сыр", 99, 1);
    EXPECT_EQ(Info(), "OK:Argox\t1\tПШК \"Argox\"");
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(1));
    const auto labels = printer->Labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::vector<std::string> tail(labels[0].commands.begin() + 10, labels[0].commands.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"q288", "Q200,24", "A8,0,0,2,1,1,N,\"" + Pad("Сыр", 22) + "\"",
                                              "A8,23,0,2,1,1,N,\"" + Pad("", 22) + "\"",
                                              "B28,47,0,E30,2,2,60,B,\"000000000005\"", "A8,133,0,4,1,1,N,\"ЦЕНА\"",
                                              "A80,125,0,3,2,2,N,\"  99.00\"",
                                              "A8,167,0,2,1,1,N,\"" + Pad("footer one", 22) + "\""}));
}

TEST_P(ZebraTest, ValuesThatTryToEndTheirFieldNeverBecomeCommands) {
    StartSerial(26, "30\tfoot\\\tfoot\"\nP9\t");
    AddLabel(1, "12", "a\"\nN\nP7\nA1,1,0,1,1,1,N,\"x\\\rend\\", 1, 1);
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(1));
    // The simulator records any line that is no command of the label; one label, one copy.
    const auto labels = printer->Labels();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].copies, 1);
    EXPECT_EQ(labels[0].commands[12], "A15,5,0,3,1,1,N,\"" + Pad("a' N P7 A1,1,0,1,1,1,N,'x/", 30) + "\"");
    EXPECT_EQ(labels[0].commands[13], "A15,30,0,3,1,1,N,\"" + Pad("end/", 30) + "\"");
    EXPECT_EQ(labels[0].commands[17], "A15,180,0,3,1,1,N,\"" + Pad("foot/", 30) + "\"");
    EXPECT_EQ(labels[0].commands[18], "A15,205,0,3,1,1,N,\"" + Pad("foot' P9", 30) + "\"");
}

TEST_P(ZebraTest, ThePrintersStatusDecidesWhetherTheQueuePrints) {
    struct Case {
        const char* what;
        int code, busy;
        sim::Fault fault;
        const char* reply;
        long printed;
    };
    const Case cases[] = {
        {"ready after busy answers", 0, 3, sim::Fault::None, "OK:", 1},
        {"an unreadable answer is asked again", 0, 0, sim::Fault::BadCheck, "OK:", 1},
        {"an answer in pieces", 0, 0, sim::Fault::Split, "OK:", 1},
        {"out of paper", 7, 0, sim::Fault::None, "ERROR:Нет бумаги", 0},
        {"a cutter jam", 81, 0, sim::Fault::None, "ERROR:Резак застопорен", 0},
        {"busy past the deadline", 0, 1000, sim::Fault::None, "ERROR:Принтер занят", 0},
        {"silence", 0, 0, sim::Fault::Silent, kNotAnswering, 0},
        {"an unknown error number", 42, 0, sim::Fault::None, "ERROR:Неизвестная ошибка", 0},
    };
    StartSerial(26, "30\t\t\t");
    size_t printedBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddLabel(1, "1", "x", 1, 1);
        // Only the silence and the unreadable answer are waited out short.
        if (c.fault == sim::Fault::Silent || c.fault == sim::Fault::BadCheck)
            ShortenTimeouts({{"zebra.status", 300}});
        printer->SetStatus(c.code, c.busy);
        printer->Inject(c.fault);
        EXPECT_EQ(PrintLabel(), c.reply);
        if (c.printed) {
            EXPECT_TRUE(WaitLabels(printedBefore + 1));
        }
        EXPECT_EQ(printer->Labels().size() - printedBefore, size_t(c.printed));
        EXPECT_EQ(Labels(), 1 - c.printed);
        printedBefore = printer->Labels().size();
        printer->ClearFaults();
        AnswerTimeouts({{"zebra.status", 300}});
        ASSERT_TRUE(db->Exec("DELETE FROM label"));
    }
}

TEST_P(ZebraTest, ALateAnswerIsNeverTakenForTheNextOne) {
    // The late answer comes after a short wait.
    ShortenTimeouts({{"zebra.status", 300}});
    StartSerial(26, "30\t\t\t");
    AddLabel(1, "1", "x", 1, 1);
    printer->SetLateDelay(500ms);
    printer->SetStatus(7);
    printer->Inject(sim::Fault::Late);
    EXPECT_EQ(PrintLabel(), kNotAnswering);
    std::this_thread::sleep_for(400ms);  // the late "07" arrives with no request out
    printer->SetStatus(0);
    EXPECT_EQ(PrintLabel(), "OK:");
    EXPECT_EQ(Labels(), 0);
}

TEST_P(ZebraTest, UnknownLayoutsSendNothingAndKeepTheLabel) {
    // Layout 40 does not exist; 255 names the template, and the row holds none.
    TempDir dir;
    const std::pair<int, const char*> rows[] = {{30, "40"}, {31, "255"}};
    for (const auto& [eqId, layout] : rows) {
        WriteFile(dir / layout, "");
        AddPrinter(26, 6, std::string(layout) + "\t\t\t" + (dir / layout), {}, eqId);
    }
    StartServer();
    for (const auto& [eqId, layout] : rows) {
        SCOPED_TRACE(layout);
        AddLabel(1, "1", "x", 1, 1, "2024-01-05 00:00:00", eqId);
        EXPECT_EQ(PrintLabel(eqId), "ERROR:Неверный формат этикетки");
        EXPECT_EQ(ReadFile(dir / layout), "");
        EXPECT_EQ(Labels(eqId), 1);
    }
}

// The layout number is kept in 8 bits: -1, what the manager writes for its free layout, is the
// template as 255 is, on Zebra and Argox. A number that selects no layout is refused at the label
// by name; one no 8-bit field holds, or no number, makes no device and the log names it.
TEST_P(ZebraTest, TheLayoutNumberIsReadInEightBits) {
    TempDir dir;
    const std::string tpl = "A1,1,0,1,1,1,N,{pluname1,-6}\n";
    const struct {
        int eqId, eqType;
        const char* layout;
        bool withTemplate;
        const char* reply;   // nullptr: no device is made
    } rows[] = {
        {30, 26, "-1", true, "OK:"},
        {31, 63, "-1", true, "OK:"},
        {32, 26, "255", true, "OK:"},
        {33, 26, "-1", false, "ERROR:Неверный формат этикетки"},
        {34, 63, "-2", true, "ERROR:Неверный формат этикетки"},   // 254
        {36, 26, "281", true, nullptr},   // 25 once wrapped: a layout nobody chose
        {37, 26, "-129", true, nullptr},
        {38, 63, "25x", true, nullptr},
    };
    for (const auto& r : rows) {
        WriteFile(dir / std::to_string(r.eqId), "");
        AddPrinter(r.eqType, 6, std::string(r.layout) + "\t\t\t" + (dir / std::to_string(r.eqId)),
                   r.withTemplate ? tpl : std::string(), r.eqId);
    }
    StartServer();
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.eqId) + " " + r.layout);
        AddLabel(1, "1", "Сыр", 1, 1, "2024-01-05 00:00:00", r.eqId);
        const std::string refusal = Format("[EqEnum] Оборудование %d не подключено. Недопустимое значение параметра "
                                           "\"Дополнительно\": \"%s\", допустимо целое число от -128 до 255",
                                           r.eqId, r.layout);
        if (!r.reply) {
            EXPECT_NE(LogText().find(refusal), std::string::npos) << LogText();
            EXPECT_NE(PrintLabel(r.eqId), "OK:");
            EXPECT_EQ(Labels(r.eqId), 1);
            continue;
        }
        EXPECT_EQ(LogText().find(refusal), std::string::npos);
        EXPECT_EQ(PrintLabel(r.eqId), r.reply);
        const std::string printed = ReadFile(dir / std::to_string(r.eqId));
        if (std::string(r.reply) == "OK:") {
            EXPECT_NE(printed.find("A1,1,0,1,1,1,N,\"Сыр   \"\nP1\n"), std::string::npos) << printed;
            EXPECT_EQ(Labels(r.eqId), 0);
        } else {
            EXPECT_EQ(printed, "");
            EXPECT_EQ(Labels(r.eqId), 1);
        }
    }
}

// A batch whose read breaks off in the middle prints nothing and keeps its queue whole: printed
// and taken off, its first part would go, and the rest wait for a run of their own.
TEST_P(ZebraBackends, ABatchWhoseReadBreaksOffPrintsNothing) {
    StartSerial(26, "30\t\t\t");
    for (int i = 1; i <= 3; ++i) AddLabel(i, Format("%d", i), Format("L%d", i), i, 1);
    ArmFaultPoint("labels.read=fail");
    const std::string reply = PrintLabel();
    ArmFaultPoint("");
    EXPECT_EQ(reply, "ERROR:Ошибка SQL сервера.");
    EXPECT_EQ(Labels(), 3);
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(3));
    EXPECT_EQ(Labels(), 0);
}

// The bytes a port file gets for one label of a fixed layout, written from the layouts' own
// formats: "%-30.30s" and "%-22.22s" cut a text to its field and pad it, "%7.7s" the price; the bar
// code is the code's first 12 characters, zeros on the left.
std::string FixedLayoutBytes(int layout, const LongLabel& l, const std::string& footer1, const std::string& footer2) {
    const std::string name1 = l.Line(1), name2 = l.Line(2);
    std::string s = "\nN\neR0,0\nI8,C,001\nrY\nJF\nWY\nS4\nD07\nR000,000\nZT\nUN\n";
    if (layout == 30) {
        s += "q448\nQ239,20\n";
        s += Format("A15,5,0,3,1,1,N,\"%-30.30s\"\n", name1.c_str());
        s += Format("A15,30,0,3,1,1,N,\"%-30.30s\"\n", name2.c_str());
        s += "B15,70,0,E30,2,2,80,B,\"" + l.ean12 + "\"\n";
        s += "A250,70,0,4,1,1,N,\"ЦЕНА:\"\n";
        s += Format("A250,110,0,2,2,3,N,\"%7.7s\"\n", l.price2.c_str());
        s += Format("A15,180,0,3,1,1,N,\"%-30.30s\"\n", footer1.c_str());
        s += Format("A15,205,0,3,1,1,N,\"%-30.30s\"\n", footer2.c_str());
    } else {
        s += "q288\nQ200,24\n";
        s += Format("A8,0,0,2,1,1,N,\"%-22.22s\"\n", name1.c_str());
        s += Format("A8,23,0,2,1,1,N,\"%-22.22s\"\n", name2.c_str());
        s += "B28,47,0,E30,2,2,60,B,\"" + l.ean12 + "\"\n";
        s += "A8,133,0,4,1,1,N,\"ЦЕНА\"\n";
        s += Format("A80,125,0,3,2,2,N,\"%7.7s\"\n", l.price2.c_str());
        s += Format("A8,167,0,2,1,1,N,\"%-22.22s\"\n", footer1.c_str());
    }
    return s + Format("P%d\n", l.q);
}

// A template's fields with widths: each value aligned in |width| characters between double
// quotes ("%-30.30s" for -30, "%20.20s" for 20), cut to them; a line is the label's (60
// characters at most), whatever the width.
const char* const kLongTemplate =
    "q448\nA15,5,0,3,1,1,N,{pluname1,-30}\nA15,30,0,2,1,1,N,{pluname2,-70}\nA15,50,0,2,1,1,N,{info1,-45}\n"
    "A15,70,0,2,1,1,N,{info12,20}\nA250,90,0,2,1,1,N,{plu,12}\nA250,110,0,2,1,1,N,{PLU,-16}\n"
    "A250,130,0,3,1,1,N,{price,7}\nA250,160,0,2,1,1,N,{bdate,10}\nA15,190,0,2,1,1,N,{footer1,-22}\n"
    "A15,210,0,2,1,1,N,{footer2,30}\n";

std::string TemplateBytes(const LongLabel& l, const std::string& footer1, const std::string& footer2) {
    std::string s = "\nN\neR0,0\nI8,C,001\nrY\nJF\nWY\nS4\nD07\nR000,000\nZT\nUN\nq448\n";
    s += Format("A15,5,0,3,1,1,N,\"%-30.30s\"\n", l.Line(1).c_str());
    s += Format("A15,30,0,2,1,1,N,\"%-70.70s\"\n", l.Line(2).c_str());
    s += Format("A15,50,0,2,1,1,N,\"%-45.45s\"\n", l.Line(3).c_str());
    s += Format("A15,70,0,2,1,1,N,\"%20.20s\"\n", l.Line(14).c_str());
    s += Format("A250,90,0,2,1,1,N,\"%12.12s\"\n", l.plu.c_str());
    s += Format("A250,110,0,2,1,1,N,\"%-16.16s\"\n", l.plu.c_str());
    s += Format("A250,130,0,3,1,1,N,\"%7.7s\"\n", l.price2.c_str());
    s += "A250,160,0,2,1,1,N,\"05.01.2024\"\n";
    s += Format("A15,190,0,2,1,1,N,\"%-22.22s\"\n", footer1.c_str());
    s += Format("A15,210,0,2,1,1,N,\"%30.30s\"\n", footer2.c_str());
    return s + Format("P%d\n", l.q);
}

// Shop labels print as each layout lays them out: names, info lines, codes and bottom lines longer
// than their fields are cut to them, on Zebra and Argox, both fixed layouts and a template; a line
// past a label's 60 characters and text past its fourteenth line are no reason to refuse either.
// The batch prints whole and leaves the queue.
TEST_P(ZebraBackends, LongTextsAndCodesPrintCutToEachLayoutsFields) {
    TempDir dir;
    const struct {
        int eqId, eqType, layout;
    } printers[] = {{40, 26, 30}, {41, 26, 25}, {42, 26, 255}, {43, 63, 30}, {44, 63, 25}, {45, 63, 255}};
    for (const auto& p : printers) {
        WriteFile(dir / std::to_string(p.eqId), "");
        AddPrinter(p.eqType, 6, Format("%d\t", p.layout) + kLongFooter1 + "\t" + kLongFooter2 + "\t" +
                                    (dir / std::to_string(p.eqId)),
                   p.layout == 255 ? kLongTemplate : "", p.eqId);
    }
    StartServer();
    const std::vector<LongLabel> labels = LongLabels();
    for (const auto& p : printers) {
        SCOPED_TRACE(Format("type %d, layout %d", p.eqType, p.layout));
        std::string expected;
        for (size_t i = 0; i < labels.size(); ++i) {
            const LongLabel& l = labels[i];
            AddLabel(int(i + 1), l.plu, l.Text(), l.price, l.q, "2024-01-05 00:00:00", p.eqId);
            expected += p.layout == 255 ? TemplateBytes(l, kLongFooter1, kLongFooter2)
                                        : FixedLayoutBytes(p.layout, l, kLongFooter1, kLongFooter2);
        }
        EXPECT_EQ(PrintLabel(p.eqId), "OK:");
        const std::string printed = ReadFile(dir / std::to_string(p.eqId));
        EXPECT_EQ(printed, expected);
        sim::Violations seen;
        EXPECT_EQ(sim::ParseEpl(printed, seen).size(), labels.size());
        EXPECT_TRUE(seen.Seen().empty());
        EXPECT_EQ(Labels(p.eqId), 0);
    }
    EXPECT_EQ(LogText().find("не помещается"), std::string::npos) << LogText();
}

TEST_P(ZebraTest, ATemplateCarriesTheLabelsOwnFields) {
    const std::string tpl =
        "q400\nA10,10,0,3,1,1,N,{pluname1,-12}\nA10,40,0,3,1,1,N,{PRICE,8}\nA1,1,0,1,1,1,N,{bdate,10}\n"
        "A1,2,0,1,1,1,N,{nothing,3}\nA1,3,0,1,1,1,N,{price}\nA1,4,0,1,1,1,N,{info2,-8}\nB1,5,0,E30,2,2,9,B,{plu,12}\n"
        "A1,6,0,1,1,1,N,{footer1,,-5}\n{open";
    StartSerial(26, "255\tF\"1\t\t", tpl);
    AddLabel(1, "000000012345", "Кефир\rline2\rinfo-1\rinfo-2", 7.5, 3);
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(1));
    const auto labels = printer->Labels();
    ASSERT_EQ(labels.size(), 1u);
    const std::vector<std::string> tail(labels[0].commands.begin() + 10, labels[0].commands.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"q400", "A10,10,0,3,1,1,N,\"Кефир       \"", "A10,40,0,3,1,1,N,\"    7.50\"",
                                              "A1,1,0,1,1,1,N,\"05.01.2024\"", "A1,2,0,1,1,1,N,\"   \"",
                                              "A1,3,0,1,1,1,N,\"\"", "A1,4,0,1,1,1,N,\"info-2  \"",
                                              "B1,5,0,E30,2,2,9,B,\"000000012345\"", "A1,6,0,1,1,1,N,\"F'1  \""}));
    EXPECT_EQ(labels[0].copies, 3);
}

// A batch whose third price its template field cannot hold: the printer gets no label and the
// queue stays whole; mended, each label goes once and the queue empties.
TEST_P(ZebraTest, ABatchWithAMisfitSendsNoLabelAndOnceMendedEachOnce) {
    StartSerial(26, "255\t\t\t", "A1,1,0,1,1,1,N,{pluname1,-2}\nA1,2,0,1,1,1,N,{price,5}\n");
    AddLabel(1, "1", "L1", 7.5, 1);
    AddLabel(2, "2", "L2", 8, 1);
    AddLabel(3, "3", "L3", 123.45, 1);
    EXPECT_EQ(PrintLabel(), "ERROR:Цена товара 3 не помещается в поле устройства.");
    EXPECT_EQ(PrintLabel(), "ERROR:Цена товара 3 не помещается в поле устройства.");
    EXPECT_TRUE(printer->Labels().empty());
    EXPECT_EQ(Labels(), 3);

    ASSERT_TRUE(db->Exec("UPDATE label SET price = 9 WHERE npp = 3"));
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(3));
    std::vector<std::string> names;
    for (const sim::EplLabel& label : printer->Labels()) names.push_back(label.commands.at(10));
    EXPECT_EQ(names, (std::vector<std::string>{"A1,1,0,1,1,1,N,\"L1\"", "A1,1,0,1,1,1,N,\"L2\"",
                                               "A1,1,0,1,1,1,N,\"L3\""}));
    EXPECT_EQ(Labels(), 0);
}

TEST(ZebraTemplate, MalformedFieldsEndTheExpansionInsteadOfOverrunningIt) {
    ZebraTemplateValues values;
    values[kFieldPrice] = "1.00";
    std::string out;
    ASSERT_TRUE(ExpandZebraTemplate("a,b} {price,-6}", values, 300, out));
    EXPECT_EQ(out, "a,b} \"1.00  \"");
    for (const char* bad : {"{price,x}", "{price,1e3}", "{price,-}", "{price,99999999}",
                            "{a123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123,1}",
                            "{price,123456789012}"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ExpandZebraTemplate(bad, values, 300, out));
    }
    // A field is refused when it would not fit what is left of the label's budget.
    EXPECT_TRUE(ExpandZebraTemplate("{price,200}", values, 260, out));
    EXPECT_FALSE(ExpandZebraTemplate("{price,200}", values, 250, out));
}

TEST_P(ZebraTest, ABadTemplateFailsTheLabel) {
    StartSerial(26, "255\t\t\t", "A1,1,0,1,1,1,N,{price,12x}\n");
    AddLabel(1, "1", "x", 1, 1);
    EXPECT_EQ(PrintLabel(), kPrintFailed);
    EXPECT_EQ(Labels(), 1);
    EXPECT_TRUE(printer->Labels().empty());
}

TEST_P(ZebraTest, FlowControlPacesTheLineAndAStoppedLineFailsTheLabel) {
    ShortenTimeouts({{"zebra.xon", 3000}});
    StartSerial(26, "30\t\t\t");
    AddLabel(1, "1", "x", 1, 1);
    // The printer stops the line: the label asks it again, then goes byte by byte as it allows.
    printer->XoffAtStatus(200ms);
    EXPECT_EQ(PrintLabel(), "OK:");
    ASSERT_TRUE(WaitLabels(1));
    EXPECT_EQ(printer->StatusRequests(), 2);

    // XOFF and nothing more: the printer is given its time, then the label fails and stays;
    // the simulator records any label byte sent after the one already on its way.
    ShortenTimeouts({{"zebra.xon", 300}});
    AddLabel(1, "1", "x", 1, 1);
    printer->XoffAtStatus(0ms);
    EXPECT_EQ(PrintLabel(), kPrintFailed);
    EXPECT_EQ(Labels(), 1);
    EXPECT_EQ(printer->BytesSinceXoff(), 1u);
}

TEST_P(ZebraTest, ALabelQueuedDuringTheRunStaysForTheNext) {
    ShortenTimeouts({{"zebra.xon", 5000}});
    StartSerial(26, "30\t\t\t");
    AddLabel(1, "1", "first", 1, 1);
    printer->XoffAtStatus(500ms);
    auto reply = std::async(std::launch::async, [&] { return PrintLabel(); });
    // The first label is on its way, held by the printer.
    ASSERT_TRUE(WaitFor([&] { return printer->BytesSinceXoff() == 1; }, 5s));
    AddLabel(2, "2", "second", 2, 1);
    EXPECT_EQ(reply.get(), "OK:");
    ASSERT_TRUE(WaitLabels(1));
    EXPECT_EQ(db->Scalar(Format("SELECT plu FROM label WHERE eqId = %d", kEqId)), "2");
}

TEST_P(ZebraTest, APortFileGetsTheSameBytes) {
    TempDir dir;
    const std::string port = dir / "lp0";
    WriteFile(port, "");
    AddPrinter(26, 6, "30\tf1\tf2\t" + port);
    StartServer();
    AddLabel(1, "123", "Молоко", 12.5, 1);
    EXPECT_EQ(Info(), "OK:Zebra\t1\tПШК \"Zebra\"");
    EXPECT_EQ(PrintLabel(), "OK:");
    sim::Violations seen;
    const auto labels = sim::ParseEpl(ReadFile(port), seen);
    EXPECT_TRUE(seen.Seen().empty());
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].commands,
              Layout30(Pad("Молоко", 30), Pad("", 30), "000000000123", "  12.50", Pad("f1", 30), Pad("f2", 30)));
    EXPECT_EQ(Labels(), 0);
}

// Each layout prints the price in a field of seven characters (the template's {price,7} too): a
// wider price is never cut to it; the label is refused and stays in the table.
TEST_P(ZebraTest, APriceWiderThanItsFieldIsRefusedAndTheLabelKept) {
    const FixedField& f = FixedFieldOf("Zebra", "price");
    TempDir dir;
    const struct {
        int eqId;
        const char* layout;
        const char* tpl;
        const char* field;   // the command that prints the price
    } layouts[] = {{40, "30", "", "A250,110,0,2,2,3,N,"},
                   {41, "25", "", "A80,125,0,3,2,2,N,"},
                   {42, "255", "A1,1,0,1,1,1,N,{price,7}\n", "A1,1,0,1,1,1,N,"}};
    for (const auto& l : layouts) {
        WriteFile(dir / std::to_string(l.eqId), "");
        AddPrinter(26, 6, std::string(l.layout) + "\t\t\t" + (dir / std::to_string(l.eqId)), l.tpl, l.eqId);
    }
    StartServer();
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        const std::string port = dir / std::to_string(l.eqId);
        CheckFixedField(
            f,
            [&](const std::string& code) {
                WriteFile(port, "");
                AddLabel(1, code, "Goods", code == kWidestCode ? f.widest : f.tooWide, 1, "2024-01-05 00:00:00",
                         l.eqId);
                const std::string reply = PrintLabel(l.eqId);
                if (reply != "OK:") return reply + (Labels(l.eqId) == 1 ? "" : " (the label went)");
                sim::Violations seen;
                for (const auto& label : sim::ParseEpl(ReadFile(port), seen))
                    for (const std::string& c : label.commands)
                        if (c.rfind(l.field, 0) == 0) return c.substr(std::strlen(l.field));
                return std::string("no price printed");
            },
            "\"9999.99\"", "ERROR:Цена товара 9002 не помещается в поле устройства.", [&] { return LogText(); });
        EXPECT_TRUE(ReadFile(port).empty()) << "the refused label reached the printer";
    }
}

TEST_P(ZebraTest, AnUnreachablePrinterAnswersThatItDoesNot) {
    // A missing port file, the switched-off port and an interface-6 row without a device name.
    const std::pair<int, const char*> rows[] = {
        {30, "30\t\t\t/nonexistent/lp9"}, {31, "30\t\t\tОТКЛ."}, {32, "30\t\t"}};
    for (const auto& [eqId, info] : rows) AddPrinter(26, 6, info, {}, eqId);
    StartServer();
    for (const auto& [eqId, info] : rows) {
        SCOPED_TRACE(info);
        AddLabel(1, "1", "x", 1, 1, "2024-01-05 00:00:00", eqId);
        EXPECT_EQ(PrintLabel(eqId), kNotAnswering);
        EXPECT_EQ(Info(eqId), "OK:\t0\tПШК \"Zebra\"");
        EXPECT_EQ(Labels(eqId), 1);
    }
}

// A row on an interface the printers do not take (1, the network) keeps the switched-off port and
// never works; the log says why each time the device is made, at the start and by EQ_UPDATE.
TEST_P(ZebraTest, ARowOnAnInterfaceThePrinterDoesNotTakeIsLoggedWithTheReason) {
    AddPrinter(26, 1, "30\t\t\t", {}, 30);
    AddPrinter(63, 0, "30\t\t\t", {}, 31);
    StartServer();
    const std::string line = "[EqEnum] Оборудование 30 (ПШК \"Zebra\"): интерфейс связи 1 \"Ethernet (клиент)\" эта "
                             "модель не поддерживает, ее интерфейсы: 0 \"RS-232\", 2 \"Centronics\", 6 \"Драйвер "
                             "устройства\"";
    auto count = [&] {
        size_t n = 0;
        const std::string log = LogText();
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(), 1u) << LogText();
    EXPECT_EQ(Command("EQ_UPDATE:30"), "OK:");
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(PrintLabel(30), "ERROR:Оборудование 30 не работает.");
    // A row on an interface of its model says nothing.
    EXPECT_EQ(LogText().find("Оборудование 31 ("), std::string::npos);
}

class ZebraQueueTest : public ZebraTest {
protected:
    void StartQueues() {
        if (!PrivatePrintServer::Available()) GTEST_SKIP() << "cupsd (cups-daemon) is not installed";
        ASSERT_TRUE(queues.Start()) << queues.Log();
    }
    void TearDown() override {
        ZebraTest::TearDown();
        queues.Stop();
    }
    PrivatePrintServer queues;
};

TEST_P(ZebraQueueTest, EachLabelIsOneRawJobAndAStoppedQueueIsOffline) {
    StartQueues();
    if (IsSkipped() || HasFatalFailure()) return;
    AddPrinter(26, 6, "25\tf1\t\tLabelQueue");
    AddPrinter(26, 6, "25\tf1\t\t" + queues.Uri("StoppedQueue"), {}, 30);
    StartServer();
    AddLabel(1, "77", "Чай", 3, 1);
    AddLabel(2, "78", "Кофе", 4, 2);
    EXPECT_EQ(Info(), "OK:Zebra\t1\tПШК \"Zebra\"");
    EXPECT_EQ(PrintLabel(), "OK:");
    EXPECT_EQ(Labels(), 0);
    std::vector<std::string> jobs;
    ASSERT_TRUE(WaitFor([&] { return (jobs = queues.Jobs()).size() == 2; }, 10s, 50ms)) << queues.Log();
    const char* const names[] = {"Чай", "Кофе"};
    for (size_t i = 0; i < 2; ++i) {
        sim::Violations seen;
        const auto labels = sim::ParseEpl(jobs[i], seen);
        EXPECT_TRUE(seen.Seen().empty());
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(jobs[i].substr(0, 9), "\nN\neR0,0\n");
        EXPECT_EQ(labels[0].commands[12], "A8,0,0,2,1,1,N,\"" + Pad(names[i], 22) + "\"");
        EXPECT_EQ(labels[0].copies, int(i + 1));
    }

    // A stopped queue is an offline printer: nothing is sent and the label stays.
    AddLabel(1, "79", "Сок", 5, 1, "2024-01-05 00:00:00", 30);
    EXPECT_EQ(PrintLabel(30), kNotAnswering);
    EXPECT_EQ(Info(30), "OK:\t0\tПШК \"Zebra\"");
    EXPECT_EQ(Labels(30), 1);

    // The print server goes away.
    queues.Stop();
    AddLabel(3, "80", "Мёд", 6, 1);
    EXPECT_EQ(PrintLabel(), kNotAnswering);
    EXPECT_EQ(Labels(), 1);
    EXPECT_EQ(queues.Jobs().size(), 2u);
}

}  // namespace

SQL_BACKENDS(ZebraBackends);
INSTANTIATE_TEST_SUITE_P(Sqlite, ZebraTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });
INSTANTIATE_TEST_SUITE_P(Sqlite, ZebraQueueTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

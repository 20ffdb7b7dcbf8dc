// The Titan-A register end to end: control commands through the server's own equipment table,
// the register's web interface simulated on loopback, rows checked in the database.
#include <algorithm>
#include <vector>

#include "common/format.h"
#include "common/text.h"
#include "tests/server/registers/titan/titan_fixture.h"
#include "tests/support/family/refused_commands.h"
#include "tests/support/test_support.h"

using nlohmann::json;

namespace {

const char* const kName = "КСА \"Титан-А\"";
// In UTC this is 08:20:30 of that day, so the dates and times expected in the replies include a
// shift of two hours.
constexpr int64_t kT = 1710490830;  // read by the server as 15.03.2024 10:20:30

std::string U(const char* cp1251) { return Cp1251ToUtf8(cp1251); }

// The brace list becomes an object because each element is a pair that starts with a string; kind
// is used as the member's name, so "F" gives {"F": items}. The operator number 3 is what the
// history import has to show later.
json Doc(int id, int no, const char* kind, json items) {
    return json{{"id", id}, {"no", no}, {"datetime", kT}, {"oper_id", 3}, {kind, std::move(items)}};
}

}  // namespace

// Tests that run on SQLite alone, as the instantiation further down says.
class TitanDevice : public TitanTest {
protected:
    // Every history row of the register as text, sorted, for comparing imports.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        ISqlDbLib& sql = db->Db();
        sql.ClearSql();
        sql.AppendSql("SELECT ticketNumber, operationType, plu, q, summa, department, paymentType, documentType,"
                      " price, sFlag, factoryNumber FROM history WHERE eqId = ?");
        sql.BindInt(kTitanEqId);
        // An ASSERT needs a void function, and this one returns the rows, so a failed query is
        // reported and the result stays empty or short.
        EXPECT_TRUE(sql.Execute());
        while (sql.Fetch()) {
            std::string row;
            // Columns are counted from 1, and the 11 must follow the SELECT list when a column is
            // added or removed.
            for (int c = 1; c <= 11; ++c) {
                std::string v;
                sql.GetText(c, v);
                // The bar keeps neighbours apart: without it 1 and 12 would read the same as 11
                // and 2.
                row += v + "|";
            }
            rows.push_back(row);
        }
        sql.CloseCursor();
        // The query has no ORDER BY, so the database may return equal contents in different
        // orders; sorting makes two imports comparable.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// A suite of its own, so that its scenario can run on more databases than the tests of
// TitanDevice.
class TitanBackends : public TitanTest {};

// ---- receipts (one scenario on every backend) -------------------------------------------------

TEST_P(TitanBackends, ReceiptIsPostedReadBackFromTheJournalAndClosedInHistory) {
    StartServer();
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 2, 25, 2);
    AddTicketRow(2, 1, "5678", kTitanBread, 30, 1, 30, 1, 2);
    AddTicketRow(3, 2, "", "Скидка", 0, 0, -5, 0);
    AddTicketRow(4, 0, "", "Спасибо", 0, 0, 0, 0);

    // After the kind of receipt (0 a sale, 1 a return) come the sums by payment form. Goods of 25
    // and 30 less the discount of 5 make 50, paid as 40 in cash and 10 by the second form.
    EXPECT_EQ(Command("PRINT_TICKET:73\t1\t0\t40\t10\t0\t0"), "OK:1\t15.03.2024\t10:20:30");

    // The milk shows its department 2 but not its tax 1, the bread its tax 2 but not its
    // department 1, because a 1 is the register's default. Cash goes last and without a number,
    // while the other form is number 2 here and paymentType 1 in history.
    json expected = {{"F",
                      {{{"S", {{"code", 1234}, {"name", U(kTitanMilk)}, {"price", 12.5}, {"qty", 2.0}, {"dep", 2}}}},
                       {{"S", {{"code", 5678}, {"name", U(kTitanBread)}, {"price", 30.0}, {"tax", 2}}}},
                       {{"D", {{"sum", -5.0}}}},
                       {{"C", {{"cm", U("Спасибо")}}}},
                       {{"P", {{"sum", 10.0}, {"no", 2}}}},
                       {{"P", {{"sum", 40.0}}}}}}};
    EXPECT_EQ(LastBody("/cgi/chk"), expected);
    // Goods, discount and the two payments (cash is what the total leaves after form 2), closed
    // with the receipt's number and the register's factory number.
    const std::string closed = "sFlag IS NULL AND ticketNumber = '1' AND factoryNumber = '123'";
    // Two goods, one discount and two payments make five; the comment line is printed but leaves
    // no history row.
    EXPECT_EQ(HistoryRows(closed), 5);
    EXPECT_EQ(HistoryRows(closed + " AND operationType = 1 AND plu = '1234' AND q = 2 AND summa = 25"), 1);
    EXPECT_EQ(HistoryRows(closed + " AND operationType = 2 AND summa = -5"), 1);
    EXPECT_EQ(HistoryRows(closed + " AND operationType = 4 AND paymentType = 0 AND summa = 40"), 1);
    EXPECT_EQ(HistoryRows(closed + " AND operationType = 4 AND paymentType = 1 AND summa = 10"), 1);
    EXPECT_EQ(TicketRows(), 0);
}

SQL_BACKENDS(TitanBackends);

TEST_P(TitanDevice, ReturnReceiptGoesAsRWithNegativeRowsAndNoPayments) {
    StartServer();
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:73\t1\t1\t12.5\t0\t0\t0"), "OK:1\t15.03.2024\t10:20:30");
    const json body = LastBody("/cgi/chk");
    ASSERT_TRUE(body.contains("R")) << body.dump();
    // The receipt sent to the register still ends with a payment, although none is written to
    // history below.
    EXPECT_EQ(body["R"].back(), (json{{"P", {{"sum", 12.5}}}}));
    // The ticket row was entered with positive numbers; the sign is turned when the row is closed
    // as a return, so 1 and 12.5 become -1 and -12.5.
    EXPECT_EQ(HistoryRows("operationType = 1 AND q = -1 AND summa = -12.5 AND documentType = 1 AND sFlag IS NULL"), 1);
    EXPECT_EQ(HistoryRows("operationType = 4"), 0);
}

TEST_P(TitanDevice, FreeSaleGoesAsItsDepartmentCodeAndRoundingMakesLaterDiscountsWhole) {
    StartServer();
    AddTicketRow(1, 1, "", "Разное", 7, 1, 7, 12);
    AddTicketRow(2, 2, "", "Скидка", 0, 0, -1, 0);
    AddTicketRow(3, 3, "", "Округление", 0, 0, -0.25, 0);
    AddTicketRow(4, 2, "", "Скидка", 0, 0, -0.5, 0);
    // The cash equals 7 less 1 less 0.5, so the rounding line's 0.25 is not part of the sum to
    // pay.
    ASSERT_EQ(Command("PRINT_TICKET:73\t1\t0\t5.5\t0\t0\t0"), "OK:1\t15.03.2024\t10:20:30");
    // A row without a goods code gets its department followed by eleven zeros: department 12 gives
    // 1200000000000. The number is beyond 32 bits, hence the LL. The discount after the rounding
    // line is the one that carries all.
    json expected = {{"F",
                      {{{"S", {{"code", 1200000000000LL}, {"name", U("Разное")}, {"price", 7.0}, {"dep", 12}, {"ctype", 0}}}},
                       {{"D", {{"sum", -1.0}}}},
                       {{"D", {{"sum", -0.5}, {"all", 1}}}},
                       {{"P", {{"sum", 5.5}}}}}}};
    EXPECT_EQ(LastBody("/cgi/chk"), expected);
    EXPECT_EQ(HistoryRows("operationType = 1 AND plu = '1200000000000'"), 1);
    // The rounding line itself writes nothing.
    EXPECT_EQ(HistoryRows("operationType = 2"), 2);
    EXPECT_EQ(HistoryRows("operationType = 4 AND summa = 5.5"), 1);
}

TEST_P(TitanDevice, ReceiptThatNeverReachesTheJournalIsTakenBack) {
    StartServer();
    // The journal is what proves a receipt: with no entry there the command has to fail and take
    // back the rows it had prepared.
    reg->LoseNextReceipt();
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:73\t1\t0\t12.5\t0\t0\t0"), "ERROR:Ошибка печати чека");
    EXPECT_EQ(HistoryRows(), 0);
    EXPECT_EQ(TicketRows(), 0);
}

TEST_P(TitanDevice, RefusedReceiptKeepsTheRegistersReasonAndTakesItsRowsBack) {
    StartServer();
    struct Case {
        const char* name;
        sim::TitanSim::Fault fault;
        double cash;
        const char* reply;
    };
    const Case cases[] = {
        // The register's own code: its text from the register's descriptions.
        {"short payment", {}, 1, "ERROR:Недостаточно оплаты"},
        // A code with the field and line it is about.
        {"field", {"/cgi/chk", 200, R"({"err":[{"e":"x10","f":"price","line":3}]})"}, 12.5,
         "ERROR:Неверное значение: поле price: строка 3"},
        // A plain word with its parameters.
        {"word", {"/cgi/chk", 200, R"({"err":{"e":"Busy","p":[1,"a"]}})"}, 12.5, "ERROR:Busy with [1,\"a\"]"},
        {"status", {"/cgi/chk", 403}, 12.5, "ERROR:Доступ запрещен"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row's fault is a default one with an empty path and must not be queued, since
        // it would hit the next request. There the register refuses by itself, because 1.00 does
        // not cover 12.50.
        if (c.fault.path == "/cgi/chk") reg->FailNext(c.fault);
        // Added anew for each case, as a refused receipt removes its rows from the ticket table.
        AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
        EXPECT_EQ(Command(Format("PRINT_TICKET:73\t1\t0\t%.2f\t0\t0\t0", c.cash)), c.reply);
        EXPECT_EQ(HistoryRows(), 0);
        EXPECT_EQ(TicketRows(), 0);
    }
    // Checked after the loop: none of the four refusals may leave a receipt behind.
    EXPECT_TRUE(reg->Journal().empty());
}

TEST_P(TitanDevice, ReceiptPrintedDespiteAFailedAnswerIsFoundInTheJournal) {
    StartServer();
    sim::TitanSim::Fault lost{"/cgi/chk", 500};
    // The register carries the receipt out and still answers 500, so the answer alone would make a
    // printed receipt look failed. Reporting an error here would invite a second printing.
    lost.carriedOut = true;
    reg->FailNext(lost);
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:73\t1\t0\t12.5\t0\t0\t0"), "OK:1\t15.03.2024\t10:20:30");
    // The goods row and the cash payment, closed with the number that was found in the journal.
    EXPECT_EQ(HistoryRows("sFlag IS NULL AND ticketNumber = '1'"), 2);
    EXPECT_EQ(TicketRows(), 0);
}

// ---- goods ----------------------------------------------------------------------------------

TEST_P(TitanDevice, GoodsLoadReplacesTheRegistersTable) {
    StartServer();
    // Goods 9999 are not in the database, so their absence afterwards shows that the table was
    // replaced and not added to.
    reg->SetGoods(json::array({{{"Code", 9999}, {"Name", "old"}, {"Price", 1}, {"Dep", 1}, {"Grp", 1}, {"Tax", 1},
                                {"Qty", 0}, {"Flg", 0}}}));
    std::vector<std::string> progress;
    EXPECT_EQ(client->Command("SEND_PLU:73", &progress), "OK:");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "PROGRESS:2\t2");
    // Groups 0 and -1 both arrive as group 1; the blocked bread is told apart by flag 128. The
    // quantity goes as 0 although the database holds 10.
    json expected = {
        {"1234", {{"Code", 1234}, {"Name", U(kTitanMilk)}, {"Price", 12.5}, {"Dep", 2}, {"Grp", 1}, {"Tax", 1}, {"Qty", 0}, {"Flg", 0}}},
        {"5678", {{"Code", 5678}, {"Name", U(kTitanBread)}, {"Price", 30}, {"Dep", 1}, {"Grp", 1}, {"Tax", 2}, {"Qty", 0}, {"Flg", 128}}}};
    EXPECT_EQ(reg->Goods(), expected);
    // A full load has to go as PUT; a POST on the same target would add to the table.
    EXPECT_FALSE(LastBody("/cgi/tbl/PLU", "PUT").is_null());
}

TEST_P(TitanDevice, MarkedOnlyLoadDeletesEachCodeThenAddsTheList) {
    StartServer();
    // 5678 is on the server's list and has to be renewed, while 9999 is unknown to the server and
    // has to survive this kind of load.
    reg->SetGoods(json::array({{{"Code", 5678}, {"Name", "old"}, {"Price", 1}, {"Dep", 1}, {"Grp", 1}, {"Tax", 1},
                                {"Qty", 0}, {"Flg", 0}},
                               {{"Code", 9999}, {"Name", "kept"}, {"Price", 1}, {"Dep", 1}, {"Grp", 1}, {"Tax", 1},
                                {"Qty", 0}, {"Flg", 0}}}));
    // The trailing 1 asks for the marked load, which adds to the register's table instead of
    // replacing it.
    EXPECT_EQ(Command("SEND_PLU:73\t1"), "OK:");
    std::vector<std::string> seen;
    // Other requests, such as reading the state, are left out, so that the comparison covers just
    // the order of the table calls.
    for (const auto& r : reg->Requests())
        if (r.target.rfind("/cgi/tbl", 0) == 0) seen.push_back(r.method + " " + r.target);
    // 1234 was not there (404 is fine); every goods row goes, whatever its mark.
    EXPECT_EQ(seen, (std::vector<std::string>{"DELETE /cgi/tbl/PLU/1234", "DELETE /cgi/tbl/PLU/5678", "POST /cgi/tbl/PLU"}));
    const json goods = reg->Goods();
    // 1234 is new, 5678 is renewed and 9999 is kept.
    EXPECT_EQ(goods.size(), 3u);
    EXPECT_EQ(goods["9999"]["Name"], "kept");
    EXPECT_EQ(goods["5678"]["Name"], U(kTitanBread));
}

TEST_P(TitanDevice, EmptyGoodsListCountsAsLoaded) {
    ASSERT_TRUE(db->Exec("DELETE FROM offlineplu"));
    StartServer();
    EXPECT_EQ(Command("SEND_PLU:73"), "OK:");
    // The empty table really goes out, and the register answers it with code 194, as the client
    // test shows. For this command that code has to count as success.
    EXPECT_EQ(LastBody("/cgi/tbl/PLU", "PUT"), json::array());
}

// ---- history ----------------------------------------------------------------------------------

TEST_P(TitanDevice, JournalIsImportedOnceHoweverOftenItIsRead) {
    // Quantities are switched on so that stock movements show. Goods 1234 start at 10, and the
    // void of receipt 4 brings 1 back, which gives the 11 checked below.
    StartServer(1, true);
    // The first discount follows a goods line and belongs to it; the second is marked subt and
    // belongs to the receipt so far. Goods with code 0 are a free sale and get no plu in history.
    reg->AddDocument(Doc(1, 1, "F",
                         {{{"S", {{"code", 1234}, {"price", 12.5}, {"qty", 2}, {"sum", 25}, {"dep", 2}}}},
                          {{"D", {{"sum", -2}}}},
                          {{"S", {{"code", 0}, {"price", 5}, {"qty", 1}, {"sum", 5}, {"dep", 3}}}},
                          {{"D", {{"sum", -1}, {"subt", 1}}}},
                          {{"P", {{"sum", 20}}}},
                          {{"P", {{"sum", 7}, {"no", 2}}}}}));
    reg->AddDocument(Doc(2, 2, "R", {{{"S", {{"code", 5678}, {"price", 30}, {"qty", 2}, {"sum", 60}, {"dep", 1}}}},
                                     {{"P", {{"sum", 60}}}}}));
    // A cash movement keeps its sign: -50 is money taken out and becomes a row of operation type
    // 5.
    reg->AddDocument(Doc(3, 3, "IO", {{{"IO", {{"sum", -50}}}}}));
    reg->AddDocument(Doc(4, 4, "F", {{{"S", {{"code", 1234}, {"price", 12.5}, {"qty", 1}, {"sum", 12.5}, {"dep", 2}}}},
                                     {{"P", {{"sum", 12.5}}}}}));
    // A void names the receipt it cancels by number, here 4, and its rows are made from that
    // receipt's goods and payment.
    reg->AddDocument(Doc(5, 5, "VD", {{{"VD", {{"no", 4}}}}, {{"P", {{"sum", 12.5}}}}}));
    reg->AddDocument(Doc(6, 6, "Z1", json::array()));

    ASSERT_EQ(Command("GET_HISTORY:73"), "OK:");
    const std::vector<std::string> once = Rows();
    const double stock = db->Number("SELECT q FROM plu WHERE plu = '1234'");
    // The simulator still holds the same six documents, so the second import meets each of them
    // again and must add nothing.
    ASSERT_EQ(Command("GET_HISTORY:73"), "OK:");
    EXPECT_EQ(Rows(), once);
    // By document: six rows from the first sale, two from the return, one from the cash movement,
    // two from receipt 4, two from its void and none from the Z1 report.
    EXPECT_EQ(once.size(), 13u);
    // The void gave receipt 4's goods back once, however often the journal is read.
    EXPECT_EQ(stock, 11);
    EXPECT_EQ(db->Number("SELECT q FROM plu WHERE plu = '1234'"), stock);

    const std::string r1 = "ticketNumber = '1' AND factoryNumber = '123' AND documentType = 0 AND ";
    // A line discount carries its line's goods; a subtotal discount none.
    EXPECT_EQ(HistoryRows(r1 + "operationType = 2 AND summa = -2 AND plu = '1234' AND price = 12.5 AND department = 2"), 1);
    EXPECT_EQ(HistoryRows(r1 + "operationType = 2 AND summa = -1 AND plu IS NULL AND department = 0"), 1);
    EXPECT_EQ(HistoryRows(r1 + "operationType = 1 AND plu IS NULL AND summa = 5"), 1);
    EXPECT_EQ(HistoryRows(r1 + "operationType = 4 AND paymentType = 0 AND summa = 20"), 1);
    EXPECT_EQ(HistoryRows(r1 + "operationType = 4 AND paymentType = 1 AND summa = 7"), 1);
    EXPECT_EQ(HistoryRows("ticketNumber = '2' AND documentType = 1 AND operationType = 1 AND q = -2 AND summa = -60"), 1);
    EXPECT_EQ(HistoryRows("ticketNumber = '2' AND documentType = 1 AND operationType = 4 AND summa = -60"), 1);
    EXPECT_EQ(HistoryRows("ticketNumber = '3' AND documentType = 2 AND operationType = 5 AND summa = -50"), 1);
    // The void annuls receipt 4 with negative copies; its own payment writes nothing.
    EXPECT_EQ(HistoryRows("ticketNumber = '5' AND documentType = 3"), 2);
    EXPECT_EQ(HistoryRows("ticketNumber = '5' AND documentType = 3 AND operationType = 1 AND q = -1 AND summa = -12.5"), 1);
    // The operator is the oper_id that Doc puts into each document.
    EXPECT_EQ(db->Scalar(Format("SELECT operator FROM history WHERE eqId = %d AND ticketNumber = '3'", kTitanEqId)), "3");
}

TEST_P(TitanDevice, DocumentThatDoesNotReadEndsTheImportAfterTheOnesBefore) {
    StartServer();
    reg->AddDocument(Doc(1, 1, "F", {{{"S", {{"code", 1234}, {"price", 12.5}, {"qty", 1}, {"sum", 12.5}}}}}));
    // One pair of braces fewer than in its neighbours: F becomes an object {"S": ...} instead of a
    // list of items, which makes the document unreadable.
    reg->AddDocument(Doc(2, 2, "F", {{"S", {{"code", 1234}}}}));
    reg->AddDocument(Doc(3, 3, "F", {{{"S", {{"code", 5678}, {"price", 30}, {"qty", 1}, {"sum", 30}}}}}));
    EXPECT_EQ(Command("GET_HISTORY:73"), "ERROR:Невозможно выполнить команду. Ошибка в данных.");
    // The import works through the journal in order, so receipt 1 is stored before the bad
    // document stops it, and receipt 3 is not reached.
    EXPECT_EQ(HistoryRows("ticketNumber = '1'"), 1);
    EXPECT_EQ(HistoryRows("ticketNumber = '3'"), 0);
}

// ---- service, info --------------------------------------------------------------------------

TEST_P(TitanDevice, ServiceSubCommandsReachTheRegister) {
    StartServer();
    // The drawer sum expected below is 7.00: cash is form 1 in this report, its later entry
    // replaces the 5.5, and the 3 of form 0 is not added.
    reg->SetPayReport(json::parse(R"([{"no":0,"sum":3},{"no":1,"sum":5.5},{"no":1,"sum":7}])"));
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"SERVICE:73;X_REPORT:0\t0", "OK:"},
        {"SERVICE:73;Z_REPORT:0\t0", "OK:"},
        {"SERVICE:73;X_REPORT:0\t1", "ERROR:Команда не поддерживается данным устройством"},
        {"SERVICE:73;GET_DATE:", "OK:15.03.2024"},
        {"SERVICE:73;GET_TIME:", "OK:10:20:30"},
        {"SERVICE:73;OPEN_DRAWER:0", "OK:"},
        {"SERVICE:73;GET_DRAWERSUMMA:0", "OK:7.00"},
        {"SERVICE:73;CASH_IN:0\t100", "OK:"},
        {"SERVICE:73;CASH_OUT:0\t50.5", "OK:"},
        {"SERVICE:73;REPEAT_TICKET:0", "ERROR:Чек не найден"},
        {"SERVICE:73;BEEP:", "ERROR:Команда не поддерживается данным устройством"},
    };
    for (const Case& c : cases) EXPECT_EQ(Command(c.command), c.reply) << c.command;
    // The X report reaches the register as 10 and the Z report as 0, in the order of the commands.
    // The X report with type 1 was refused and adds no entry.
    EXPECT_EQ(reg->Reports(), (std::vector<int>{10, 0}));
    EXPECT_EQ(reg->DrawerOpenings(), 1);
    std::vector<json> cash;
    // Reports and cash movements share one journal, so the cash documents are picked out by their
    // IO member.
    for (const json& doc : reg->Journal())
        if (doc.contains("IO")) cash.push_back(doc["IO"][0]["IO"]["sum"]);
    // CASH_OUT sends its positive 50.5 as a negative sum, which is how the register tells it from
    // CASH_IN.
    EXPECT_EQ(cash, (std::vector<json>{100.0, -50.5}));
}

// Every number a command carries is read strictly and held against its field before the register
// is asked anything: no low byte of a report type or a clock field, no absolute value of a cash
// amount, no amount read as 0 where there is none.
TEST_P(TitanDevice, CommandNumbersThatAreNoNumbersOrDoNotFitReachNothing) {
    StartServer();
    // Gives the PRINT_TICKET lines below something to print, so they can be refused for their
    // numbers alone.
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    // Text that does not read as a number gives the format error, and a number that reads but does
    // not fit its field gives the data error. The 2O in SET_TIME ends in a letter, so it belongs
    // to the first kind.
    const std::string format = "ERROR:Неправильный формат команды";
    const std::string data = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const std::vector<RefusedCommand> refused = {
        {"SERVICE:73;Z_REPORT:0\tx", format},
        {"SERVICE:73;Z_REPORT:0\t0x1", format},
        {"SERVICE:73;X_REPORT:0\t", format},
        {"SERVICE:73;Z_REPORT:0\t99999999999999999999", data},
        {"SERVICE:73;CASH_IN:0\t1e3", format},
        {"SERVICE:73;CASH_IN:0\tx", format},
        {"SERVICE:73;CASH_IN:100", format},
        {"SERVICE:73;CASH_IN:0\t-5", data},
        {"SERVICE:73;CASH_OUT:0\t-50.5", data},
        {"SERVICE:73;CASH_IN:0\t10000000000000.00", data},
        {"SERVICE:73;SET_DATE:256\t1\t2024", data},
        {"SERVICE:73;SET_DATE:1\t1\t20245", data},
        {"SERVICE:73;SET_TIME:10\t256\t0", data},
        {"SERVICE:73;SET_TIME:10\t2O\t0", format},
        {"PRINT_TICKET:73\t1\t0\t-12.5", data},
        {"PRINT_TICKET:73\t1\t0\t12345678901234567890", data},
        {"PRINT_TICKET:73\t1\t256\t1", data},
    };
    // The second function counts requests, so that a refusal sent after the register was already
    // asked would show up.
    ExpectRefusedUnsent(refused, [&](const std::string& line) { return Command(line); },
                        [&] { return reg->Requests().size(); });
    // 256 is a whole number that fits an integer, so it passes the reading and is refused as an
    // unsupported report type. Cut to a byte it would be 0, the ordinary Z report, which closes
    // the shift.
    EXPECT_EQ(Command("SERVICE:73;Z_REPORT:0\t256"), "ERROR:Команда не поддерживается данным устройством");
    EXPECT_TRUE(reg->Reports().empty());
    EXPECT_TRUE(reg->Journal().empty());
    EXPECT_EQ(TicketRows(), 1) << "a refused receipt keeps its rows";

    // A row's goods code is a whole 64-bit number, its sums exact, before the register hears of it.
    for (const char* row : {"plu = '12x4'", "price = 10000000000000", "q = -10000000000000"}) {
        // The table holds a single row here, so the statement needs no WHERE. One column is
        // spoiled in each pass.
        ASSERT_TRUE(db->Exec(Format("UPDATE ticket SET %s", row)));
        const size_t before = reg->Requests().size();
        EXPECT_EQ(Command("PRINT_TICKET:73\t1\t0\t12.5").rfind("ERROR:", 0), 0u) << row;
        EXPECT_EQ(reg->Requests().size(), before) << row;
        // Puts back the three columns, whichever was spoiled, so that the next pass fails for its
        // own reason.
        ASSERT_TRUE(db->Exec("UPDATE ticket SET plu = '1234', price = 12.5, q = 1"));
    }
    EXPECT_EQ(TicketRows(), 1);
    EXPECT_EQ(Command("SERVICE:73;SET_TIME:23\t59\t58"), "OK:");
    // The greatest amount that is taken; 0.01 more is the 10000000000000.00 refused above.
    EXPECT_EQ(Command("SERVICE:73;CASH_IN:0\t9999999999999.99"), "OK:");
}

TEST_P(TitanDevice, RepeatTicketPrintsACopyOfTheLastReceipt) {
    StartServer();
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    ASSERT_EQ(Command("PRINT_TICKET:73\t1\t0\t12.5\t0\t0\t0"), "OK:1\t15.03.2024\t10:20:30");
    // The command carries no receipt number; the server has to learn from the register which
    // receipt was the last.
    EXPECT_EQ(Command("SERVICE:73;REPEAT_TICKET:0"), "OK:");
    EXPECT_EQ(LastBody("/cgi/chk"), json::parse(R"({"L":[{"L":{"no":1}}]})"));
}

TEST_P(TitanDevice, ClockIsSetThroughTheServiceAccountOnly) {
    StartServer();
    // The register's clock is set as a whole, so setting the date has to keep the time: 10:20:30
    // goes along with the new date in the first request below.
    EXPECT_EQ(Command("SERVICE:73;SET_DATE:01\t02\t2025"), "OK:");
    EXPECT_EQ(Command("SERVICE:73;GET_DATE:"), "OK:01.02.2025");
    // Single digits are accepted and padded, 5 and 9 going out as 05 and 09, and the date set
    // before is kept.
    EXPECT_EQ(Command("SERVICE:73;SET_TIME:23\t5\t9"), "OK:");
    EXPECT_EQ(Command("SERVICE:73;GET_TIME:"), "OK:23:05:09");
    EXPECT_EQ(Command("SERVICE:73;GET_DATE:"), "OK:01.02.2025");
    std::vector<std::string> users;
    // The user is recorded next to the target, so a clock request sent with the usual account
    // would break the comparison.
    for (const auto& r : reg->Requests())
        if (r.target.rfind("/cgi/proc/setclock", 0) == 0) users.push_back(r.target + " " + r.user);
    EXPECT_EQ(users, (std::vector<std::string>{"/cgi/proc/setclock?2025-02-01T10:20:30 service",
                                               "/cgi/proc/setclock?2025-02-01T23:05:09 service"}));
}

TEST_P(TitanDevice, InfoIsTheFactoryNumberFromTheSerial) {
    StartServer();
    struct Case {
        const char* serial;
        std::string reply;
    };
    // Both numbers fit one rule, in which a character that is no digit counts as 0: AB123 reads as
    // 00123, which is 123, and 12-34 as 12034.
    const Case cases[] = {
        {"AB123", Format("OK:123\t1\t%s", kName)},
        {"12-34", Format("OK:12034\t1\t%s", kName)},
        {"", Format("OK:\t0\t%s", kName)},  // no number: the register cannot be told apart
    };
    for (const Case& c : cases) {
        // The serial changes while the server runs, so GET_INFO has to ask the register again and
        // may not answer from an earlier state.
        reg->SetSerial(c.serial);
        EXPECT_EQ(Command("GET_INFO:73"), c.reply) << c.serial;
    }
}

TEST_P(TitanDevice, RegisterErrorInTheStateStillGivesTheFactoryNumber) {
    StartServer();
    const char* state = R"({"serial":"AB456","time":1710490830,"err":"x51"})";
    reg->FailNext({"/cgi/state", 200, state});
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:456\t1\t%s", kName));
    // A fault serves one request, so it is queued again for the state that the goods load reads
    // before it sends the table.
    reg->FailNext({"/cgi/state", 200, state});
    EXPECT_EQ(Command("SEND_PLU:73"), "OK:");
    EXPECT_EQ(reg->Goods().size(), 2u);
}

// ---- faults ---------------------------------------------------------------------------------

TEST_P(TitanDevice, FailuresOfTheExchangeGiveTheirTexts) {
    StartServer();
    struct Case {
        const char* name;
        sim::TitanSim::Fault fault;
        std::string reply;  // a prefix of the reply
    };
    // The flags after a fault's body are a deflated body, a deflated body cut short, a leading
    // mark and a connection cut off, followed by the delay. The late answer waits 1500 ms against
    // the 1000 ms set for titan.answer in the fixture.
    const Case cases[] = {
        {"server error", {"", 500}, "ERROR:Неизвестная ошибка: 500"},
        {"not found", {"", 404}, "ERROR:Функция не найдена"},
        {"late answer", {"", 200, R"({"serial":"AB123"})", false, false, false, false, std::chrono::milliseconds(1500)},
         "ERROR:Оборудование не отвечает"},
        {"not JSON", {"", 200, "<html>"}, "ERROR:Ошибка в ответе: "},
        // The error does not fail the read, but a state without a serial names no register.
        {"state with an error", {"", 200, R"({"err":"x51"})"}, "ERROR:Неизвестная ошибка"},
        {"cut off", {"", 200, R"({"serial":"AB123","time":1710490830})", false, false, false, true}, "ERROR:"},
    };
    for (const Case& c : cases) {
        reg->FailNext(c.fault);
        const std::string reply = Command("SEND_PLU:73");
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.name << ": " << reply;
        // Some rows expect little more than ERROR:, so these two checks demand a text after it,
        // and one that is not the text of success.
        EXPECT_NE(reply, "ERROR:") << c.name;
        EXPECT_NE(reply, "ERROR:OK") << c.name;
        // The register works again at once; an answer that came late is not taken for the next.
        EXPECT_EQ(Command("GET_INFO:73"), Format("OK:123\t1\t%s", kName)) << c.name;
    }
}

TEST_P(TitanDevice, DeflatedAndMarkedAnswersAreRead) {
    StartServer();
    const char* state = R"({"serial":"AB777","time":1710490830})";
    // The fourth value asks for a deflated body; for the marked answer further down it is the
    // sixth that is set.
    reg->FailNext({"/cgi/state", 200, state, true});
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:777\t1\t%s", kName));
    reg->FailNext({"/cgi/state", 200, state, false, false, true});
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:777\t1\t%s", kName));
    // A deflated body that stops half way is no answer at all.
    reg->FailNext({"/cgi/state", 200, state, true, true});
    // The goods load is used here because its reply carries the reason, while GET_INFO turns a
    // failed read into status 0.
    EXPECT_EQ(Command("SEND_PLU:73").rfind("ERROR:Ошибка в ответе: ", 0), 0u);
}

// Every integer the register's answers carry, given a number its field cannot hold: a bad answer
// with the field's name, never a value made up by the conversion.
TEST_P(TitanDevice, NumbersThatDoNotFitTheirFieldAreBadAnswers) {
    StartServer();
    struct Field {
        const char* name;
        bool wide;            // 64 bits, else 32
        const char* path;     // the answer that carries it
        const char* command;
        // A plain function pointer, so the lambdas below must capture nothing to convert to it.
        std::string (*body)(const std::string& name, const std::string& number);
        const char* reply;    // a prefix of the reply, the field's name follows when it ends in '"'
    };
    const auto member = [](const std::string& name, const std::string& number) {
        return R"({"serial":"AB123",")" + name + "\":" + number + "}";
    };
    // For id and no the member appears twice in the object; nlohmann's parser keeps the later
    // value, so the number under test replaces the 1.
    const auto document = [](const std::string& name, const std::string& number) {
        return R"([{"id":1,"no":1,"F":[],")" + name + "\":" + number + "}]";
    };
    const auto item = [](const std::string& name, const std::string& number) {
        // name is "<item kind>.<member>".
        const std::string kind = name.substr(0, name.find('.')), key = name.substr(name.find('.') + 1);
        // The name S.code with 7.5 gives a document whose F list holds {"S":{"code":7.5}}.
        return R"([{"id":1,"no":1,"F":[{")" + kind + R"(":{")" + key + "\":" + number + "}}]}]";
    };
    // The name is ignored, as the member under test is fixed; the parameter stays to match the
    // common signature.
    const auto payForm = [](const std::string&, const std::string& number) {
        return R"([{"sum":1,"no":)" + number + "}]";
    };
    const auto errorLine = [](const std::string&, const std::string& number) {
        return R"({"err":{"e":"x10","f":"price","line":)" + number + "}}";
    };
    // Members of the answer itself fail while it is being read, and the text names them. Members
    // of a document's items fail later, when the import turns them into rows, and give the general
    // data error.
    const char* const kState = "ERROR:Ошибка в ответе: number \"";
    const char* const kData = "ERROR:Невозможно выполнить команду. Ошибка в данных.";
    const Field fields[] = {
        {"time", true, "/cgi/state", "SEND_PLU:73", member, kState},
        {"ltime", true, "/cgi/state", "SEND_PLU:73", member, kState},
        {"JrnTime", true, "/cgi/state", "SEND_PLU:73", member, kState},
        {"chkId", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"currZ", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"IsWrk", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"BegSmen", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"Fiscalization", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"FskMode", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"SKNOState", false, "/cgi/state", "SEND_PLU:73", member, kState},
        {"id", false, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"beg_id", false, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"no", false, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"oper_id", false, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"Pending", false, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"datetime", true, "/cgi/chk", "GET_HISTORY:73", document, kState},
        {"S.code", true, "/cgi/chk", "GET_HISTORY:73", item, kData},
        {"S.dep", false, "/cgi/chk", "GET_HISTORY:73", item, kData},
        {"P.no", false, "/cgi/chk", "GET_HISTORY:73", item, kData},
        {"IO.no", false, "/cgi/chk", "GET_HISTORY:73", item, kData},
        {"VD.no", false, "/cgi/chk", "GET_HISTORY:73", item, kData},
        {"Total", true, "/cgi/proc/lastreceipt", "SERVICE:73;REPEAT_TICKET:0", member, kState},
        {"NRcpt", false, "/cgi/proc/lastreceipt", "SERVICE:73;REPEAT_TICKET:0", member, kState},
        {"NOper", false, "/cgi/proc/lastreceipt", "SERVICE:73;REPEAT_TICKET:0", member, kState},
        {"GMTTime", true, "/cgi/proc/lastreceipt", "SERVICE:73;REPEAT_TICKET:0", member, kState},
        {"no", false, "/cgi/rep/pay", "SERVICE:73;GET_DRAWERSUMMA:0", payForm, kState},
        {"line", false, "/cgi/tbl/PLU", "SEND_PLU:73", errorLine, kState},
    };
    // One past the field's greatest value, and a fraction where an integer is due (the other
    // bounds are the kit's own test).
    for (const Field& f : fields) {
        // 9223372036854775808 is 2 to the power 63 and 2147483648 is 2 to the power 31, each one
        // more than the signed type holds.
        for (const std::string number : {f.wide ? "9223372036854775808" : "2147483648", "7.5"}) {
            SCOPED_TRACE(std::string(f.name) + " = " + number);
            reg->FailNext({f.path, 200, f.body(f.name, number)});
            std::string reply = f.reply;
            // A reply that ends in a quote is completed to number "chkId" and the like, so an
            // error about another field would not pass.
            if (reply.back() == '"') reply += std::string(f.name) + "\"";
            const std::string got = Command(f.command);
            EXPECT_EQ(got.substr(0, reply.size()), reply) << got;
        }
    }
    // None of the bad journals may have left a row, not even for the part read before the bad
    // number.
    EXPECT_EQ(HistoryRows(), 0);
    // The greatest numbers that fit, and a whole number written with an exponent, are numbers.
    reg->FailNext({"/cgi/state", 200, member("chkId", "2147483647")});
    // 2147483647 is the greatest signed 32-bit value.
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:123\t1\t%s", kName));
    reg->FailNext({"/cgi/state", 200, member("time", "1.7104908e9")});
    // 1.7104908e9 is exactly 1710490800, so the exponent form loses nothing when read as an
    // integer.
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:123\t1\t%s", kName));
    // A clock that fits 64 bits but not the register's shift is no date, not an overflow.
    reg->FailNext({"/cgi/state", 200, member("time", "9223372036854775807")});
    EXPECT_EQ(Command("SERVICE:73;GET_DATE:"), "OK:00.00.0000");
}

TEST_P(TitanDevice, WrongCredentialsAreRefusedAndNeverLogged) {
    // Set before the start; the simulator keeps its own password, so each request is turned down.
    SetSetting("TitanPassword", "271828");
    StartServer();
    EXPECT_EQ(Command("SEND_PLU:73"), "ERROR:Кассир не авторизован");
    // GET_INFO reports the refusal as an empty number with status 0 instead of an error.
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:\t0\t%s", kName));
    EXPECT_EQ(LogText().find("271828"), std::string::npos);
}

TEST_P(TitanDevice, AccountsComeFromTheSettings) {
    // The arguments are the usual user and password, then the service user and password, matching
    // the four settings below.
    reg->SetAccounts("kassa", "5555", "tech", "7777");
    SetSetting("TitanUser", "kassa");
    SetSetting("TitanPassword", "5555");
    SetSetting("TitanServiceUser", "tech");
    SetSetting("TitanServicePassword", "7777");
    StartServer();
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:123\t1\t%s", kName));
    // GET_INFO used the usual account; setting the clock is what brings the service account into
    // play.
    EXPECT_EQ(Command("SERVICE:73;SET_TIME:8\t0\t0"), "OK:");
    EXPECT_EQ(LogText().find("7777"), std::string::npos);
}

TEST_P(TitanDevice, RegisterThatIsOffAnswersNothing) {
    // A free port has no listener, so connecting fails and the simulator is left out altogether.
    SetSetting("TitanPort", std::to_string(FreeTcpPort()));
    StartServer();
    EXPECT_EQ(Command("GET_INFO:73"), Format("OK:\t0\t%s", kName));
    EXPECT_EQ(Command("SEND_PLU:73"), "ERROR:Оборудование не отвечает");
    AddTicketRow(1, 1, "1234", kTitanMilk, 12.5, 1, 12.5, 2);
    EXPECT_EQ(Command("PRINT_TICKET:73\t1\t0\t12.5\t0\t0\t0"), "ERROR:Оборудование не отвечает");
    // The rows are taken back when the register cannot be reached, just as when it refuses the
    // receipt.
    EXPECT_EQ(TicketRows(), 0);
}

// TitanPort is read as every number from outside: a value that is no port is named in the log and
// the register keeps its designed port 80, never the port its leading digits spell.
TEST_P(TitanDevice, APortSettingThatIsNoPortIsNamedAndNeverRead) {
    const std::string port = std::to_string(reg->Port());
    StartServer();
    struct Case {
        std::string value;
        bool taken;
    };
    // The first four contain the right port in a form that is not a plain number, so a lenient
    // reading would still reach the simulator and be noticed. A leading plus is accepted.
    const Case cases[] = {
        {port + "x", false}, {" " + port, false}, {port + ".0", false}, {"0x" + port, false},
        {"+" + port, true},  {port, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SetSetting("TitanPort", c.value);
        // Taken before EQ_UPDATE, so that a request made while the device is set up again would
        // count as well.
        const size_t asked = reg->Requests().size();
        // The server is already running, and this command makes it read the changed setting.
        ASSERT_EQ(Command("EQ_UPDATE:73"), "OK:");
        const std::string info = Command("GET_INFO:73");
        // The log grows over the passes, but the value stands in quotes in the message, so a line
        // from an earlier case cannot match a later one.
        const std::string named =
            Format("[Титан-А] Значение TitanPort \"%s\" не номер порта от 1 до 65535: порт 80", c.value.c_str());
        EXPECT_EQ(LogText().find(named) != std::string::npos, !c.taken);
        if (c.taken) {
            EXPECT_EQ(info, Format("OK:123\t1\t%s", kName));
        } else {
            // The reply itself is not checked here, since it depends on what listens on port 80 of
            // the machine; the simulator must simply not have been asked.
            EXPECT_EQ(reg->Requests().size(), asked);
        }
    }
}

// GoogleTest applies an instantiation to the whole suite, so the test defined after this line runs
// too.
TITAN_SQLITE_ONLY(TitanDevice);

// The goods reach the register with the table: a table the register does not take leaves every
// mark for the next load.
TEST_P(TitanDevice, GoodsKeepTheirMarksUntilTheRegisterTakesTheTable) {
    struct Case {
        const char* what;
        const char* command;
        sim::TitanSim::Fault fault;
    };
    // Two rows have the register refuse the table, and the last drops the connection, so the
    // server cannot know whether the table was taken. In each the mark has to stay.
    const Case cases[] = {
        {"full load, table refused", "SEND_PLU:73", {"/cgi/tbl/PLU", 500, R"({"err":[{"e":"busy"}]})"}},
        {"marked load, table refused", "SEND_PLU:73\t1", {"/cgi/tbl/PLU", 500, R"({"err":[{"e":"busy"}]})"}},
        {"marked load, hang-up on the table", "SEND_PLU:73\t1", {"/cgi/tbl/PLU", 200, "{}", false, false, false, true}},
    };
    StartServer();
    // The fixture marks the milk and not the bread, so the count is 1 until a load succeeds.
    const std::string marked = Format("SELECT COUNT(*) FROM offlineplu WHERE eqId = %d AND flag = 1", kTitanEqId);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reg->FailNext(c.fault);
        // The wording of the error differs between the cases and does not matter here, so just the
        // prefix is checked.
        EXPECT_EQ(Command(c.command).rfind("ERROR:", 0), 0u);
        EXPECT_EQ(db->Count(marked), 1);
    }
    // The same mark that survived three failures is cleared once the register takes the list.
    EXPECT_EQ(Command("SEND_PLU:73\t1"), "OK:");
    EXPECT_EQ(db->Count(marked), 0);
}

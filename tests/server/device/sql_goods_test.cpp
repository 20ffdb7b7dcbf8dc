// Goods and client look-ups, client accounts, equipment rows, receipt rows and events on both
// backends; the plug-in library.
#include <gtest/gtest.h>

#include "common/fault_point.h"
#include "common/format.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "server/device/device_hooks.h"
#include "server/device/ravl_lib.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_render.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"

namespace {

// Goods tests write their rows straight into the tables through db and then read them back through
// the device's own dev.sql, so the look-ups are checked against data they did not write. A failed
// ASSERT_TRUE inside a helper ends only that helper: the test is marked failed, but its body runs
// on.
class Goods : public SqlCase {
protected:
    // price, q, sq, dq, discount ("NULL" or a number), lockPlu
    void AddPlu(const std::string& plu, double price, double q = 0, double sq = 0, double dq = 0,
                const std::string& discount = "NULL", int lock = 0, const std::string& section = "") {
        // The discount goes in as bare SQL text, so "NULL" becomes a real NULL, which the look-up
        // treats differently from 0. Department is fixed at 3. The price keeps two decimals and
        // the quantities three.
        ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, discount, q, sq, dq, "
                             "lockPlu, taxGroup, isMarkers, typeMarker) VALUES (" +
                             SqlQuote(section) + ", " + SqlQuote(plu) + ", " + SqlQuote("name " + plu) +
                             Format(", %.2f, 3, %s, %.3f, %.3f, %.3f, %d, NULL, 0, 0)", price, discount.c_str(), q, sq,
                                    dq, lock)));
    }
    // The plu is SQL text too and is not quoted here: a caller passes it with its quotes, as in
    // "'a''1'". The default NULL makes a row tied to no single goods.
    void AddDiscount(double discount, const std::string& plu = "NULL") {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO discounts (discount, plu) VALUES (%.2f, %s)", discount, plu.c_str())));
    }
    void AddClient(const std::string& code, const std::string& track2, double discount = 0, double credit = 100) {
        ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES (" +
                             SqlQuote(code) + ", " + SqlQuote("n" + code) +
                             Format(", %.2f, %.2f, 0, ", discount, credit) + SqlQuote(track2) + ")"));
    }
};

}  // namespace

TEST_P(Goods, ALookUpRightAfterTheDatabaseEndedEverySessionStillAnswers) {
    if (GetParam() != SqlBackend::PostgreSql) GTEST_SKIP() << "the embedded database has no sessions to end";
    CTestDevice dev(1);
    AddPlu("777", 12.5);
    PluRecord r;
    double q = 1;
    // Shows that the device's connection works before it is cut, so the second look-up really
    // meets a session that was alive and then ended.
    ASSERT_TRUE(dev.sql->GetPlu("777", "", &q, &r));
    // A restart of the database server: the device's connection is dead when the next scan comes.
    ASSERT_TRUE(db->EndOtherSessions());
    // Without this reset the values of the first look-up could satisfy the checks below.
    r = PluRecord{};
    ASSERT_TRUE(dev.sql->GetPlu("777", "", &q, &r)) << db->LogText();
    EXPECT_EQ(r.found, 1);
    EXPECT_DOUBLE_EQ(r.salePrice, 12.5);
}

TEST_P(Goods, LookUpFindsOneUnlockedRowWithItsDiscount) {
    CTestDevice dev(1);
    // The quote in the code runs through the insert, the look-up and the match against discounts;
    // unescaped, it would break the statement.
    AddPlu("a'1", 10, 5, 0, 0, "5");
    AddDiscount(10);
    AddDiscount(3, "'a''1'");
    // A row for other goods. Were it counted, the smallest discount would be 1 instead of 3.
    AddDiscount(1, "'other'");
    PluRecord r;
    double q = 1;
    ASSERT_TRUE(dev.sql->GetPlu("a'1", "", &q, &r));
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.plu, "a'1");
    EXPECT_EQ(r.pluName, "name a'1");
    EXPECT_EQ(r.department, 3);
    EXPECT_DOUBLE_EQ(r.discount, 3);   // the smallest of its own 5 and the rows 10 and 3
    EXPECT_DOUBLE_EQ(r.salePrice, 10);

    // The discount is NULL here, so noDiscount is set and even the general row of 10 is not
    // applied.
    AddPlu("nodisc", 7);
    ASSERT_TRUE(dev.sql->GetPlu("nodisc", "", &q, &r));
    EXPECT_EQ(r.noDiscount, 1);
    EXPECT_EQ(r.discount, 0);

    // A discount of 0 counts as none: the matching rows give theirs.
    AddPlu("zero", 7, 0, 0, 0, "0");
    // The row of 3 belongs to a'1, so only the general 10 matches these goods.
    ASSERT_TRUE(dev.sql->GetPlu("zero", "", &q, &r));
    EXPECT_DOUBLE_EQ(r.discount, 10);
}

TEST_P(Goods, DiscountsApplyOnlyWithinTheirDatesAndHours) {
    CTestDevice dev(1);
    AddPlu("a", 10, 5, 0, 0, "5");
    // PostgreSQL gets a typed timestamp literal, the other backend plain quoted text.
    auto ts = [&](const char* t) {
        return GetParam() == SqlBackend::PostgreSql ? Format("TIMESTAMP '%s'", t) : Format("'%s'", t);
    };
    // The column name picks the pair to fill, dateFrom and dateTo or timeFrom and timeTo; the
    // other pair is left out of the insert, so each row tests one kind of limit.
    auto add = [&](double discount, const char* from, const char* to, const char* column) {
        ASSERT_TRUE(db->Exec(Format("INSERT INTO discounts (discount, %sFrom, %sTo) VALUES (%.2f, ", column, column,
                                    discount) +
                             ts(from) + ", " + ts(to) + ")"));
    };
    add(1, "2000-01-01 00:00:00", "2000-12-31 23:59:59", "date");   // long over
    add(4, "2000-01-01 00:00:00", "2100-12-31 23:59:59", "date");
    add(2, "2000-01-01 00:00:00", "2000-01-01 00:00:00", "time");   // one second after midnight only
    // Its hours span the whole day, and it still loses to the 4 above. With the goods' own 5 the
    // candidates are 4, 4.5 and 5, so 4 is expected.
    add(4.5, "2000-01-01 00:00:00", "2000-01-01 23:59:59", "time");
    PluRecord r;
    double q = 1;
    ASSERT_TRUE(dev.sql->GetPlu("a", "", &q, &r));
    // 2 applies only at 00:00:00; a run at that very second would see it.
    EXPECT_TRUE(r.discount == 4 || r.discount == 2) << r.discount;
    // A row's quantity is a threshold the purchase must pass.
    ASSERT_TRUE(db->Exec("DELETE FROM discounts"));
    ASSERT_TRUE(db->Exec("INSERT INTO discounts (discount, q) VALUES (3, 2)"));
    // The threshold is strict: a purchase of 2 does not pass a row of 2, so the goods' own 5
    // stays. A purchase of 3 passes it, and the smaller 3 wins.
    q = 2;
    ASSERT_TRUE(dev.sql->GetPlu("a", "", &q, &r));
    EXPECT_DOUBLE_EQ(r.discount, 5);
    q = 3;
    ASSERT_TRUE(dev.sql->GetPlu("a", "", &q, &r));
    EXPECT_DOUBLE_EQ(r.discount, 3);
}

TEST_P(Goods, LookUpLeavesTheRecordEmptyForNoneTwoOrLocked) {
    CTestDevice dev(1);
    AddPlu("twice", 1);
    AddPlu("twice", 2);
    AddPlu("locked", 1, 0, 0, 0, "NULL", 1);
    PluRecord r;
    for (const char* code : {"missing", "twice", "locked", ""}) {
        SCOPED_TRACE(code);
        // Finding nothing usable is still an answer: the call returns true and only found tells
        // the caller. False is kept for calls that cannot be made, such as the null code below.
        ASSERT_TRUE(dev.sql->GetPlu(code, "", nullptr, &r));
        EXPECT_EQ(r.found, 0);
        EXPECT_TRUE(r.plu.empty());
        EXPECT_TRUE(r.pluName.empty());
    }
    // Two matching rows are logged as an error although the call returns true. The text is
    // compared as it stands, so rewording the message breaks this check.
    EXPECT_NE(db->LogText().find("Ошибка. Обнаружено более 1 записи на код товара twice"), std::string::npos);
    EXPECT_FALSE(dev.sql->GetPlu(nullptr, "", nullptr, &r));
    // The same null section is refused only once this flag is set; the loop above ran with an
    // empty section.
    Flags(true, false);
    EXPECT_FALSE(dev.sql->GetPlu("a", nullptr, nullptr, &r));   // a section is needed
}

TEST_P(Goods, StockAndStepDecideWhetherTheGoodsMayBeSold) {
    Flags(false, true);
    CTestDevice dev(1);
    AddPlu("a", 10, 1, 0, 0);
    AddPlu("b", 10, 10, 0.5, 0);
    AddPlu("c", 10, 1, 0, 0.5);
    // The goods are sold when the quantity is within stock plus dq and is a multiple of sq, if sq
    // is set. For a, 1.5 exceeds the stock of 1. For b, 1.25 is no multiple of 0.5 but 1.5 is. For
    // c, 1 + 0.5 allows 1.5 and refuses 1.501.
    struct Case {
        const char* plu;
        double q;
        int found;
    } cases[] = {{"a", 1.5, 0}, {"a", 1, 1}, {"b", 1.25, 0}, {"b", 1.5, 1}, {"c", 1.5, 1}, {"c", 1.501, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Format("%s %.3f", c.plu, c.q));
        PluRecord r;
        ASSERT_TRUE(dev.sql->GetPlu(c.plu, "", &c.q, &r));
        EXPECT_EQ(r.found, c.found);
        EXPECT_FALSE(r.plu.empty());   // the record stays filled
    }
}

TEST_P(Goods, FindByPriceCountsUnlockedGoodsOfThatPrice) {
    CTestDevice dev(1);
    AddPlu("a", 5);
    AddPlu("b", 7);
    AddPlu("c", 7, 0, 0, 0, "NULL", 1);
    AddPlu("d", 7, 0, 0, 0, "2.5");
    PluRecord r;
    // The first argument is the position among the matches, counted from 1. At price 7 the locked
    // c is skipped, so b is number 1 and d number 2.
    ASSERT_TRUE(dev.sql->FindPluByPrice(2, "", 0, &r, 7));
    EXPECT_EQ(r.plu, "d");
    EXPECT_EQ(r.found, 1);
    EXPECT_DOUBLE_EQ(r.discount, 2.5);
    ASSERT_TRUE(dev.sql->FindPluByPrice(1, "", 0, &r, 7));
    EXPECT_EQ(r.noDiscount, 1);
    // A position past the last match returns true with found 0, while a price of 0 is refused with
    // false.
    ASSERT_TRUE(dev.sql->FindPluByPrice(3, "", 0, &r, 7));
    EXPECT_EQ(r.found, 0);
    EXPECT_FALSE(dev.sql->FindPluByPrice(1, "", 0, &r, 0));
}

TEST_P(Goods, ClientsByCodeOrTrack2WithTheirDiscount) {
    CTestDevice dev(1);
    AddClient("c'1", "t'1", 5);
    AddClient("dup", "t2");
    AddClient("dup", "t3");
    // The client's own discount is 5 and this row gives 2, so the smaller 2 is expected; the row
    // for another code would give 1 if it were counted.
    ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount, code) VALUES (2, 'c''1')"));
    ASSERT_TRUE(db->Exec("INSERT INTO clientDiscount (discount, code) VALUES (1, 'other')"));
    ClientRecord r;
    ASSERT_TRUE(dev.sql->GetClient("c'1", &r, nullptr));
    EXPECT_EQ(r.clientName, "nc'1");
    EXPECT_DOUBLE_EQ(r.discount, 2);
    // With an empty code the client is searched by track2.
    ASSERT_TRUE(dev.sql->GetClient("", &r, "t'1"));
    EXPECT_EQ(r.code, "c'1");
    // Unlike goods, a duplicate client is a false return. The record still held c'1 from the call
    // before, so the empty code shows that a failed look-up clears it.
    EXPECT_FALSE(dev.sql->GetClient("dup", &r, nullptr));
    EXPECT_TRUE(r.code.empty());
    EXPECT_NE(db->LogText().find("Ошибка. Обнаружено более 1 записи на код клиента dup"), std::string::npos);
    EXPECT_FALSE(dev.sql->GetClient("none", &r, nullptr));
    EXPECT_FALSE(dev.sql->GetClient(nullptr, &r, nullptr));
    EXPECT_FALSE(dev.sql->GetClient("", &r, ""));
}

TEST_P(Goods, CreditAndAccumulatedSums) {
    CTestDevice dev(1);
    AddClient("c'1", "t", 0, 100);
    EXPECT_TRUE(dev.sql->DecreaseClientCredit(30, "c'1"));   // credit not kept: unchanged
    EXPECT_EQ(db->Number("SELECT credit FROM client"), 100);
    EXPECT_NE(db->LogText().find("[WARNING] Учет кредита выключен"), std::string::npos);
    EXPECT_NE(db->LogText().find("[DEBUG] Корректировка кредита по клиенту c'1 на сумму 30.00"), std::string::npos);
    // The third flag turns credit keeping on, so the same call now takes 30 from 100 and leaves
    // 70.
    Flags(false, false, true);
    EXPECT_TRUE(dev.sql->DecreaseClientCredit(30, "c'1"));
    EXPECT_EQ(db->Number("SELECT credit FROM client"), 70);
    // A receipt without a client is no error: an empty or null code returns true. The accumulated
    // sum below stays 12.5, not 25, because the null call adds nothing.
    EXPECT_TRUE(dev.sql->DecreaseClientCredit(30, ""));
    EXPECT_TRUE(dev.sql->AddClientAccumSumma(12.5, "c'1"));
    EXPECT_TRUE(dev.sql->AddClientAccumSumma(12.5, nullptr));
    EXPECT_EQ(db->Number("SELECT accumSumma FROM client"), 12.5);
}

TEST_P(Goods, EquipmentRowsOfThisServerOneByOne) {
    ServerSqlFlags f;
    f.serverId = 2;
    SetServerSqlFlags(f);
    CTestDevice dev(1);
    // Binary literals are written differently by the two backends, so the four bytes are spelled
    // once for each; without data the column is NULL.
    auto add = [&](int server, const std::string& port, bool withData) {
        std::string data = withData ? (GetParam() == SqlBackend::PostgreSql ? "'\\x00ff2700'::bytea" : "X'00FF2700'")
                                    : "NULL";
        ASSERT_TRUE(db->Exec(Format("INSERT INTO equipment (serverId, sectionId, eqType, version, mode, interface, "
                                    "netNumber, factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, "
                                    "flowControl, eqInfo, paymTermId, videoTermId, lockNal, prim, eqData) VALUES "
                                    "(%d, 'S', 26, 1, 3, 2, 1, 'F1', 'sw', ",
                                    server) +
                             SqlQuote(port) + ", 9600, 0, 8, 1, 0, 'info''x', 0, 0, 0, '', " + data + ")"));
    };
    add(2, "/dev/a", true);
    add(3, "/dev/b", false);
    add(2, "/dev/c", false);
    std::vector<EquipmentRecord> rows;
    // Each call gives one row, and -1 asks for every row of this server. The loop needs the final
    // End, since that call also closes the cursor.
    EquipmentRecord r;
    while (dev.sql->GetEquipment(&r, -1) == CSqlManager::RowRead::Row) rows.push_back(r);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].portNumber, "/dev/a");
    EXPECT_EQ(rows[0].eqType, 26);
    EXPECT_EQ(rows[0].baudRate, 9600);
    EXPECT_EQ(rows[0].eqInfo, "info'x");
    // The zero bytes at both ends must survive: read as a C string, the data would be empty
    // instead of four bytes long.
    EXPECT_EQ(rows[0].eqData, (std::vector<uint8_t>{0x00, 0xFF, 0x27, 0x00}));
    EXPECT_EQ(rows[0].eqDataLength, 4);
    EXPECT_TRUE(rows[1].eqData.empty());
    EXPECT_EQ(rows[1].eqDataLength, 0);
    EXPECT_EQ(dev.sql->equipmentCursorOpen, 0);
    ASSERT_EQ(dev.sql->GetEquipment(&r, rows[1].eqId), CSqlManager::RowRead::Row);
    EXPECT_EQ(r.portNumber, "/dev/c");
    // A read by id also ends with its own End, which finishes it before the next read with other
    // arguments.
    EXPECT_EQ(dev.sql->GetEquipment(&r, rows[1].eqId), CSqlManager::RowRead::End);

    // Another server's rows, asked for by its number.
    ASSERT_EQ(dev.sql->GetEquipment(&r, -1, 3), CSqlManager::RowRead::Row);
    EXPECT_EQ(r.portNumber, "/dev/b");
    EXPECT_EQ(dev.sql->GetEquipment(&r, -1, 3), CSqlManager::RowRead::End);

    // A read that breaks off after its first row is a failure, not the end of the rows; the cursor
    // is closed and the next read begins again at the first row.
    ArmFaultPoint("equipment.read=fail");
    EXPECT_EQ(dev.sql->GetEquipment(&r, -1), CSqlManager::RowRead::Row);
    EXPECT_EQ(dev.sql->GetEquipment(&r, -1), CSqlManager::RowRead::Failed);
    EXPECT_EQ(dev.sql->equipmentCursorOpen, 0);
    ArmFaultPoint("");
    size_t again = 0;
    while (dev.sql->GetEquipment(&r, -1) == CSqlManager::RowRead::Row) ++again;
    // Both rows of server 2 come again. Had the read gone on from where it broke off, only one
    // would be left.
    EXPECT_EQ(again, 2u);
    // The earlier failure does not stick: a read that reaches its end clears it.
    EXPECT_FALSE(dev.sql->FetchFailed());
}

TEST_P(Goods, ReceiptRowsAndEvents) {
    CTestDevice dev(6);
    ASSERT_TRUE(dev.sql->InsertTicketRow(6, 1, "p'1", "Молоко 'M'", 2, 10, 1.5, 15));
    EXPECT_EQ(db->Scalar("SELECT pluName FROM ticket WHERE plu = 'p''1'"), "Молоко 'M'");
    ASSERT_TRUE(dev.sql->DeleteTicket(&dev));
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket"), 0);

    // Storno and void notify the linked video terminal; a wrong sum does not.
    auto video = std::make_shared<CTestDevice>(8, "", 1, kModeVideoTerminal);
    // Only number 8 resolves to the terminal. The lambda holds video by reference, so the finder
    // is reset below while video still exists.
    SetDeviceFinder([&](int eqId) { return eqId == 8 ? std::static_pointer_cast<ICashReg>(video) : nullptr; });
    dev.videoTermId = 8;
    int data = 0;
    EXPECT_TRUE(dev.WriteEvent(kEventStorno, "FN'1", nullptr, &data));
    EXPECT_TRUE(dev.WriteEvent(kEventVoid, "FN'1", nullptr, &data));
    // This event carries a ticket record, so its row gets a ticket number; the two events above
    // pass null and are stored with NULL.
    TicketEventRecord wrong{"T'9", {}, "FN2"};
    wrong.date.year = 2026, wrong.date.month = 2, wrong.date.day = 28, wrong.date.hour = 9;
    EXPECT_TRUE(dev.WriteEvent(kEventWrongSum, "", &wrong, &data));
    EXPECT_FALSE(dev.WriteEvent(4, "", nullptr, &data));
    SetDeviceFinder(nullptr);
    ASSERT_EQ(video->notices.size(), 2u);
    EXPECT_EQ(video->notices[0].first, kNoticeStorno);
    EXPECT_EQ(video->notices[1].first, kNoticeVoid);
    // The terminal receives the caller's own pointer, not a copy of the value.
    EXPECT_EQ(video->notices[0].second, &data);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE factoryNumber = 'FN''1' AND ticketNumber IS NULL"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM events WHERE eventType = 3 AND ticketNumber = 'T''9' AND eqId = 6"), 1);
}

TEST_P(Goods, PlugInTranslatesCodesAndWithoutItCodesPassUnchanged) {
    CTestDevice dev(1);
    AddPlu("42", 10);
    AddClient("C7", "t");
    PluRecord r;
    ASSERT_TRUE(dev.sql->GetPlu("X42", "", nullptr, &r));
    EXPECT_EQ(r.found, 0);   // no plug-in: "X42" is looked up as it is

    TempRoot root;   // a registry of its own
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, kRavlLibValue, TEST_RAVL_LIB), RegStatus::Ok);
    // Load takes the path from the registry, so the value must be written first.
    ASSERT_TRUE(CRavlLib::Load());
    ASSERT_TRUE(dev.sql->GetPlu("X42", "", nullptr, &r));
    EXPECT_EQ(r.plu, "42");
    // The row's price is 10; the 9 shows that the plug-in also changes the record, not just the
    // code.
    EXPECT_DOUBLE_EQ(r.salePrice, 9);
    ClientRecord c;
    ASSERT_TRUE(dev.sql->GetClient("7", &c, nullptr));
    EXPECT_EQ(c.code, "C7");
    // The row itself says "nC7", so this name can only come from the plug-in.
    EXPECT_EQ(c.clientName, "plug-in");
    // Unloaded before the next attempt, so that IsLoaded below speaks of the refused path and not
    // of this library.
    CRavlLib::Unload();

    ASSERT_EQ(RegSetString(RegHive::LocalMachine, CRegConfig::kKey, kRavlLibValue, "relative/lib.so"), RegStatus::Ok);
    EXPECT_FALSE(CRavlLib::Load());   // only absolute paths are loaded
    EXPECT_FALSE(CRavlLib::IsLoaded());
}

// Test bodies written with TEST_P run only when their suite is given parameters; here Goods gets
// the backends that GetParam() tells apart.
SQL_BACKENDS(Goods);

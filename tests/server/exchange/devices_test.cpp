// Device commands of the exchange: lists loaded into a device, receipts, labels, history reads,
// cashier shifts and service texts, through the real equipment table with recording devices.
#include <gtest/gtest.h>

#include <thread>

#include "common/text.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

// Makes the recording device refuse or accept later commands. It takes the record's mutex itself,
// so a caller must not hold that lock.
void SetFail(int eqId, bool fail) {
    DeviceRecord& d = DeviceOf(eqId);
    std::lock_guard lock(d.mutex);
    d.fail = fail;
}

// The arrays passed to DataFile give their values in this order; a row {2, "10", 7, 0, null} has
// number 2, quantity 7 and no date.
const char* const kListLayout = "npp N(10,0); plu C(18); q N(13,3); bDays N(3,0); bDate D";

}  // namespace

using Devices = CmdFileTest;

TEST_P(Devices, GoodsListIsStoredAndLoadedIntoTheDevice) {
    // The list files carry only codes and quantities, so the goods must exist here first: the name
    // "Чай" checked in the device comes from this table.
    ASSERT_TRUE(db->Exec("INSERT INTO plu (sectionId, plu, pluName, price, department, q, sq, dq, isMarkers, "
                         "typeMarker) VALUES ('', '10', 'Чай', 5, 1, 0, 0, 0, 0, 0), ('', '11', 'Сок', 6, 1, 0, 0, 0, "
                         "0, 0)"));
    DataFile("list.dbf", kListLayout,
             json::array({json::array({0, "10", 2, 0, "2024-06-05"}), json::array({0, "11", 1, 3, "2024-06-05"})}));
    EXPECT_EQ(Carry(1, 80, "list", kDevice).flag, 1);
    EXPECT_TRUE(Gone("list.dbf"));
    // npp 0 becomes 1, and the next row the first free number after it.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 7 AND npp = 1 AND plu = '10'"), 1);
    // The file gives this row both 3 days and a date. The days win and the date is stored as NULL,
    // while the first row has 0 days.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 7 AND npp = 2 AND plu = '11' AND bDate IS NULL "
                        "AND bDays = 3"),
              1);
    EXPECT_EQ(Calls(kDevice), std::vector<std::string>{"LoadPlu(0)"});
    {
        // The block ends the lock before SetFail locks the same mutex further down in this thread.
        DeviceRecord& d = DeviceOf(kDevice);
        std::lock_guard lock(d.mutex);
        ASSERT_EQ(d.plu.size(), 2u);
        EXPECT_EQ(d.plu[0].pluName, "Чай");
    }

    // 81 replaces the row of an existing number and marks it; the device gets marked rows only.
    DataFile("list.dbf", kListLayout, json::array({json::array({2, "10", 7, 0, nullptr})}));
    EXPECT_EQ(Carry(2, 81, "list", kDevice).flag, 1);
    // Still two rows: 81 updates number 2 and leaves number 1 in place. Number 2 held code 11
    // until now and takes code 10 with quantity 7.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 7"), 2);
    EXPECT_DOUBLE_EQ(db->Number("SELECT q FROM offlineplu WHERE eqId = 7 AND npp = 2"), 7);
    EXPECT_EQ(Calls(kDevice).back(), "LoadPlu(1)");

    // A device that fails keeps the data file; the row says why.
    SetFail(kDevice, true);
    DataFile("list.dbf", kListLayout, json::array({json::array({5, "12", 1, 0, nullptr})}));
    const Outcome o = Carry(3, 82, "list", kDevice);
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, ICashReg::BaseErrorText(kErrData));
    EXPECT_TRUE(FileExists(InFolder("list.dbf")));
    // The row is stored before the device is asked, so it remains in the database although the
    // load failed.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 7 AND npp = 5"), 1);
}

TEST_P(Devices, ClientListIsStoredAndLoadedIntoTheDevice) {
    ASSERT_TRUE(db->Exec("INSERT INTO client (code, clientName, discount, credit, accumSumma, track2) VALUES "
                         "('K1', 'Иванов', 5, 0, 0, '')"));
    DataFile("cl.dbf", "npp N(10,0); code C(13)", json::array({json::array({4, "K1"})}));
    EXPECT_EQ(Carry(1, 86, "cl", kDevice).flag, 1);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 7 AND npp = 4 AND code = 'K1'"), 1);
    // K1 keeps number 4 although the file says 9. K2 asks for 4, finds it in use and gets 5.
    DataFile("cl.dbf", "npp N(10,0); code C(13)", json::array({json::array({9, "K1"}), json::array({4, "K2"})}));
    EXPECT_EQ(Carry(2, 88, "cl", kDevice).flag, 1);   // K1 found by its code; K2 new, its number taken
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 7"), 2);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineclient WHERE eqId = 7 AND npp = 5 AND code = 'K2'"), 1);
    EXPECT_EQ(Calls(kDevice), (std::vector<std::string>{"LoadClients(0)", "LoadClients(1)"}));
    DeviceRecord& d = DeviceOf(kDevice);
    std::lock_guard lock(d.mutex);
    ASSERT_FALSE(d.clients.empty());
    EXPECT_EQ(d.clients[0].clientName, "Иванов");
}

TEST_P(Devices, ReceiptIsRegisteredWithItsPayments) {
    const char* layout = "npp N(10,0); operType N(1,0); plu C(18); pluName C(60); price N(13,2); q N(13,3); "
                       "summa N(15,2); department N(3,0); taxGroup N(3,0)";
    // operType 1 is a line of goods and 4 a payment, whose department selects the kind of payment:
    // 0 is cash, and the 3 here ends up in the last sum of PrintTicket. The goods add up to 8 + 2
    // = 10.
    DataFile("t.dbf", layout,
             json::array({json::array({1, 1, "10", U("Чай"), 4, 2, 8, 1, 2}),
                          json::array({2, 1, "11", U("Сок"), 2, 1, 2, 1, 0}),
                          json::array({3, 4, "", "", 0, 0, 5, 0, 0}), json::array({4, 4, "", "", 0, 0, 3, 3, 0})}));
    const Outcome o = Carry(1, 100, "t", kDevice, "1234");
    EXPECT_EQ(o.flag, 1);
    EXPECT_EQ(o.info, "Чек: 42, Дата: 12.12.2026, Время: 10:11:12");
    // 8.00 of payments do not cover 10.00: cash is the rest after the card.
    EXPECT_EQ(Calls(kDevice).back(), "PrintTicket(1234,0,7.00,0.00,0.00,3.00)");
    EXPECT_TRUE(Gone("t.dbf"));
    // Four rows were read but only the two lines of goods are stored; payments go to the device
    // alone.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 7"), 2);
    {
        DeviceRecord& d = DeviceOf(kDevice);
        std::lock_guard lock(d.mutex);
        ASSERT_EQ(d.lines.size(), 2u);
        EXPECT_EQ(d.lines[0].pluName, "Чай");
        EXPECT_EQ(d.lines[0].taxGroup, 2);
    }
    DataFile("t.dbf", layout,
             json::array({json::array({1, 1, "10", "", 4, 2, 10, 1, 0}), json::array({2, 4, "", "", 0, 0, 12, 0, 0})}));
    EXPECT_EQ(Carry(2, 105, "t", kDevice).flag, 1);
    // 105 differs from 100 in the second argument, 1 in place of 0. The payment of 12 covers the
    // 10 of the goods, so it is passed on as it is.
    EXPECT_EQ(Calls(kDevice).back(), "PrintTicket(,1,12.00,0.00,0.00,0.00)");
    // One row, not three: the lines of the earlier receipt are gone when the next one is stored.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM ticket WHERE eqId = 7"), 1);
}

TEST_P(Devices, LabelsAreStoredAndPrinted) {
    DataFile("lab.dbf", "npp N(10,0); plu C(18); pluName1 C(60); pluName2 C(60); info1 C(60); price N(13,2); "
             "q N(13,3); bDate D",
             json::array({json::array({1, "10", U("Чай"), U("чёрный"), "100 g", 5.5, 2, "2024-06-05"})}));
    EXPECT_EQ(Carry(1, 200, "lab", kDevice).flag, 1);
    EXPECT_EQ(Calls(kDevice).back(), "PrintLabels");
    EXPECT_TRUE(Gone("lab.dbf"));
    DeviceRecord& d = DeviceOf(kDevice);
    std::lock_guard lock(d.mutex);
    ASSERT_EQ(d.labels.size(), 1u);
    EXPECT_EQ(d.labels[0].plu, "10");
    // The two names and info1 are joined by carriage returns. The length counts one byte per
    // letter, 3+1+6+1+5 = 16, so it holds only in a single-byte code page. Whatever follows is not
    // compared.
    EXPECT_EQ(d.labels[0].info.substr(0, 16), "Чай\rчёрный\r100 g");
    EXPECT_EQ(d.labels[0].q, 2);
}

// One command row and the call the device must record for it, as its last.
struct ServiceCase {
    long commandId;
    const char* fileName;
    const char* password;
    const char* call;
};

TEST_P(Devices, ServiceAndShiftCommandsReachTheDevice) {
    // Commands with both parts join password and text by a tab, and an empty password becomes one
    // blank, as in "CASH_IN: \t150.00". 101 sends only the password and 210 only the text. The
    // report name loses ".txt", but the sum keeps its ".00".
    const ServiceCase cases[] = {
        {101, "", "12", "Service(REPEAT_TICKET:12)"},
        {102, "150.00", "", "Service(CASH_IN: \t150.00)"},
        {103, "20", "7", "Service(CASH_OUT:7\t20)"},
        {109, "", "", "Service(OPEN_DRAWER:)"},
        {180, "x", "", "Service(X_REPORT: \tx)"},
        {190, "Смена 5.txt", "9", "Service(Z_REPORT:9\tСмена 5)"},
        {210, "Привет", "", "Service(SEND_TODISPLAY:Привет)"},
        {110, "", "55", "OpenCashier(55)"},
        {111, "", "", "CloseCashier"},
        {90, "", "", "ReadHistory"},
    };
    long rowId = 1;
    for (const ServiceCase& c : cases) {
        const Outcome o = Carry(rowId++, c.commandId, c.fileName, kDevice, c.password);
        EXPECT_EQ(o.flag, 1) << c.commandId << " " << o.info;
        EXPECT_EQ(o.info, "") << c.commandId;
        EXPECT_EQ(Calls(kDevice).back(), c.call) << c.commandId;
    }
    // A text longer than its buffer goes empty.
    EXPECT_EQ(Carry(rowId++, 180, std::string(60, 'x'), kDevice).flag, 1);
    // The whole parameter is dropped, the "X_REPORT:" prefix included, and the row still ends with
    // flag 1.
    EXPECT_EQ(Calls(kDevice).back(), "Service()");
}

TEST_P(Devices, RefusalsEndTheRowWithTheStateText) {
    Outcome o = Carry(1, 109, "", 99);
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, "Оборудование неизвестно.");
    // A device of another server gets the same answer as the number 99, which no device has.
    o = Carry(2, 109, "", kOtherServerDevice);
    EXPECT_EQ(o.info, "Оборудование неизвестно.");
    // A number wider than a device number is none, not the device its low bits name (2^32 + 7).
    DataFile("list.dbf", "npp N(10,0); plu C(18); q N(13,3)", json::array({json::array({1, "1", 2})}));
    // Both a plain device command and one that loads a list are tried, since the second could
    // store rows before it looks at the device.
    for (long c : {109L, 80L}) {
        o = Carry(c, c, c == 80 ? "list" : "", 4294967303L);
        EXPECT_EQ(o.flag, 9);
        EXPECT_EQ(o.info, "Значение \"4294967303\" поля EQID вне допустимого диапазона");
    }
    // Had the number been cut to 32 bits, 4294967303 would have become 7 and these calls would
    // have reached kDevice.
    EXPECT_TRUE(Calls(kDevice).empty());
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu"), 0);

    // A device busy with another command refuses the row.
    DeviceRecord& d = DeviceOf(kDevice);
    {
        std::lock_guard lock(d.mutex);
        // With hold set, the history read started below stays inside the device until the flag is
        // cleared and the change is notified.
        d.hold = true;
    }
    std::thread control([&] { table->GetHistory(kDevice, 5); });   // a control connection's command
    {
        std::unique_lock lock(d.mutex);
        // Waits until the other thread is really inside the device; otherwise command 111 could
        // come first and find it free.
        ASSERT_TRUE(d.changed.wait_for(lock, std::chrono::seconds(10), [&] { return d.inside == 1; }));
    }
    // Runs while the first command is still held, but without the record's mutex, which the block
    // above has released.
    o = Carry(3, 111, "", kDevice);
    {
        std::lock_guard lock(d.mutex);
        d.hold = false;
    }
    d.changed.notify_all();
    control.join();
    EXPECT_EQ(o.flag, 9);
    EXPECT_EQ(o.info, "Оборудование 7 занято другим процессом.");

    // Between the stop and the start of a reload there is no table.
    SetEqEnum(nullptr);
    o = Carry(4, 90, "", kDevice);
    // The table is put back before the result is checked, so a failed check cannot leave the
    // server without it.
    SetEqEnum(table);
    EXPECT_EQ(o.info, "Оборудование занято");
}

// TEST_P tests run only for the parameters their suite is instantiated with, so without this line
// none of the tests above would run.
CMDFILE_BACKENDS(Devices);

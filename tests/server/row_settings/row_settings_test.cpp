// The numbers a device takes from its equipment row (a password, a time-out, a register or network
// number, the parts of its parameter text, a port) against the field each goes into. The widest
// value a field holds makes the device; the first beyond it, and a text that is no whole number
// ("1e3", " 7", "-5" where the field has no sign), make none, and the log names the row, the
// setting as the manager calls it and the value (never a password's). A wrapped or cut number
// would be another register's, another password or another wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "server/control/eq_enum.h"
#include "tests/support/family/family_fixture.h"
#include "tests/support/test_support.h"

namespace {

struct RowCase {
    int eqType;
    int interface;
    const char* column;
    std::string value;   // as the column holds it
    bool fits;
    const char* name;    // the setting in the log line
    bool secret = false;
    const char* shown = nullptr;   // what the log line shows, where not the whole value (a part of it)
};

const char* const kTextColumns[] = {"compsw", "factoryNumber", "eqInfo"};

bool IsText(const std::string& column) {
    for (const char* c : kTextColumns)
        if (column == c) return true;
    return false;
}

std::string Literal(const RowCase& c) {
    if (!IsText(c.column)) return c.value;
    std::string quoted = "'";
    for (char ch : c.value) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    return quoted + "'";
}

const std::vector<RowCase>& Cases() {
    static const std::vector<RowCase> cases = {
        // ВМ 8101/8105: the register's number, 32 bits of every frame.
        {10, 0, "factoryNumber", "4294967295", true, "Заводской номер"},
        {10, 0, "factoryNumber", "", true, "Заводской номер"},
        {10, 0, "factoryNumber", "4294967296", false, "Заводской номер"},
        {10, 0, "factoryNumber", "4294967297", false, "Заводской номер"},
        {35, 0, "factoryNumber", "-1", false, "Заводской номер"},
        {35, 0, "factoryNumber", "1e3", false, "Заводской номер"},
        // БСТ-003/004, МТТ-201: the password byte of every frame, the rounding unit.
        {29, 0, "compsw", "255", true, "Сетевой номер хоста"},
        {29, 0, "compsw", "256", false, "Сетевой номер хоста"},
        {47, 0, "compsw", "300", false, "Сетевой номер хоста"},
        {37, 0, "factoryNumber", "0.50", true, "Округлять до"},
        {37, 0, "factoryNumber", "-1", false, "Округлять до"},
        {29, 0, "factoryNumber", "1e3", false, "Округлять до"},
        // The CEQL registers: the link password, 32 bits of the hello.
        {25, 0, "compsw", "4294967295", true, "Пароль кассира", true},
        {70, 0, "compsw", "4294967296", false, "Пароль кассира", true},
        {44, 0, "compsw", "-1", false, "Пароль кассира", true},
        // Штрих-ФР: the password, 4 bytes of every command.
        {17, 0, "compsw", "4294967295", true, "Пароль сис. администр.", true},
        {17, 0, "compsw", "4294967296", false, "Пароль сис. администр.", true},
        // Lanecom and TR-POS32: the answer time in seconds, whose wait in ms stays in 32 bits.
        {32, 1, "compsw", "2147473", true, "Тайм-аут (сек.)"},
        {32, 1, "compsw", "2147474", false, "Тайм-аут (сек.)"},
        {32, 1, "compsw", "-5", false, "Тайм-аут (сек.)"},
        {56, 1, "compsw", "1e3", false, "Тайм-аут (сек.)"},
        {56, 1, "compsw", "9999999999", false, "Тайм-аут (сек.)"},
        {56, 1, "compsw", "0", true, "Тайм-аут (сек.)"},
        // РФ-2.1Ф: fourteen digits of the access password; Феликс-ФБ: four BCD digits; Спарк: a
        // password of seven digits or more is none, as designed, a sign is no password.
        {23, 0, "compsw", "9999999999", true, "Пароль связи", true},
        {23, 0, "compsw", "-1", false, "Пароль связи", true},
        {20, 0, "compsw", "9999", true, "Пароль связи", true},
        {20, 0, "compsw", "10000", false, "Пароль связи", true},
        {18, 0, "compsw", "1000000", true, "Пароль связи", true},
        {18, 0, "compsw", "-1", false, "Пароль связи", true},
        // Штрих-Принт: five digits or more take the configured password, as designed.
        {48, 1, "compsw", "12345", true, "Пароль администратора", true},
        {48, 1, "compsw", "12a", false, "Пароль администратора", true},
        // Network numbers narrower than their byte: two BCD digits (Касби, Меркурий-130Ф/112Ф),
        // two digits of the poll (БСТ-001Ф), the tokens' four and five bits (Лота, Лота ОН).
        {40, 0, "netNumber", "99", true, "Сетевой номер"},
        {57, 0, "netNumber", "100", false, "Сетевой номер"},
        {43, 0, "netNumber", "99", true, "Сетевой номер"},
        {49, 0, "netNumber", "150", false, "Сетевой номер"},
        {12, 0, "netNumber", "99", true, "Сетевой номер"},
        {12, 0, "netNumber", "100", false, "Сетевой номер"},
        {5, 0, "netNumber", "15", true, "Сетевой номер"},
        {5, 0, "netNumber", "16", false, "Сетевой номер"},
        {8, 0, "netNumber", "31", true, "Сетевой номер"},
        {8, 0, "netNumber", "32", false, "Сетевой номер"},
        // The parameter text: flags, linked printers and their departments, rounding digits,
        // barcode prefixes, label layouts.
        {43, 0, "eqInfo", "1", true, "Дополнительно"},
        {49, 0, "eqInfo", "1e3", false, "Дополнительно"},
        {7, 0, "eqInfo", "1", true, "Дополнительно"},
        {7, 0, "eqInfo", "да", false, "Дополнительно"},
        {41, 0, "eqInfo", "1\t0\t1", true, "Дополнительно"},
        {41, 0, "eqInfo", "1e3\t0\t0", false, "Дополнительно", false, "1e3"},
        {1, 0, "eqInfo", "7\t255\t0\t0\t0\t0", true, "Дополнительно"},
        {1, 0, "eqInfo", "7\t256\t0\t0\t0\t0", false, "Дополнительно", false, "256"},
        {15, 0, "eqInfo", "0x7\t0", false, "Дополнительно", false, "0x7"},
        {46, 0, "eqInfo", "12\t2", true, "Дополнительно"},
        {46, 0, "eqInfo", "13\t2", false, "Дополнительно", false, "13"},
        {66, 1, "eqInfo", "99\t0\t21\t0\t0\t", true, "Дополнительно"},
        {66, 1, "eqInfo", "100\t0\t21\t0\t0\t", false, "Дополнительно"},
        {21, 1, "eqInfo", "0\t99\t0", true, "Дополнительно"},
        {21, 1, "eqInfo", "0\t100\t0", false, "Дополнительно"},
        {61, 1, "eqInfo", "99\t99\t255\t255", true, "Дополнительно"},
        {61, 1, "eqInfo", "100\t22\t7\t3", false, "Дополнительно", false, "100"},
        {61, 1, "eqInfo", "21\t22\t7\t256", false, "Дополнительно", false, "256"},
        {14, 0, "eqInfo", "255\t", true, "Дополнительно"},
        {14, 0, "eqInfo", "256\t", false, "Дополнительно", false, "256"},
        {26, 6, "eqInfo", "255\tA\tB\tprinter", true, "Дополнительно"},
        {26, 6, "eqInfo", "256\tA\tB\tprinter", false, "Дополнительно", false, "256"},
        {27, 6, "eqInfo", "25abc\tA\tB\tprinter", false, "Дополнительно", false, "25abc"},
        // Epos: the terminal id, at most eight digits.
        {58, 3, "factoryNumber", "99999999", true, "Заводской номер"},
        {58, 3, "factoryNumber", "123456789", false, "Заводской номер"},
        {58, 3, "factoryNumber", "12a", false, "Заводской номер"},
        // The port of a network row: 16 bits.
        {32, 1, "baudRate", "65535", true, "Порт"},
        {32, 1, "baudRate", "65536", false, "Порт"},
        {50, 5, "baudRate", "-1", false, "Порт"},
        // Number columns the database keeps wider than the byte the server reads them into.
        {9, 0, "netNumber", "255", true, "Сетевой номер"},
        {9, 0, "netNumber", "300", false, "Сетевой номер"},
        {9, 0, "mode", "-1", false, "Режим работы"},
    };
    return cases;
}

EquipmentRow BaseRow(int eqId, const RowCase& c) {
    EquipmentRow row;
    row.eqId = eqId;
    row.eqType = c.eqType;
    row.interface = c.interface;
    switch (c.interface) {
    case 0: row.portNumber = "ОТКЛ."; break;
    case 1:
    case 5:
        row.portNumber = "TCP/IP";
        SetLoopbackPeer(row, 9);
        break;
    case 2: row.portNumber = "LPT1"; break;
    default: row.portNumber = ""; break;
    }
    return row;
}

}  // namespace

class RowSettingsTest : public FamilyTest {};

TEST_P(RowSettingsTest, EachNumberFitsItsFieldOrTheRowMakesNoDevice) {
    const std::vector<RowCase>& cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const RowCase& c = cases[i];
        const int eqId = int(i) + 1;
        AddEquipment(BaseRow(eqId, c));
        const std::string update =
            Format("UPDATE equipment SET %s = %s WHERE eqId = %d", c.column, Literal(c).c_str(), eqId);
        ASSERT_TRUE(db->Exec(update)) << update;
    }
    StartServer();
    for (size_t i = 0; i < cases.size(); ++i) {
        const RowCase& c = cases[i];
        const int eqId = int(i) + 1;
        const std::string what = Format("type %d, %s \"%s\"", c.eqType, c.column, c.value.c_str());
        EXPECT_EQ(table->Lookup(eqId) != nullptr, c.fits) << what;
        // A password is named, never written.
        const std::string shown = c.secret ? "" : c.shown ? c.shown : c.value;
        EXPECT_EQ(RefusalLogged(eqId, c.name, shown), !c.fits) << what << "\n" << LogText();
        if (c.secret) {
            EXPECT_FALSE(RefusalLogged(eqId, c.name, c.value)) << what;
        }
    }
}

// EQ_UPDATE makes the device again from the row as it stands: a row changed to a number its
// field cannot hold ends the device it had.
TEST_P(RowSettingsTest, ARowChangedBeyondItsFieldLosesItsDeviceOnUpdate) {
    RowCase c{10, 0, "factoryNumber", "4294967295", true, "Заводской номер"};
    AddEquipment(BaseRow(1, c));
    ASSERT_TRUE(db->Exec("UPDATE equipment SET factoryNumber = '4294967295' WHERE eqId = 1"));
    StartServer();
    ASSERT_NE(table->Lookup(1), nullptr);
    EXPECT_FALSE(RemadeWith(1, "factoryNumber", "'4294967297'"));
    EXPECT_TRUE(RefusalLogged(1, "Заводской номер", "4294967297")) << LogText();
}

// A listener's port is the row's own: one beyond 16 bits would listen on the port it wraps to,
// which the manager's duplicate-port check never compared (70000 is 4464).
TEST_P(RowSettingsTest, AListenerBeyondSixteenBitsListensOnNoWrappedPort) {
    const int port = FreeTcpPort();
    ASSERT_GT(port, 0);
    AddEquipment(ListenerRow(1, 50, false, port + 65536));
    AddEquipment(ListenerRow(2, 50, false, 65535));
    StartServer();
    EXPECT_FALSE(LineClient(port).Connected());
    EXPECT_EQ(table->Lookup(1), nullptr);
    EXPECT_NE(table->Lookup(2), nullptr);
    EXPECT_TRUE(RefusalLogged(1, "Порт", std::to_string(port + 65536))) << LogText();
}

// A row the server refused says why to whoever asks for its device: GET_INFO (the manager's Тест
// asks it) and a device command answer the refusal after their own texts. Mended, the row makes its
// device; deleted, nothing more is told of it.
TEST_P(RowSettingsTest, ARefusedRowTellsWhyToGetInfoAndToDeviceCommands) {
    AddEquipment(BaseRow(1, RowCase{40, 0, "netNumber", "100", false, "Сетевой номер"}));
    ASSERT_TRUE(db->Exec("UPDATE equipment SET netNumber = 100 WHERE eqId = 1"));
    StartServer();
    const std::string reason = "Оборудование 1 не подключено. Недопустимое значение параметра \"Сетевой номер\": "
                               "\"100\", допустимо целое число от 0 до 99";
    EXPECT_EQ(Command("GET_INFO:1"), "ERROR:Ошибка получения информации об устройстве 1. " + reason);
    EXPECT_EQ(Command("SEND_PLU:1"), "ERROR:Оборудование 1 неизвестно. " + reason);
    EXPECT_EQ(Command("GET_INFO:2"), "ERROR:Ошибка получения информации об устройстве 2.");
    EXPECT_TRUE(RemadeWith(1, "netNumber", "99"));
    EXPECT_EQ(Command("GET_INFO:1").rfind("OK:", 0), 0u);
    EXPECT_FALSE(RemadeWith(1, "netNumber", "100"));
    EXPECT_EQ(Command("GET_INFO:1"), "ERROR:Ошибка получения информации об устройстве 1. " + reason);
    ASSERT_TRUE(db->Exec("DELETE FROM equipment WHERE eqId = 1"));
    EXPECT_EQ(Command("EQ_UPDATE:1"), "OK:");
    EXPECT_EQ(Command("GET_INFO:1"), "ERROR:Ошибка получения информации об устройстве 1.");
    EXPECT_EQ(Command("SEND_PLU:1"), "ERROR:Оборудование 1 неизвестно.");
}

SQL_BACKENDS(RowSettingsTest);

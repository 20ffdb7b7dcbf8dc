// The Ecsat terminal inside the server's equipment table, with the stand-in vendor component in
// the plug-in folder, driven by SERVICE "RavlT:" lines and by payments as a register asks.
#include <gtest/gtest.h>

#include "common/format.h"
#include "common/registry.h"
#include "server/devkit/payment_terminal.h"
#include "server/devkit/vendor_component.h"
#include "tests/server/external/ravlt_cases.h"
#include "tests/support/family/component_fixture.h"

namespace {

// Ids of the equipment rows SetUp adds. Row 38 is the one given to StartTerminal; the other three
// sit beside it and are reached by passing their id to Service.
constexpr int kTerminalId = 38;
constexpr int kComId = 39;
constexpr int kEmptyId = 40;
constexpr int kMissingId = 41;

// The object form: rows of interface 7 naming a class registered in the settings store, and
// what each gives. A stand-in class's library is one of the stand-in components.
constexpr const char* kPayClass = "{5D3A7E51-0C2B-4E8F-9A61-2B7C4D0E9F13}";
// These class ids differ only in the last digits, so each registration in SetUp gets a key of its
// own. This one leads to a library that is there but does not yield the wanted object, which row
// 46 expects as 80004002, the COM code for no such interface.
constexpr const char* kEmptyClass = "{5D3A7E51-0C2B-4E8F-9A61-2B7C4D0E9F14}";
constexpr const char* kGoneClass = "{5D3A7E51-0C2B-4E8F-9A61-2B7C4D0E9F15}";
constexpr const char* kRelativeClass = "{5D3A7E51-0C2B-4E8F-9A61-2B7C4D0E9F16}";
struct ObjectRow {
    int eqId;
    const char* name;
    const char* failure;   // the start of the log line, or null for a working object
};
// SetUp adds every row, and two tests then share them by the failure field: null rows must sell,
// the others must fail with that code. A new row is therefore tested just by being listed. Its id
// must be free, since ids 38 to 41 are in the same equipment table.
const ObjectRow kObjectRows[] = {
    {42, "Test.PayComponent", nullptr},
    {43, "Test.PayComponent.2", nullptr},   // by its current version
    {44, "{5d3a7e51-0c2b-4e8f-9a61-2b7c4d0e9f13}", nullptr},
    {45, "No.Such.Component", "OLE Error (80040154): "},
    {46, "Test.EmptyComponent", "OLE Error (80004002): "},
    {47, "Test.GoneComponent", "OLE Error (800401F8): "},
    {48, "Test.RelativeComponent", "OLE Error (800401F8): "},   // not searched for along any path
    {49, "..\\Test.PayComponent", "OLE Error (800401F3): "},
    {50, "{5D3A7E51-0C2B-4E8F}", "OLE Error (800401F3): "},
};

// As an administrator registers a vendor's object for the machine.
void RegisterClass(const std::string& progId, const std::string& clsid, const std::string& library) {
    // The lookup takes two steps: the name's CLSID key gives the class id, and the id's
    // InprocServer32 key gives the library. An ASSERT here leaves only this function, so SetUp
    // still runs on; gtest then skips the test body because of the fatal failure.
    const std::string root = "SOFTWARE\\Classes\\";
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, root + progId + "\\CLSID", "", clsid), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, root + "CLSID\\" + clsid + "\\InprocServer32", "", library),
              RegStatus::Ok);
}

// Every test starts with the full set of rows and registrations and a history without sales. Tests
// written on this class run on SQLite alone; those on EcsatBackends run on the backends of
// SQL_BACKENDS.
class EcsatTest : public ComponentTerminalTest {
protected:
    void SetUp() override {
        ComponentTerminalTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns only from that function. Without
        // this check the rows would be added to a fixture that never came up.
        if (IsSkipped() || HasFatalFailure()) return;
        expectTextsReleased = true;
        // The row's folder is no folder of the server's: the library comes from the plug-in folder.
        AddEquipment(Row(kTerminalId, "C:\\Vendor\\TestPayComponent.dll"));
        // Interface 7 makes the row's text name an object instead of a library file. This class id
        // is not among those registered below, so the row can only end in the OLE error.
        FamilyRow com = Row(kComId, "{A2228192-3562-4A36-A1D4-0F9C2E81EFA2}");
        com.interface = 7;
        AddEquipment(com);
        AddEquipment(Row(kEmptyId, "TestEmptyComponent.dll"));
        AddEquipment(Row(kMissingId, "/usr/lib/NoSuchComponent.so"));
        for (const ObjectRow& o : kObjectRows) {
            FamilyRow row = Row(o.eqId, o.name);
            row.interface = 7;
            AddEquipment(row);
        }
        const std::string dir = devkit::PluginDir();
        RegisterClass("Test.PayComponent.2", kPayClass, dir + "/TestPayComponent.so");
        // Test.PayComponent gets no CLSID key of its own here, so row 42 has to go from CurVer to
        // Test.PayComponent.2 and from there to the class id and library.
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, "SOFTWARE\\Classes\\Test.PayComponent\\CurVer", "",
                               "Test.PayComponent.2"),
                  RegStatus::Ok);
        RegisterClass("Test.EmptyComponent", kEmptyClass, dir + "/TestEmptyComponent.so");
        RegisterClass("Test.GoneComponent", kGoneClass, dir + "/NoSuchComponent.so");
        // The file named here does exist in the plug-in folder, yet row 48 expects the same
        // failure as for an absent one. The object form needs the full path, while the library
        // form of row 38 is found in that folder by its file name.
        RegisterClass("Test.RelativeComponent", kRelativeClass, "TestPayComponent.so");
        StartTerminal(kTerminalId);
    }

    // The 38 passed on is the same for every id, so it is not kTerminalId, although the two are
    // equal. Of the number "1234567890" the component and the history get the first eight
    // characters, "12345678".
    static FamilyRow Row(int eqId, const std::string& eqInfo) { return TerminalRow(eqId, 38, "1234567890", eqInfo); }
};

// An empty class is enough to give its tests a suite name of their own, which can then be
// instantiated with other backends than EcsatTest.
class EcsatBackends : public EcsatTest {};

// The recorded call reads number, operation, low and high half of the amount, currency and code.
// 12.50 becomes 1250 minor units, which fit the low half, so the high half is 0.
TEST_P(EcsatBackends, ASaleIsRecordedWithTheComponentsCode) {
    EXPECT_EQ(Service("RavlT:0\t12.50"), "OK:000123");
    EXPECT_EQ(component->LastCall(), "12345678|0|1250|0|BYN|");
    const std::string row = Format(" FROM history WHERE eqId = %d", kTerminalId);
    EXPECT_EQ(db->Count("SELECT COUNT(*)" + row), 1);
    EXPECT_EQ(db->Number("SELECT operationType" + row), 4);
    EXPECT_EQ(db->Number("SELECT paymentType" + row), 3);
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa" + row), 12.5);
    EXPECT_EQ(db->Scalar("SELECT ticketNumber" + row), "000123");
    EXPECT_EQ(db->Scalar("SELECT factoryNumber" + row), "12345678");
}

TEST_P(EcsatTest, ServiceNumbersAreReadStrictlyAndFitTheirFields) {
    // The amount goes in two 32-bit halves of a signed 64-bit number, with every operation; the
    // money kit carries at most 18 digits of minor units exactly, and what it cannot carry is
    // refused, never sent as the field's end.
    const std::vector<RavlTCase> cases = RavlTCases({
        {"RavlT:0\t9999999999999990.00", NumberOutcome::Sent, 999999999999999000LL},
        {"RavlT:0\t10000000000000000.00", NumberOutcome::WrongValue},
        {"RavlT:0\t92233720368547758.08", NumberOutcome::WrongValue},
        {"RavlT:0\t99999999999999999999", NumberOutcome::WrongValue},
        {"RavlT:2\t99999999999999999999", NumberOutcome::WrongValue},
    });
    // The lambdas send one service line, read how many calls the component has had, and compare
    // the last call with the case's units.
    CheckRavlTCases(
        cases, kWrongDataReply, [&](const std::string& args) { return Service(args); },
        [&] { return component->Calls(); },
        [&](const RavlTCase& c) {
            // The halves are cut from an unsigned value and compared as unsigned. For
            // 999999999999999000 the low half is 2808347672 and the high half 232830643.
            const uint64_t units = uint64_t(c.units);
            EXPECT_EQ(component->LastCall(),
                      Format("12345678|0|%u|%u|BYN|", unsigned(units & 0xFFFFFFFF), unsigned(units >> 32)))
                << c.args;
        });
}

// The cases share one history and run in order, so rows is a running total: the service operation
// and the close of day add nothing. A cancel by code reaches the component as operation 2, just
// like a plain cancel.
TEST_P(EcsatTest, EachOperationReachesTheComponentWithItsNumber) {
    struct Case {
        int operation;
        double amount;
        std::string text;
        std::string call;
        long rows;        // history rows after the call
    } cases[] = {
        {devkit::kPaySale, 50000000, "", "12345678|0|705032704|1|BYN|", 1},   // 5e9 minor units
        {devkit::kPayCancel, 2, "000123", "12345678|2|200|0|BYN|000123", 2},
        {devkit::kPayCancelByCode, 2, "000124", "12345678|2|200|0|BYN|000124", 3},
        {devkit::kPayService, 0, "", "12345678|50|0|0|BYN|", 3},
        {devkit::kPayRefund, 10, "000125", "12345678|3|1000|0|BYN|000125", 4},
        {devkit::kPayCloseDay, 0, "", "12345678|7|0|0|BYN|", 4},
    };
    for (const Case& c : cases) {
        // The text goes in as the code to act on and comes back as the component's code, hence the
        // copy. The result starts at -1 and the copies at 0, so values left unwritten would fail
        // the checks.
        std::string text = c.text, slip;
        int result = -1, copies = 0;
        ASSERT_TRUE(device->Payment(c.operation, c.amount, text, 21, &result, &copies, &slip)) << c.operation;
        EXPECT_EQ(component->LastCall(), c.call);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(copies, 1);
        EXPECT_EQ(slip, "SLIP");
        EXPECT_EQ(text, "000123");
        EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), c.rows) << c.operation;
    }
    // The refund is stored as a negative sum under Z and the code it was asked for, not under the
    // 000123 the component answered.
    EXPECT_DOUBLE_EQ(db->Number("SELECT summa FROM history WHERE ticketNumber = 'Z000125'"), -10);
    // This takes in the sale's row too. A sale alone is recorded as plain 000123, so a later
    // operation of the list must have put the Z before it.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history WHERE ticketNumber NOT LIKE 'Z%'"), 0);

    std::string text;
    EXPECT_FALSE(device->Payment(6, 1, text, 21, nullptr, nullptr, nullptr));
    EXPECT_EQ(device->GetErrorText(), "Операция не поддерживается");
    EXPECT_EQ(Service("RavlT:4"), "ERROR:Операция не поддерживается");
    // Operation 6 and the line RavlT:4 are both refused before the component is called, so the
    // count stays at the six cases.
    EXPECT_EQ(component->Calls(), int(std::size(cases)));
}

TEST_P(EcsatTest, ResultCodesAboveNinetyNineAreRefusals) {
    struct Case {
        int32_t code;
        const char* error;
        bool ok;
    } cases[] = {{99, nullptr, true}, {100, "Отказ банка", false}, {-1, "Нет связи", false}, {500, nullptr, false}};
    for (const Case& c : cases) {
        // 99 and 100 stand on either side of the limit. An accepted code is reported as 0, so 99
        // becomes 0, while a refusal keeps its own code, negative ones included, and empties the
        // caller's text.
        component->PlayPass(c.code, c.error, 0, nullptr, c.ok ? "42" : nullptr);
        std::string text = "old";
        int result = 7;
        EXPECT_EQ(device->Payment(devkit::kPaySale, 1, text, 21, &result, nullptr, nullptr), c.ok) << c.code;
        EXPECT_EQ(result, c.ok ? 0 : c.code);
        EXPECT_EQ(text, c.ok ? "42" : "");
        if (!c.ok) {
            EXPECT_EQ(device->GetErrorText(), c.error ? c.error : "") << c.code;
        }
    }
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 1);
}

TEST_P(EcsatTest, ComponentsThatCannotBeUsedLeaveNoTrace) {
    EXPECT_EQ(Service("RavlT:0\t1", kEmptyId), "ERROR:Ошибка загрузки DLL");
    EXPECT_EQ(Service("RavlT:0\t1", kMissingId), "ERROR:Ошибка загрузки DLL");
    EXPECT_EQ(Service("RavlT:0\t1", kComId), "ERROR:Ошибка OLE объекта");
    const std::string log = LogText();
    size_t lines = 0;
    // One line is expected for three failures: the object form logs its reason as an OLE error,
    // and the two library rows must not.
    for (size_t at = log.find("OLE Error ("); at != std::string::npos; at = log.find("OLE Error (", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(component->Calls(), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
}

TEST_P(EcsatTest, TheObjectFormIsTheClassRegisteredUnderItsName) {
    long rows = 0;
    for (const ObjectRow& o : kObjectRows) {
        if (o.failure) continue;
        SCOPED_TRACE(o.name);
        component->PlayPass(0, nullptr, 2, "SLIP", "000777");
        EXPECT_EQ(Service("RavlT:0\t12.50", o.eqId), "OK:000777");
        EXPECT_EQ(component->LastCall(), "12345678|0|1250|0|BYN|");
        EXPECT_EQ(db->Count(Format("SELECT COUNT(*) FROM history WHERE eqId = %d AND ticketNumber = '000777'", o.eqId)),
                  1);
        ++rows;
        // A refusal is the component's, as in the library form.
        component->PlayPass(100, "Отказ банка", 0, nullptr, nullptr);
        EXPECT_EQ(Service("RavlT:0\t1", o.eqId), "ERROR:Отказ банка");
    }
    // Each working row made one sale and one refused payment, so a total equal to the sales shows
    // that refusals are not recorded.
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), rows);
    EXPECT_EQ(LogText().find("OLE Error"), std::string::npos);
}

TEST_P(EcsatTest, AnObjectThatCannotBeMadeIsAnOleErrorWithItsReasonInTheLog) {
    for (const ObjectRow& o : kObjectRows) {
        if (!o.failure) continue;
        SCOPED_TRACE(o.name);
        // Only the log written after this point is searched. Rows 47 and 48 fail with the same
        // code, so in the whole log the line of the first would also satisfy the second.
        const size_t before = LogText().size();
        EXPECT_EQ(Service("RavlT:0\t1", o.eqId), "ERROR:Ошибка OLE объекта");
        const std::string log = LogText().substr(before);
        EXPECT_NE(log.find(o.failure), std::string::npos) << log;
    }
    EXPECT_EQ(component->Calls(), 0);
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM history"), 0);
}

}  // namespace

SQL_BACKENDS(EcsatBackends);
// The plain tests need one database only. The lambda names each instance after its backend instead
// of by a bare index.
INSTANTIATE_TEST_SUITE_P(Sqlite, EcsatTest, ::testing::Values(SqlBackend::Sqlite),
                         [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); });

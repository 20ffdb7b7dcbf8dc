// The equipment table's factory, catalogue, slots and trace switches.
#include <set>

#include "common/format.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "server/core/device_factory.h"
#include "server/core/sql_records.h"
#include "tests/control/control_fixture.h"

namespace {

// Builds the record in memory without touching the database. The terminal ids 11 and 12 differ
// from each other, so a factory that swapped them would be noticed.
EquipmentRecord Row(int eqId, int eqType, int iface = 3) {
    EquipmentRecord r;
    r.eqId = eqId;
    r.eqType = int16_t(eqType);
    r.interface = uint8_t(iface);
    r.paymTermId = 11;
    r.videoTermId = 12;
    return r;
}

// The entry at index i must have type i + 1, so the list has no gaps and stays in order. The set
// of class names reaches 74 only if no name occurs twice.
TEST(EqCatalogue, NamesEveryTypeFrom1To74) {
    const auto& all = EqTypeCatalogue();
    ASSERT_EQ(all.size(), 74u);
    std::set<std::string> classes;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].eqType, int(i) + 1);
        // rfind with position 0 tests the start of the name only.
        EXPECT_EQ(std::string(all[i].className).rfind("CS", 0), 0u) << all[i].eqType;
        EXPECT_STRNE(all[i].displayName, "");
        EXPECT_STRNE(all[i].family, "");
        classes.insert(all[i].className);
    }
    EXPECT_EQ(classes.size(), 74u);
    EXPECT_STREQ(FindEqType(3)->displayName, "КСА \"Fasy 2100\"");
    EXPECT_STREQ(FindEqType(13)->displayName, "Весы \"Масса-К\" (ВП-15Т)");
    EXPECT_STREQ(FindEqType(45)->displayName, "Сармент-ПЛВ");
    EXPECT_STREQ(FindEqType(74)->className, "CSNewlandChecker");
    // 0 and 75 are the neighbours of the valid range. Lookup answers null for them, and
    // registration below refuses them.
    EXPECT_EQ(FindEqType(0), nullptr);
    EXPECT_EQ(FindEqType(75), nullptr);
    EXPECT_FALSE(RegisterDeviceType(0, [](const EquipmentRecord&, int) { return std::shared_ptr<ICashReg>(); }));
    EXPECT_FALSE(RegisterDeviceType(75, [](const EquipmentRecord&, int) { return std::shared_ptr<ICashReg>(); }));
}

TEST(EqCatalogue, RowArgumentsForTheConstructors) {
    EquipmentRecord r;
    // For a network device the four serial-line columns hold the bytes of the IPv4 address, in the
    // order parity, dataBit, stopBit, flowControl.
    r.parity = 192;
    r.dataBit = 168;
    r.stopBit = 1;
    r.flowControl = 20;
    EXPECT_EQ(EqAddressText(r), "192.168.1.20");
    r.portNumber = "UDP";
    // The comparison is exact: "UDP" selects UDP and "udp" does not.
    EXPECT_TRUE(EqWantsUdp(r));
    r.portNumber = "udp";
    EXPECT_FALSE(EqWantsUdp(r));
    // The number counts only when a tab ends it, so "15\trest" gives 15.
    EXPECT_EQ(EqLeadingNumber("15\trest"), 15);
    EXPECT_EQ(EqLeadingNumber("15"), 0);   // no tab, no number
    EXPECT_EQ(EqLeadingNumber("x\t"), 0);
    // This reader skips a leading blank, takes the sign and stops at the first character that is
    // no digit.
    EXPECT_EQ(EqNumber(" -7x"), -7);
}

// One row of printer settings and what the split must make of it. The output depends on the
// interface: with 6 it is the rest of eqInfo, with 2 the port name, and with 0 there is none.
struct LabelCase {
    std::string eqInfo;
    int interface;
    long layout;
    std::string text1, text2, rest, output;
    bool hasOutput;
};

// Each text needs the tab that ends it: "3\tone" still gives layout 3, but its first text stays
// empty. The longest row shows the limits, 30 characters for each text and 250 for the rest, and
// the output taken from the rest is cut with it.
TEST(EqCatalogue, LabelPrinterInfoIsSplitAtItsFirstThreeTabs) {
    const std::string t40(40, 'x');
    const LabelCase cases[] = {
        {"3\tone\ttwo\tPrinter A", 6, 3, "one", "two", "Printer A", "Printer A", true},
        {"3\tone\ttwo\tPrinter A", 2, 3, "one", "two", "Printer A", "LPT1", true},
        {"3\tone\ttwo\tPrinter A", 0, 3, "one", "two", "Printer A", "", false},
        {"3\tone\ttwo", 6, 3, "one", "", "", "", true},   // text 2 and the rest need the third tab
        {"3\tone", 6, 3, "", "", "", "", true},
        {"3", 6, 0, "", "", "", "", true},
        {"4\t" + t40 + "\t" + t40 + "\t" + std::string(300, 'r'), 6, 4, t40.substr(0, 30), t40.substr(0, 30),
         std::string(250, 'r'), std::string(250, 'r'), true},
    };
    for (const LabelCase& c : cases) {
        EquipmentRecord r;
        r.eqInfo = c.eqInfo;
        r.interface = uint8_t(c.interface);
        // The port name is set in every case, so it also shows that interfaces 6 and 0 ignore it.
        r.portNumber = "LPT1";
        LabelPrinterArgs a = SplitLabelPrinterInfo(r);
        EXPECT_EQ(a.layout, c.layout) << c.eqInfo;
        EXPECT_EQ(a.text1, c.text1) << c.eqInfo;
        EXPECT_EQ(a.text2, c.text2) << c.eqInfo;
        EXPECT_EQ(a.rest, c.rest) << c.eqInfo;
        EXPECT_EQ(a.output, c.output) << c.eqInfo;
        EXPECT_EQ(a.hasOutput, c.hasOutput) << c.eqInfo;
    }
}

class EqEnumTest : public ControlTest {};

TEST_F(EqEnumTest, TheFactoryMakesDevicesOnlyForRegisteredTypes) {
    // The table's constructor argument reaches each device as its penny, which is checked below.
    CEqEnum table(1);
    std::shared_ptr<ICashReg> d = table.CreateDevice(Row(7, kTestType, 4));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->eqId, 7);
    EXPECT_EQ(d->penny, 1);
    EXPECT_EQ(d->interface, 4);
    EXPECT_EQ(d->paymTermId, 11);
    EXPECT_EQ(d->videoTermId, 12);
    EXPECT_EQ(d->connection, -1);
    // The log is compared as a whole, so any line written for a refused type would show.
    const std::string before = LogText();
    for (int type : {0, 75, kNoFamilyType, -1}) EXPECT_EQ(table.CreateDevice(Row(8, type)), nullptr) << type;
    EXPECT_EQ(LogText(), before);   // no log line from the factory
}

// Place returns the slot it used, so device i lands in slot i - 1. With a limit of 255 the next
// device gets -1 although one slot is still free; Replace may use that slot and brings the count
// to 256.
TEST_F(EqEnumTest, TheStartPlaces255DevicesAndEqUpdateUsesAll256Slots) {
    CEqEnum table;
    for (int i = 1; i <= CEqEnum::kStartLimit; ++i)
        ASSERT_EQ(table.Place(table.CreateDevice(Row(i, kTestType)), CEqEnum::kStartLimit), i - 1);
    EXPECT_EQ(table.Place(table.CreateDevice(Row(300, kTestType)), CEqEnum::kStartLimit), -1);
    table.SetBusy(false);
    EXPECT_EQ(table.Count(), 255);
    EquipmentRecord extra = Row(301, kTestType);
    table.Replace(301, &extra);
    EXPECT_EQ(table.Count(), 256);
    EXPECT_NE(table.Lookup(301), nullptr);
    table.RemoveAll();
    EXPECT_EQ(table.Count(), 0);
    // RemoveAll also marks the table busy again, as it was before the first SetBusy(false).
    EXPECT_TRUE(table.IsBusy());
}

TEST_F(EqEnumTest, GetStateTextSaysWhyADeviceCannotServe) {
    CEqEnum table;
    // A new table is busy until told otherwise, so even a device that is present gets the busy
    // text first. Once the flag is cleared, 99 is reported as unknown, and 7, which has nothing
    // recorded against it, gets the general text.
    table.Place(table.CreateDevice(Row(7, kTestType)));
    EXPECT_EQ(table.GetStateText(7), "Оборудование занято");
    table.SetBusy(false);
    EXPECT_EQ(table.GetStateText(99), "Оборудование неизвестно.");
    EXPECT_EQ(table.GetStateText(7), "Неизвестная ошибка");
}

TEST_F(EqEnumTest, CommandFileCallersTakeTheDeviceToo) {
    // Connection -1 sends nothing but still runs one command per device at a time.
    StartServer();
    CEqEnum& table = *m_table;
    // The server has already started with no rows, so the device is put into the running table by
    // Replace below.
    AddRow({7, kTestType});
    EquipmentRecord row = Row(7, kTestType);
    table.Replace(7, &row);
    TestDeviceScript& dev = ScriptOf(7);
    // Hold keeps the next command inside the device until Release, which makes the overlap certain
    // and not a matter of timing.
    dev.Hold();
    std::thread runner([&] { EXPECT_TRUE(table.GetHistory(7, -1)); });
    // Without this wait the client's command could arrive before the runner has taken the device,
    // and it would be answered OK.
    ASSERT_TRUE(dev.WaitInside(1));
    auto client = Connect();
    EXPECT_EQ(client->Command("SEND_PLU:7"), "ERROR:Оборудование 7 занято другим процессом.");
    EXPECT_EQ(table.FindDevice(7, -1), nullptr);
    // Release has to come before the join, since the runner is blocked inside the held command.
    dev.Release();
    runner.join();
    EXPECT_NE(table.FindDevice(7, -1), nullptr);
    EXPECT_EQ(client->Command("SEND_PLU:7"), "OK:");
}

// The value's name is the equipment number in decimal. Only 15 is on: 16 holds 0, and 17 holds the
// text "1", which is not a DWORD.
TEST_F(EqEnumTest, TraceSwitchIsTheDwordNamedByTheEqId) {
    const char* key = "SOFTWARE\\Kormin\\Ravlen\\Tracer";
    // Asked before anything is written: a missing value means off.
    EXPECT_FALSE(IsTraceEnabled(15));
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, key, "15", 1), RegStatus::Ok);
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, key, "16", 0), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, key, "17", "1"), RegStatus::Ok);
    EXPECT_TRUE(IsTraceEnabled(15));
    EXPECT_FALSE(IsTraceEnabled(16));
    EXPECT_FALSE(IsTraceEnabled(17));
    EXPECT_EQ(TraceFileName(15), RavlenLogDir() + "/Trace15.log");
}

}  // namespace

// The equipment table's factory, catalogue, slots, links and trace switches.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "common/fault_point.h"
#include "common/format.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "common/timeouts.h"
#include "common/client_socket.h"
#include "platform/serial_port.h"
#include "platform/unique_fd.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/service/watchdog.h"
#include "server/transport/serial.h"
#include "server/sql/sql_records.h"
#include "tests/support/control/control_fixture.h"

namespace {

// A table of the test's own, on the heap: ThreadSanitizer forgets a lock only when its memory is
// freed, and the locks of a table on the stack would meet the next test's table there as an order
// of locks that never was.
std::unique_ptr<CEqEnum> OwnTable(int penny = 0) { return std::make_unique<CEqEnum>(penny); }

EquipmentRecord Row(int eqId, int eqType, int iface = 3) {
    EquipmentRecord r;
    r.eqId = eqId;
    r.eqType = int16_t(eqType);
    r.interface = uint8_t(iface);
    r.paymTermId = 11;
    r.videoTermId = 12;
    return r;
}

TEST(EqCatalogue, NamesEveryTypeFrom1To74) {
    const auto& all = EqTypeCatalogue();
    ASSERT_EQ(all.size(), 74u);
    std::set<std::string> classes;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].eqType, int(i) + 1);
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
    EXPECT_EQ(FindEqType(0), nullptr);
    EXPECT_EQ(FindEqType(75), nullptr);
    EXPECT_FALSE(RegisterDeviceType(0, [](const EquipmentRecord&, int) { return std::shared_ptr<ICashReg>(); }));
    EXPECT_FALSE(RegisterDeviceType(75, [](const EquipmentRecord&, int) { return std::shared_ptr<ICashReg>(); }));
}

// A family adds itself to the table when its object file is linked.
std::shared_ptr<ICashReg> MakeNothing(const EquipmentRecord&, int) { return nullptr; }
CDeviceRegistrar g_registrar(60, MakeNothing);

TEST(EqCatalogue, FamiliesRegisterTheirTypesThemselves) {
    EXPECT_TRUE(FindDeviceConstructor(60));
    EXPECT_FALSE(FindDeviceConstructor(61));
    auto owned = OwnTable();
    CEqEnum& table = *owned;
    EXPECT_EQ(table.CreateDevice(Row(1, 60)), nullptr);   // a constructor may decline a row
}

TEST(EqCatalogue, RowArgumentsForTheConstructors) {
    EquipmentRecord r;
    r.parity = 192;
    r.dataBit = 168;
    r.stopBit = 1;
    r.flowControl = 20;
    EXPECT_EQ(EqAddressText(r), "192.168.1.20");
    r.portNumber = "UDP";
    EXPECT_TRUE(EqWantsUdp(r));
    r.portNumber = "udp";
    EXPECT_FALSE(EqWantsUdp(r));
}

class EqEnumTest : public ControlTest {};

TEST_F(EqEnumTest, TheFactoryMakesDevicesOnlyForRegisteredTypes) {
    auto owned = OwnTable(1);
    CEqEnum& table = *owned;
    std::shared_ptr<ICashReg> d = table.CreateDevice(Row(7, kTestType, 4));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->eqId, 7);
    EXPECT_EQ(d->penny, 1);
    EXPECT_EQ(d->interface, 4);
    EXPECT_EQ(d->paymTermId, 11);
    EXPECT_EQ(d->videoTermId, 12);
    EXPECT_EQ(d->connection, -1);
    const std::string before = LogText();
    for (int type : {0, 75, kNoFamilyType, -1}) EXPECT_EQ(table.CreateDevice(Row(8, type)), nullptr) << type;
    EXPECT_EQ(LogText(), before);   // no log line from the factory
}

TEST_F(EqEnumTest, TheStartPlaces255DevicesAndEqUpdateUsesAll256Slots) {
    auto owned = OwnTable();
    CEqEnum& table = *owned;
    // Row 300's register was in the middle of something with a device before, deleted since.
    ASSERT_TRUE(table.AddAtStart(table.CreateDevice(Row(300, kTestType))));
    table.SetBusy(false);
    ASSERT_NE(table.Lookup(300), nullptr);
    static_cast<CTestDevice::Talk&>(*table.Lookup(300)->Conversation()).Lock()->middle = true;
    ASSERT_TRUE(table.Replace(300, nullptr));
    table.SetBusy(true);
    for (int i = 1; i <= CEqEnum::kStartLimit; ++i) ASSERT_TRUE(table.AddAtStart(table.CreateDevice(Row(i, kTestType))));
    // Not placed, of its row's family or of one that keeps no conversation: what the line keeps
    // stays as it was.
    std::shared_ptr<ICashReg> left = table.CreateDevice(Row(300, kTestType));
    EXPECT_TRUE(left->Conversation()->InTheMiddle());
    EXPECT_FALSE(table.AddAtStart(left));
    constexpr int kNoTalkType = 8;
    ASSERT_TRUE(RegisterDeviceType(kNoTalkType, [](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
        struct NoTalk : ICashReg {
            using ICashReg::ICashReg;
        };
        return std::make_shared<NoTalk>(row.eqId, "", penny, 0);
    }));
    EXPECT_FALSE(table.AddAtStart(table.CreateDevice(Row(300, kNoTalkType))));
    UnregisterDeviceType(kNoTalkType);
    EXPECT_FALSE(table.AddAtStart(table.CreateDevice(Row(301, kTestType))));
    const std::string log = LogText();
    EXPECT_NE(log.find("[EqEnum] Оборудование 300 не подключено. Количество подключенного оборудования больше 255"),
              std::string::npos);
    EXPECT_NE(log.find("[EqEnum] Оборудование 301 не подключено."), std::string::npos);
    EXPECT_EQ(log.find("[EqEnum] Оборудование 255 не подключено."), std::string::npos);
    // What the register left out is in the middle of is not dropped: a device made for it later
    // goes on with it.
    EXPECT_EQ(log.find("незавершенный обмен"), std::string::npos);
    table.SetBusy(false);
    EXPECT_EQ(table.Count(), 255);
    EquipmentRecord extra = Row(302, kTestType);
    EXPECT_TRUE(table.Replace(302, &extra));
    EXPECT_EQ(table.Count(), 256);
    EXPECT_NE(table.Lookup(302), nullptr);
    EXPECT_TRUE(table.Replace(302, nullptr));
    EquipmentRecord later = Row(300, kTestType);
    EXPECT_TRUE(table.Replace(300, &later));
    ASSERT_NE(table.Lookup(300), nullptr);
    EXPECT_TRUE(table.Lookup(300)->Conversation()->InTheMiddle());
    table.RemoveAll();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_TRUE(table.IsBusy());
}

TEST_F(EqEnumTest, GetStateTextSaysWhyADeviceCannotServe) {
    auto owned = OwnTable();
    CEqEnum& table = *owned;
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
    AddRow({7, kTestType});
    EquipmentRecord row = Row(7, kTestType);
    table.Replace(7, &row);
    TestDeviceScript& dev = ScriptOf(7);
    dev.Hold();
    std::thread runner([&] { EXPECT_TRUE(table.GetHistory(7, -1)); });
    ASSERT_TRUE(dev.WaitInside(1));
    auto client = Connect();
    EXPECT_EQ(client->Command("SEND_PLU:7"), "ERROR:Оборудование 7 занято другим процессом.");
    EXPECT_EQ(table.FindDevice(7), nullptr);
    EXPECT_EQ(FindLinkedDevice(7), nullptr);   // devices look up linked terminals the same way
    dev.Release();
    runner.join();
    EXPECT_NE(table.FindDevice(7), nullptr);
    EXPECT_NE(FindLinkedDevice(7), nullptr);
    EXPECT_EQ(client->Command("SEND_PLU:7"), "OK:");
}

// A device's work on another that its row names (a register's card payment on its terminal)
// holds that device as a command does, for the whole work: a command meanwhile is refused, and so
// is a second device's work, which learns which device it met.
TEST_F(EqEnumTest, ADevicesWorkOnALinkedDeviceHoldsItAsACommandDoes) {
    AddRow({7, kTestType});
    StartServer();
    auto client = Connect();
    std::promise<void> inside, leave;
    std::shared_future<void> go = leave.get_future().share();
    std::thread worker([&] {
        const LinkedHold hold = WorkOnLinkedDevice(7, [&](ICashReg& device) {
            EXPECT_EQ(device.eqId, 7);
            inside.set_value();
            go.wait();
        });
        EXPECT_TRUE(hold.ran);
    });
    inside.get_future().wait();
    EXPECT_EQ(client->Command("GET_HISTORY:7"), "ERROR:Оборудование 7 занято другим процессом.");
    const LinkedHold second = WorkOnLinkedDevice(7, [](ICashReg&) { ADD_FAILURE() << "ran beside the first work"; });
    EXPECT_FALSE(second.ran);
    ASSERT_NE(second.device, nullptr);
    EXPECT_EQ(second.device->eqId, 7);
    leave.set_value();
    worker.join();
    EXPECT_EQ(client->Command("GET_HISTORY:7"), "OK:");
    // No device, or a table being filled or emptied: nothing to work on.
    for (bool busy : {false, true}) {
        m_table->SetBusy(busy);
        const LinkedHold none = WorkOnLinkedDevice(busy ? 7 : 99, [](ICashReg&) { ADD_FAILURE() << "ran"; });
        EXPECT_FALSE(none.ran);
        EXPECT_EQ(none.device, nullptr);
    }
    m_table->SetBusy(false);
}

TEST_F(EqEnumTest, EmptyingTheTableWaitsForRunningCommands) {
    AddRow({7, kTestType});
    AddRow({8, kTestType});
    StartServer();
    TestDeviceScript& dev = ScriptOf(7);
    const int aliveBefore = dev.alive;
    dev.Hold();
    auto client = Connect();
    client->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    std::atomic<bool> emptied{false};
    std::thread stopper([&] {
        m_table->RemoveAll();   // what a reload or the service stop does
        emptied = true;
    });
    auto other = Connect();
    ASSERT_TRUE(WaitFor([&] { return m_table->IsBusy(); }));
    EXPECT_EQ(other->Command("GET_HISTORY:8"), "ERROR:Оборудование занято");
    EXPECT_FALSE(emptied);
    EXPECT_EQ(dev.alive, aliveBefore);   // the device outlives its running command
    dev.Release();
    EXPECT_EQ(client->Final(), "OK:");
    stopper.join();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(dev.mutex);
        return dev.alive == aliveBefore - 1;
    }));
    EXPECT_EQ(m_table->Count(), 0);
}

TEST_F(EqEnumTest, AThrowingOperationFailsItsCommandAndReleasesTheDevice) {
    AddRow({7, kTestType});
    AddRow({8, kTestType});
    StartServer();
    ScriptOf(7).raise = true;
    auto client = Connect();
    // Control connections and command-file callers alike get the error; the device is free again.
    for (const char* cmd : {"GET_HISTORY:7", "SEND_PLU:7", "SERVICE:7;X", "PRINT_TICKET:7\t1\t0\t5"})
        EXPECT_EQ(client->Command(cmd), "ERROR:Ошибка оборудования 7.") << cmd;
    DeviceResult r = m_table->CloseCashier(7, -1);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "Ошибка оборудования 7.");
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 7: device fault"), std::string::npos);
    EXPECT_NE(m_table->FindDevice(7), nullptr);
    // The server keeps serving, on the same connection and on others.
    EXPECT_EQ(client->Command("GET_HISTORY:8"), "OK:");
    ScriptOf(7).raise = false;
    EXPECT_EQ(Connect()->Command("GET_HISTORY:7"), "OK:");
    ScriptOf(7).raise = true;
    EXPECT_TRUE(m_table->Replace(7, nullptr));   // would wait forever on a device never released
    m_table->RemoveAll();
    EXPECT_EQ(m_table->Count(), 0);
}

// A device whose GetInfo talks is held for it: a command that comes meanwhile waits instead of
// being refused, and a second GET_INFO takes the first one's answer instead of asking again.
TEST_F(EqEnumTest, AGetInfoThatAsksTheDeviceHoldsItBriefly) {
    AddRow({7, kTestType, 3, "seven"});
    StartServer();
    TestDeviceScript& dev = ScriptOf(7);
    dev.talks = true;
    dev.Hold();
    auto asking = Connect(), sharing = Connect(), commanding = Connect();
    asking->SendRaw("GET_INFO:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    sharing->SendRaw("GET_INFO:7\r");
    commanding->SendRaw("GET_HISTORY:7\r");
    EXPECT_TRUE(commanding->Silent(std::chrono::milliseconds(100)));
    dev.Release();
    EXPECT_EQ(asking->Final(), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(sharing->Final(), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(commanding->Final(), "OK:");
    std::lock_guard lock(dev.mutex);
    EXPECT_EQ(dev.calls, (std::vector<std::string>{"GetInfo", "ReadHistory"}));
}

// A GET_INFO never waits for a command nor talks under it: it answers what the device last said.
TEST_F(EqEnumTest, AGetInfoThatMeetsACommandAnswersFromWhatTheDeviceKnows) {
    AddRow({7, kTestType, 3, "seven"});
    StartServer();
    TestDeviceScript& dev = ScriptOf(7);
    dev.talks = true;
    auto client = Connect(), commanding = Connect();
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
    dev.Hold();
    commanding->SendRaw("GET_HISTORY:7\r");
    ASSERT_TRUE(dev.WaitInside(1));
    EXPECT_EQ(client->Command("GET_INFO:7"), "OK:info:seven\t1\tТест \"Устройство\"");
    EXPECT_EQ(dev.LastCall(), "ReadHistory");
    dev.Release();
    EXPECT_EQ(commanding->Final(), "OK:");
    EXPECT_EQ(dev.CallCount(), 2u);
}

// The command-file exchange reads why a command failed after the command has let the device go:
// a GET_INFO that asked the device since then does not change that text.
TEST_F(EqEnumTest, AFailedCommandsStateTextIsItsOwnWhateverRanSince) {
    AddRow({7, kTestType});
    StartServer();
    TestDeviceScript& dev = ScriptOf(7);
    dev.talks = true;
    dev.fail = true;
    dev.failCode = -100;
    EXPECT_FALSE(m_table->GetHistory(7, -1));
    dev.fail = false;
    EXPECT_EQ(Connect()->Command("GET_INFO:7").rfind("OK:", 0), 0u);
    EXPECT_EQ(m_table->GetStateText(7), "Устройство не отвечает");
    EXPECT_TRUE(m_table->GetHistory(7, -1));
    EXPECT_EQ(m_table->GetStateText(7), "Неизвестная ошибка");
}

TEST_F(EqEnumTest, RefusalsAndDeviceErrorsAreReturnedToTheCaller) {
    AddRow({7, kTestType});
    StartServer();
    DeviceResult r = m_table->GetHistory(99, -1);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "Оборудование 99 неизвестно.");
    ScriptOf(7).fail = true;
    r = m_table->GetHistory(7, -1);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, m_table->Lookup(7)->GetErrorText());
    EXPECT_FALSE(r.error.empty());
    ScriptOf(7).fail = false;
    EXPECT_TRUE(m_table->GetHistory(7, -1));
    m_table->SetBusy(true);
    r = m_table->GetHistory(7, -1);
    EXPECT_EQ(r.error, "Оборудование занято");
    m_table->SetBusy(false);
}

TEST_F(EqEnumTest, TraceSwitchIsTheDwordNamedByTheEqId) {
    const char* key = "SOFTWARE\\Kormin\\Ravlen\\Tracer";
    EXPECT_FALSE(IsTraceEnabled(15));
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, key, "15", 1), RegStatus::Ok);
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, key, "16", 0), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, key, "17", "1"), RegStatus::Ok);
    EXPECT_TRUE(IsTraceEnabled(15));
    EXPECT_FALSE(IsTraceEnabled(16));
    EXPECT_FALSE(IsTraceEnabled(17));
    EXPECT_EQ(TraceFileName(15), RavlenLogDir() + "/Trace15.log");
}

class LinkTest : public ControlTest {
protected:
    // A pty stands for a working port named COM5, reached through a link, as a USB adapter is by
    // its stable name: the device it leads to may come back under another node.
    void PtyAsCom5() {
        master.Reset(::posix_openpt(O_RDWR | O_NOCTTY));
        ASSERT_TRUE(master.Get() >= 0 && ::grantpt(master.Get()) == 0 && ::unlockpt(master.Get()) == 0);
        PointCom5At(::ptsname(master.Get()));
    }
    void PointCom5At(const std::string& target) {
        const std::string link = links / "com5";
        const std::string fresh = link + ".new";
        ::unlink(fresh.c_str());
        ASSERT_EQ(::symlink(target.c_str(), fresh.c_str()), 0);
        ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM5", link), RegStatus::Ok);
    }
    // A test device on a serial port: 9600 baud, parity none, 8 data bits, one stop bit, no flow
    // control.
    void AddSerialRow(int eqId, const char* port) {
        EqRow row{eqId, kLinkType, 0, "", port, 9600};
        row.address[0] = 0;
        row.address[1] = 8;
        row.address[2] = 0;
        row.address[3] = 0;
        AddRow(row);
    }
    // Device 17 on COM5, held by a GET_HISTORY of `first` that runs until released.
    void HoldDevice17(std::unique_ptr<LineClient>& first) {
        PtyAsCom5();
        AddSerialRow(17, "COM5");
        StartServer();
        ScriptOf(17).Hold();
        first = Connect();
        first->SendRaw("GET_HISTORY:17\r");
        ASSERT_TRUE(ScriptOf(17).WaitInside(1));
    }
    // The device goes away: the port thread of device 17 ends. Its node goes with it (another
    // test's pty may take the number meanwhile).
    void FailPort17() {
        PointCom5At(links / "gone");
        master.Reset();
        serial = m_table->Lookup(17)->GetSerial();
        ASSERT_TRUE(WaitFor([&] { return serial->threadEnded.load(); }));
    }
    TempDir links;
    UniqueFd master;
    CSerial* serial = nullptr;
};

TEST_F(LinkTest, SerialLinksThatDoNotWorkAreRefusedAndTracedWhenSwitchedOn) {
    PtyAsCom5();
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Tracer", "15", 1), RegStatus::Ok);
    for (auto [eqId, port] : {std::pair{15, "ОТКЛ."}, {16, "COM200"}, {17, "COM5"}})   // COM200 is not there
        AddSerialRow(eqId, port);
    StartServer();
    auto client = Connect();
    EXPECT_EQ(client->Command("SEND_PLU:15"), "ERROR:Оборудование 15 не работает.");
    EXPECT_EQ(client->Command("GET_HISTORY:16"), "ERROR:Оборудование 16 не работает.");
    EXPECT_EQ(client->Command("SEND_PLU:17"), "OK:");
    EXPECT_EQ(m_table->GetStateText(15), "Оборудование отключено.");
    EXPECT_EQ(m_table->GetStateText(17), "Неизвестная ошибка");
    EXPECT_NE(LogText().find("[EqEnum] Оборудование 15 не работает."), std::string::npos);
    EXPECT_NE(ReadFile(TraceFileName(15)).find("TRACER START"), std::string::npos);
    EXPECT_FALSE(FileExists(TraceFileName(17)));
}

// A device made on the line of a device that is ending (a row added again, or moved onto the line,
// while the EQ_UPDATE of that device waits for its work) opens nothing while that device keeps the
// line, serial port or network address and port: it is refused as not working. It opens the line
// once the ending device has let it go. Rows that live side by side on one network line (a client
// socket's) both open it; a serial port is held by its live device as well: a second row on it
// waits until the device of the first ends.
TEST_F(LinkTest, ADeviceMadeOnTheLineOfOneThatEndsOpensItOnceItIsLetGo) {
    PtyAsCom5();
    AddSerialRow(31, "COM5");
    EqRow net{33, kLinkType, 1, "", "TCP", 5001};
    net.address[3] = 2;
    AddRow(net);
    StartServer();
    auto client = Connect();
    TempDir points;
    const std::string finishing = points / "finishing";
    const auto marks = [&] {
        std::error_code e;
        const auto n = std::filesystem::file_size(finishing, e);
        return e ? 0 : size_t(n);
    };
    ArmFaultPoint("eqenum.finish=mark:" + finishing);
    const auto opened = [&](int eqId) {
        const std::shared_ptr<ICashReg> d = m_table->Lookup(eqId);
        return d->GetSerial() ? d->GetSerial()->open.load() : d->GetClientSocket()->created.load();
    };
    for (const auto& [ending, next] : {std::pair{31, 32}, {33, 34}}) {
        SCOPED_TRACE(ending);
        TestDeviceScript& dev = ScriptOf(ending);
        {
            std::lock_guard lock(dev.mutex);
            dev.workHeld = true;
        }
        ASSERT_EQ(client->Command(Format("SERVICE:%d;work", ending)), "OK:answer");
        const size_t before = marks();
        DeleteRow(ending);
        auto updater = Connect();
        updater->SendRaw(Format("EQ_UPDATE:%d\r", ending));
        ASSERT_TRUE(WaitFor([&] { return marks() > before; })) << "the change did not wait for the work";
        if (next == 32) {
            AddSerialRow(next, "COM5");
        } else {
            EqRow again = net;
            again.eqId = next;
            AddRow(again);
        }
        EXPECT_EQ(client->Command(Format("EQ_UPDATE:%d", next)), "OK:");
        EXPECT_FALSE(opened(next));
        EXPECT_EQ(client->Command(Format("SEND_PLU:%d", next)), Format("ERROR:Оборудование %d не работает.", next));
        {
            std::lock_guard lock(dev.mutex);
            dev.workHeld = false;
        }
        dev.changed.notify_all();
        EXPECT_EQ(updater->Final(), "OK:");
        EXPECT_TRUE(opened(next));
        EXPECT_EQ(client->Command(Format("SEND_PLU:%d", next)), "OK:");
    }
    AddRow(net);
    EXPECT_EQ(client->Command("EQ_UPDATE:33"), "OK:");
    for (int eqId : {33, 34}) {
        EXPECT_TRUE(opened(eqId)) << eqId;
        EXPECT_EQ(client->Command(Format("SEND_PLU:%d", eqId)), "OK:");
    }
    AddSerialRow(31, "COM5");
    EXPECT_EQ(client->Command("EQ_UPDATE:31"), "OK:");
    EXPECT_FALSE(opened(31)) << "two devices on one serial port";
    EXPECT_EQ(client->Command("SEND_PLU:31"), "ERROR:Оборудование 31 не работает.");
    DeleteRow(32);
    EXPECT_EQ(client->Command("EQ_UPDATE:32"), "OK:");
    EXPECT_TRUE(opened(31));
    EXPECT_EQ(client->Command("SEND_PLU:31"), "OK:");
    ArmFaultPoint("");
}

TEST_F(LinkTest, ALinkThatFailsUnderARunningCommandIsNotWorkingRatherThanTaken) {
    std::unique_ptr<LineClient> first;
    ASSERT_NO_FATAL_FAILURE(HoldDevice17(first));
    auto second = Connect();
    EXPECT_EQ(second->Command("SEND_PLU:17"), "ERROR:Оборудование 17 занято другим процессом.");
    // The device goes away while the command runs: its port thread ends.
    ASSERT_NO_FATAL_FAILURE(FailPort17());
    EXPECT_EQ(second->Command("SEND_PLU:17"), "ERROR:Оборудование 17 не работает.");
    EXPECT_TRUE(serial->threadEnded);   // the running command's port was left alone
    ScriptOf(17).Release();
    EXPECT_EQ(first->Final(), "OK:");
}

// A port whose thread ended under a running command is that command's to close: neither the
// command files' state text nor the watchdog's link care close it meanwhile. Once the device is
// free, the watchdog closes the port and opens it again when the device is back.
TEST_F(LinkTest, OnlyTheHolderOfADeviceClosesItsFailedPort) {
    std::unique_ptr<LineClient> first;
    ASSERT_NO_FATAL_FAILURE(HoldDevice17(first));
    ASSERT_NO_FATAL_FAILURE(FailPort17());
    EXPECT_EQ(m_table->GetStateText(17), "Оборудование отключено.");
    CareForLinks();
    EXPECT_TRUE(serial->open);
    EXPECT_TRUE(serial->threadEnded);
    ScriptOf(17).Release();
    EXPECT_EQ(first->Final(), "OK:");

    CareForLinks();   // the device is not back yet: closed, and not opened again
    EXPECT_FALSE(serial->open);
    EXPECT_FALSE(serial->threadEnded);
    PtyAsCom5();
    CareForLinks();
    EXPECT_TRUE(serial->open);
    EXPECT_EQ(first->Command("SEND_PLU:17"), "OK:");
}

// An On-Line device whose link cannot be made again (its address names no host, refused at
// once) is logged when the watchdog first fails, then once per log.repeat however often it
// tries, and once when the link is back.
TEST_F(LinkTest, ALinkThatCannotBeMadeAgainIsLoggedOncePerMinuteAndItsReturnOnce) {
    EqRow row{31, kLinkType, 1, "", "TCP", 5001};
    for (int& byte : row.address) byte = 0;
    AddRow(row);
    StartServer();
    std::shared_ptr<ICashReg> device = m_table->Lookup(31);
    ASSERT_TRUE(device && device->GetClientSocket());
    device->mode = 1;   // On-Line: the watchdog connects it again
    auto failures = [&] {
        const std::string log = LogText();
        size_t n = 0;
        for (size_t at = log.find("[TestLink 31] "); at != std::string::npos; at = log.find("[TestLink 31] ", at + 1)) ++n;
        return n;
    };
    const size_t before = failures();
    SetTimeout("log.repeat", 60000);
    CLinkCare care;
    for (int pass = 0; pass < 5; ++pass) care.Pass();
    EXPECT_EQ(failures() - before, 1u) << LogText();
    SetTimeout("log.repeat", 0);
    care.Pass();
    care.Pass();
    EXPECT_EQ(failures() - before, 3u);

    const std::string back = "[EqEnum] Оборудование 31: связь восстановлена";
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.Get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    ASSERT_TRUE(device->GetClientSocket()->SetTcpPeer("127.0.0.1", ntohs(at.sin_port)));
    care.Pass();
    EXPECT_EQ(device->GetClientSocket()->state, CClientSocket::kConnected);
    care.Pass();
    EXPECT_EQ(failures() - before, 3u);
    const std::string log = LogText();
    EXPECT_NE(log.find(back), std::string::npos) << log;
    EXPECT_EQ(log.find(back), log.rfind(back));
    ClearTimeouts();
}

TEST_F(LinkTest, ClientSocketsGetTheRowsAddressAndPortAsUdpOrTcpPeer) {
    auto owned = OwnTable();
    CEqEnum& table = *owned;
    EquipmentRecord r = Row(21, kLinkType, 1);
    r.parity = 127;
    r.dataBit = 0;
    r.stopBit = 0;
    r.flowControl = 2;
    r.baudRate = 5001;
    r.portNumber = "UDP";
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Tracer", "21", 1), RegStatus::Ok);
    auto udp = table.CreateDevice(r);
    EXPECT_NE(ReadFile(TraceFileName(21)).find("CLIENT SOCKET TRACER START"), std::string::npos);
    ASSERT_NE(udp->GetClientSocket(), nullptr);
    EXPECT_TRUE(udp->GetClientSocket()->created);
    sockaddr_in peer = udp->GetClientSocket()->UdpPeer();
    EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(peer.sin_port), 5001);
    EXPECT_EQ(udp->GetClientSocket()->TcpPeer().sin_addr.s_addr, 0u);
    for (const char* other : {"TCP", "", "udp"}) {
        r.portNumber = other;
        auto tcp = table.CreateDevice(r);
        peer = tcp->GetClientSocket()->TcpPeer();
        EXPECT_EQ(peer.sin_addr.s_addr, inet_addr("127.0.0.2")) << other;
        EXPECT_EQ(ntohs(peer.sin_port), 5001) << other;
        EXPECT_EQ(tcp->GetClientSocket()->state, CClientSocket::kDisconnected);   // connected later, on demand
    }
}

sockaddr_in Address(const char* host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(host);
    return a;
}

// A socket bound to the given loopback source address, connected to 127.0.0.1:port (TCP) or
// aimed at it (UDP); invalid when either fails.
UniqueFd SocketFrom(int type, const char* source, int port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in from = Address(source, 0);
    sockaddr_in to = Address("127.0.0.1", port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return UniqueFd();
    return fd;
}

// True when the peer closes the connection within the limit.
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

void SendDatagramFrom(const char* source, int port, const std::string& data) {
    UniqueFd fd = SocketFrom(SOCK_DGRAM, source, port);
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::send(fd.Get(), data.data(), data.size(), 0), ssize_t(data.size()));
}

TEST_F(LinkTest, AListenerTakesCallersFromTheRowsAddressOnly) {
    ASSERT_EQ(RegSetDword(RegHive::LocalMachine, "SOFTWARE\\Kormin\\Ravlen\\Tracer", "22", 1), RegStatus::Ok);
    const int port = ListenablePort();
    EqRow row{22, kLinkType, 5, "", "", port};
    row.address[3] = 2;   // the device is 127.0.0.2
    AddRow(row);
    StartServer();
    auto device = std::dynamic_pointer_cast<CTestLinkDevice>(m_table->Lookup(22));
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->GetServerSocket()->open);

    UniqueFd stranger = SocketFrom(SOCK_STREAM, "127.0.0.1", port);
    ASSERT_TRUE(stranger.Get() >= 0);
    ::send(stranger.Get(), "x", 1, MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByPeer(stranger.Get()));

    UniqueFd own = SocketFrom(SOCK_STREAM, "127.0.0.2", port);
    ASSERT_TRUE(own.Get() >= 0);
    ::send(own.Get(), "hello", 5, MSG_NOSIGNAL);
    EXPECT_TRUE(WaitFor([&] { return device->Received() == "hello"; }));
    EXPECT_NE(ReadFile(TraceFileName(22)).find("SERVER SOCKET TRACER START"), std::string::npos);
}

TEST_F(LinkTest, AUdpListenerTakesDatagramsFromTheRowsAddressOnly) {
    const int port = ListenablePort();
    EqRow row{23, kLinkType, 5, "", "UDP", port};
    row.address[3] = 2;
    AddRow(row);
    StartServer();
    auto device = std::dynamic_pointer_cast<CTestLinkDevice>(m_table->Lookup(23));
    ASSERT_NE(device, nullptr);
    SendDatagramFrom("127.0.0.1", port, "stranger");
    SendDatagramFrom("127.0.0.2", port, "own");
    EXPECT_TRUE(WaitFor([&] { return device->Received() == "own"; }));
    EXPECT_FALSE(FileExists(TraceFileName(23)));
}

// A listener's line is the port it listens on, not the caller it takes. The row's address changes
// while its device, let go past its bound with a work still under way, keeps its port: the device
// made for the row is made on the same line. It opens nothing while the port is held, goes on with
// what the register on the line is in the middle of, and listens once the old device is gone,
// taking the callers of the row's new address.
TEST_F(LinkTest, AListenerWhoseCallerChangesKeepsItsLine) {
    SetTimeout("eqenum.finish", 200);
    const int port = ListenablePort();
    EqRow row{35, kLinkType, 5, "", "", port};
    row.address[3] = 2;
    AddRow(row);
    StartServer();
    auto client = Connect();
    TestDeviceScript& dev = ScriptOf(35);
    {
        std::lock_guard lock(dev.mutex);
        dev.workHeld = true;
    }
    ASSERT_EQ(client->Command("SERVICE:35;work"), "OK:answer");
    row.address[3] = 3;
    AddRow(row);
    EXPECT_EQ(client->Command("EQ_UPDATE:35"), "OK:");
    const auto next = std::dynamic_pointer_cast<CTestLinkDevice>(m_table->Lookup(35));
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->GetServerSocket()->open) << "a second listener on the port";
    {
        std::lock_guard lock(dev.mutex);
        dev.workHeld = false;
    }
    dev.changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return next->GetServerSocket()->open.load(); })) << "the port was never let go";
    EXPECT_TRUE(static_cast<CTestDevice::Talk&>(*next->Conversation()).Lock()->middle)
        << "the work of the line's old device did not reach the device made next";
    UniqueFd own = SocketFrom(SOCK_STREAM, "127.0.0.3", port);
    ASSERT_TRUE(own.Get() >= 0);
    ::send(own.Get(), "hello", 5, MSG_NOSIGNAL);
    EXPECT_TRUE(WaitFor([&] { return next->Received() == "hello"; }));
}

// A serial line is the device file the port opens, at every open. Row 31's COM5 leads (through a
// link) to the device of row 32's COM7, which waits for it. The link is re-pointed at another device
// and row 31's port opens again (the watchdog's care): it holds the new device, its family is told,
// and the device it left opens for row 32. Pointed back, the port opened again finds its device held
// by row 32: row 31 waits, not working, until row 32 is deleted.
TEST_F(LinkTest, ASerialPortOpenedOnAnotherDeviceFileHoldsThatOneAndLetsTheOldGo) {
    PtyAsCom5();
    const std::string first = ::ptsname(master.Get());
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM7", first), RegStatus::Ok);
    AddSerialRow(31, "COM5");
    AddSerialRow(32, "COM7");
    StartServer();
    auto client = Connect();
    const auto opened = [&](int eqId) { return m_table->Lookup(eqId)->GetSerial()->open.load(); };
    TestDeviceScript& script = ScriptOf(31);
    const auto told = [&] {
        std::lock_guard lock(script.mutex);
        return std::count(script.calls.begin(), script.calls.end(), "LineChanged");
    };
    // The port is closed, and the watchdog opens it again.
    const auto reopen = [&](int eqId) {
        ASSERT_TRUE(m_table->CareFor(m_table->Lookup(eqId), [](ICashReg& d) { d.GetSerial()->Close(); }));
        CareForLinks();
    };
    ASSERT_TRUE(opened(31));
    ASSERT_FALSE(opened(32)) << "two devices on one device file";

    UniqueFd second(::posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_TRUE(second.Get() >= 0 && ::grantpt(second.Get()) == 0 && ::unlockpt(second.Get()) == 0);
    PointCom5At(::ptsname(second.Get()));
    reopen(31);
    EXPECT_TRUE(opened(31));
    EXPECT_EQ(told(), 1);
    EXPECT_TRUE(opened(32)) << "the device file row 31 left was not let go";
    EXPECT_EQ(client->Command("SEND_PLU:32"), "OK:");

    PointCom5At(first);
    reopen(31);
    EXPECT_FALSE(opened(31)) << "two devices on one device file";
    EXPECT_EQ(told(), 2);
    EXPECT_EQ(client->Command("SEND_PLU:31"), "ERROR:Оборудование 31 не работает.");
    DeleteRow(32);
    EXPECT_EQ(client->Command("EQ_UPDATE:32"), "OK:");
    EXPECT_TRUE(opened(31));
    EXPECT_EQ(client->Command("SEND_PLU:31"), "OK:");
}

// TCP and UDP ports of one number are two lines: a listener on each (a register's on TCP, a price
// checker's on UDP) listens, and each takes what comes its way.
TEST_F(LinkTest, TcpAndUdpListenersOnOnePortNumberBothListen) {
    const int port = ListenablePort();
    for (const auto& [eqId, kind] : {std::pair{41, ""}, {42, "UDP"}}) {
        EqRow row{eqId, kLinkType, 5, "", kind, port};
        row.address[3] = 2;
        AddRow(row);
    }
    StartServer();
    auto tcp = std::dynamic_pointer_cast<CTestLinkDevice>(m_table->Lookup(41));
    auto udp = std::dynamic_pointer_cast<CTestLinkDevice>(m_table->Lookup(42));
    ASSERT_TRUE(tcp && udp);
    EXPECT_TRUE(tcp->GetServerSocket()->open);
    EXPECT_TRUE(udp->GetServerSocket()->open) << "the UDP port waited for the TCP one";
    SendDatagramFrom("127.0.0.2", port, "datagram");
    EXPECT_TRUE(WaitFor([&] { return udp->Received() == "datagram"; }));
    UniqueFd caller = SocketFrom(SOCK_STREAM, "127.0.0.2", port);
    ASSERT_TRUE(caller.Get() >= 0);
    ::send(caller.Get(), "stream", 6, MSG_NOSIGNAL);
    EXPECT_TRUE(WaitFor([&] { return tcp->Received() == "stream"; }));
}

// A working row made again (EQ_UPDATE) keeps its serial line before a row that waits for it: its
// new device opens the port, and the waiting row goes on waiting, a watchdog pass included.
TEST_F(LinkTest, ARowMadeAgainKeepsItsLineBeforeARowWaitingForIt) {
    PtyAsCom5();
    AddSerialRow(31, "COM5");
    AddSerialRow(32, "COM5");
    StartServer();
    auto client = Connect();
    const auto opened = [&](int eqId) { return m_table->Lookup(eqId)->GetSerial()->open.load(); };
    ASSERT_TRUE(opened(31));
    ASSERT_FALSE(opened(32));
    EXPECT_EQ(client->Command("EQ_UPDATE:31"), "OK:");
    CareForLinks();
    EXPECT_TRUE(opened(31)) << "the waiting row took the line";
    EXPECT_FALSE(opened(32));
    EXPECT_EQ(client->Command("SEND_PLU:31"), "OK:");
    EXPECT_EQ(client->Command("SEND_PLU:32"), "ERROR:Оборудование 32 не работает.");
}

}  // namespace

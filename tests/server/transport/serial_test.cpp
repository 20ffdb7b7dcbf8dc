#include "server/transport/serial.h"

#include "common/timeouts.h"
#include "common/registry.h"
#include "platform/line_record.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/support/recorded.h"
#include "tests/sim/harness/scripted_peer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The modem lines of the simulated device: a pty has none.
class DeviceLines : public ISerialLines {
public:
    void SetDtr(bool on) override {
        std::lock_guard lock(m_lock);
        dtr.push_back(on);
    }
    void SetRts(bool on) override {
        std::lock_guard lock(m_lock);
        rts.push_back(on);
    }
    bool Read(unsigned& lines) override {
        lines = state;
        return true;
    }
    std::vector<bool> Dtr() {
        std::lock_guard lock(m_lock);
        return dtr;
    }
    std::vector<bool> Rts() {
        std::lock_guard lock(m_lock);
        return rts;
    }
    std::atomic<unsigned> state{0};

private:
    std::mutex m_lock;
    std::vector<bool> dtr, rts;
};

struct RecordedEvents : ISerialEvents {
    void OnError(const char* text) override { errors.Add(text); }
    void OnReceive(const char* data, size_t length) override {
        if (data[length] != 0) unterminated = true;
        received.Append(data, length);
    }
    void OnDSR(int s) override { lines.Add("DSR=" + std::to_string(s)); }
    void OnCTS(int s) override { lines.Add("CTS=" + std::to_string(s)); }
    void OnRLSD(int s) override { lines.Add("RLSD=" + std::to_string(s)); }
    void OnTimeout() override { ++timeouts; }

    Recorded<std::string> errors, lines;
    RecordedBytes received;
    std::atomic<int> timeouts{0};
    std::atomic<bool> unterminated{false};
};

// The port base comes second, so it is destroyed, and its thread joined, before the records.
class RecordingSerial : public RecordedEvents, public CSerial {
public:
    RecordingSerial() : CSerial(this) {}
};

class SerialTest : public ::testing::Test {
protected:
    // COM5 is a symlink in the test folder, so the "device" can go away and come back.
    void SetUp() override {
        ASSERT_TRUE(pty->Valid());
        link = root / "ttyV5";
        Plug(*pty);
        ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM5", link), RegStatus::Ok);
    }
    void TearDown() override { ClearTimeouts(); }
    void Plug(sim::PtyPair& p) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(p.SlavePath(), link);
    }
    void OpenCom5(RecordingSerial& port, uint32_t baud = 115200, uint8_t parity = 0, uint8_t flow = 0) {
        port.SetPortSettings("COM5", baud, parity, 8, 0, flow);
        ASSERT_TRUE(port.Open()) << (port.errors.Size() ? port.errors.Items().back() : "");
    }
    sim::ByteLink& Device() { return pty->Master(); }

    TempRoot root;
    std::unique_ptr<sim::PtyPair> pty = std::make_unique<sim::PtyPair>();
    std::string link;
};

TEST(SerialPort, VirtualPortOpensWithoutHardwareAndRefusesWrites) {
    RecordingSerial port;
    EXPECT_EQ(port.ShortName(), CSerial::kVirtualPort);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.open);
    EXPECT_TRUE(port.isVirtual);
    EXPECT_FALSE(port.Write("x", 1));
    port.Close();
    EXPECT_FALSE(port.open);
    EXPECT_FALSE(port.isVirtual);
    EXPECT_TRUE(port.errors.Items().empty());
}

TEST(SerialPort, WriteTimeoutGrowsWithLengthAndShrinksWithBaudRate) {
    EXPECT_EQ(CSerial::WriteTimeoutMs(200, 9600), 2083u);
    EXPECT_EQ(CSerial::WriteTimeoutMs(10, 115200), 1000u);
    EXPECT_EQ(CSerial::WriteTimeoutMs(20000, 19200), 104166u);
    EXPECT_EQ(CSerial::WriteTimeoutMs(10, 0), 1000u);
}

TEST(SerialPort, LineSettingsBecomeTermiosFlags) {
    struct Case {
        SerialSettings s;
        tcflag_t cflagSet, cflagClear, iflagSet, iflagClear;
    } cases[] = {
        {{9600, 8, 0, 0, 0}, CS8, PARENB | CSTOPB | CRTSCTS | CMSPAR, 0, IXON | IXOFF | INPCK},
        {{9600, 7, 1, 0, 0}, CS7 | PARENB | PARODD, CMSPAR, INPCK, 0},
        {{9600, 7, 2, 0, 0}, CS7 | PARENB, PARODD | CMSPAR, INPCK, 0},
        {{9600, 8, 3, 0, 0}, CS8 | PARENB | CMSPAR | PARODD, 0, INPCK, 0},
        {{9600, 8, 4, 0, 0}, CS8 | PARENB | CMSPAR, PARODD, INPCK, 0},
        {{9600, 5, 0, 1, 0}, CS5 | CSTOPB, 0, 0, 0},
        {{9600, 6, 0, 2, 0}, CS6 | CSTOPB, 0, 0, 0},
        {{9600, 8, 0, 0, 6}, CS8 | CRTSCTS, 0, IXON | IXOFF, 0},
        {{9600, 8, 0, 0, 1}, CS8, CRTSCTS, 0, IXON | IXOFF},
    };
    for (const auto& c : cases) {
        termios t{};
        ASSERT_TRUE(MakeSerialTermios(c.s, t));
        EXPECT_EQ(t.c_cflag & (CSIZE | c.cflagSet), c.cflagSet) << int(c.s.dataBits) << int(c.s.parity);
        EXPECT_EQ(t.c_cflag & c.cflagClear, 0u);
        EXPECT_EQ(t.c_iflag & c.iflagSet, c.iflagSet);
        EXPECT_EQ(t.c_iflag & c.iflagClear, 0u);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    }
    termios t{};
    EXPECT_FALSE(MakeSerialTermios({9600, 9, 0, 0, 0}, t));
    EXPECT_FALSE(MakeSerialTermios({9600, 8, 5, 0, 0}, t));
    EXPECT_FALSE(MakeSerialTermios({9600, 8, 0, 3, 0}, t));
    EXPECT_FALSE(MakeSerialTermios({12345, 8, 0, 0, 0}, t));
}

TEST(SerialPort, ComNameMapsToTheRegistryOrTheDefaultDevice) {
    TempRoot root;
    EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath("com12"), "/dev/ttyS11");
    EXPECT_EQ(SerialDevicePath("LPT1"), "");
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM3", "/dev/ttyUSB0"), RegStatus::Ok);
    EXPECT_EQ(SerialDevicePath("COM3"), "/dev/ttyUSB0");
    // A value left empty maps to nothing, never to the default device file.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM1", ""), RegStatus::Ok);
    EXPECT_EQ(SerialDevicePath("COM1"), "");
    EXPECT_EQ(SerialDevicePath("COM2"), "/dev/ttyS1");
}

TEST_F(SerialTest, OpenAppliesTheSettingsThePtyKeeps) {
    RecordingSerial port;
    OpenCom5(port, 19200, 3, 6);
    termios t = pty->SlaveTermios();
    EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD | CRTSCTS), tcflag_t(CMSPAR | PARODD | CRTSCTS));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    // The protocol switches to SPACE parity on the open port.
    port.parity = 4;
    port.stopBits = 2;
    ASSERT_TRUE(port.ApplySettings());
    t = pty->SlaveTermios();
    EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD | CSTOPB), tcflag_t(CMSPAR | CSTOPB));
}

// A pty keeps neither the parity enable nor the data size, so applying settings it already has
// changes nothing; that is no failure, neither again on the open port nor at a reopen that finds
// the last settings still in place (the reload of a MARK/SPACE register's device).
TEST_F(SerialTest, SettingsAlreadyInEffectApplyAgainAndReopen) {
    struct Case {
        uint8_t dataBits, parity;
    } cases[] = {{8, 3}, {8, 4}, {7, 2}, {8, 0}};
    for (const auto& c : cases) {
        RecordingSerial first;
        first.SetPortSettings("COM5", 9600, c.parity, c.dataBits, 0, 0);
        ASSERT_TRUE(first.Open()) << int(c.dataBits) << int(c.parity);
        EXPECT_TRUE(first.ApplySettings()) << int(c.dataBits) << int(c.parity);
        first.Close();
        RecordingSerial again;
        again.SetPortSettings("COM5", 9600, c.parity, c.dataBits, 0, 0);
        EXPECT_TRUE(again.Open()) << int(c.dataBits) << int(c.parity);
        EXPECT_EQ(first.errors.Items(), std::vector<std::string>{});
        EXPECT_EQ(again.errors.Items(), std::vector<std::string>{});
    }
    // A setting the port cannot take still fails.
    RecordingSerial port;
    OpenCom5(port);
    port.baudRate = 12345;
    EXPECT_FALSE(port.ApplySettings());
    EXPECT_EQ(port.errors.Items(), std::vector<std::string>{"Ошибка COM5: (22) Invalid argument"});
}

TEST_F(SerialTest, BytesBothWaysWithSplitAndLargeTransfers) {
    RecordingSerial port;
    OpenCom5(port);
    std::string answer(500, '\0');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = char(i * 7);
    std::string request = "\x02PING\x03";
    sim::ScriptedPeer device(Device(), sim::Script()
                                           .Expect(request)
                                           .Send(answer)
                                           .SendSplit("SPLIT-ANSWER", 3, 30ms)
                                           .Expect(std::string(20000, 'W'), 10s));
    ASSERT_TRUE(port.Write(request.data(), request.size()));
    ASSERT_TRUE(WaitFor([&] { return port.received.Text().size() == answer.size() + 12; }));
    ASSERT_TRUE(port.Write(std::string(20000, 'W').data(), 20000));
    EXPECT_EQ(device.Finish(), "");
    EXPECT_EQ(port.received.Text(), answer + "SPLIT-ANSWER");
    for (size_t n : port.received.Chunks()) EXPECT_LE(n, CSerial::kReadChunk);
    EXPECT_FALSE(port.unterminated);
    EXPECT_TRUE(port.errors.Items().empty());
}

// Each failure is told with its own code beside its own text.
TEST_F(SerialTest, MissingOrTakenPortFailsWithTheSystemText) {
    RecordingSerial tooLong;
    tooLong.SetPortSettings("COM1234567", 9600, 0, 8, 0, 0);
    EXPECT_FALSE(tooLong.Open());
    EXPECT_EQ(tooLong.errors.Items(), (std::vector<std::string>{"Ошибка COM1234567: (36) File name too long",
                                                          "Ошибка открытия портa COM1234567."}));

    RecordingSerial missing;
    missing.SetPortSettings("COM7", 9600, 0, 8, 0, 0);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM7", root / "absent"), RegStatus::Ok);
    EXPECT_FALSE(missing.Open());
    EXPECT_FALSE(missing.open);
    EXPECT_EQ(missing.errors.Items(), (std::vector<std::string>{"Ошибка COM7: (2) No such file or directory",
                                                          "Ошибка открытия портa COM7."}));

    // An empty Ports value is refused by name, once however often the port is tried.
    RecordingSerial empty;
    empty.SetPortSettings("COM8", 9600, 0, 8, 0, 0);
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kSerialPortsKey, "COM8", ""), RegStatus::Ok);
    EXPECT_FALSE(empty.Open());
    EXPECT_FALSE(empty.Open());
    EXPECT_FALSE(empty.open);
    EXPECT_EQ(empty.errors.Items(),
              (std::vector<std::string>{"Ошибка COM8: значение COM8 раздела HKLM\\SOFTWARE\\Kormin\\Ravlen\\Ports "
                                        "пусто, порт не открывается",
                                        "Ошибка открытия портa COM8."}));

    RecordingSerial first, second;
    OpenCom5(first);
    second.SetPortSettings("COM5", 9600, 0, 8, 0, 0);
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.errors.Items(), (std::vector<std::string>{"Ошибка COM5: (16) Device or resource busy",
                                                         "Ошибка открытия портa COM5."}));
    first.Close();
    EXPECT_TRUE(second.Open());
}

TEST_F(SerialTest, PortThatDisappearsEndsItsThreadAndReopensWhenBack) {
    RecordingSerial port;
    OpenCom5(port);
    pty->HangUp();
    std::filesystem::remove(link);
    ASSERT_TRUE(WaitFor([&] { return port.threadEnded.load(); }));
    EXPECT_TRUE(port.open);
    EXPECT_FALSE(port.Write("x", 1));
    EXPECT_EQ(port.errors.Items().front(), "Ошибка COM5: (5) Input/output error");

    // What the watchdog does once a second.
    auto watchdog = [&] {
        if (port.valid && port.threadEnded) port.Close();
        if (!port.open) port.Open();
        return port.open.load();
    };
    EXPECT_FALSE(watchdog());
    pty = std::make_unique<sim::PtyPair>();
    Plug(*pty);
    EXPECT_TRUE(watchdog());
    sim::ScriptedPeer device(Device(), sim::Script().Expect("again").Send("back"));
    ASSERT_TRUE(port.Write("again", 5));
    EXPECT_EQ(device.Finish(), "");
    EXPECT_TRUE(WaitFor([&] { return port.received.Text() == "back"; }));
}

// What waited in the line from before the port opened is dropped before the port thread reads,
// so nothing the port reads or writes once it runs is thrown away: an owner that answers each
// chunk at once (a link acknowledging a frame) has every answer reach the device.
TEST_F(SerialTest, BytesFromBeforeTheOpenAreDroppedAndNothingAfterIt) {
    // The opener raises DTR once the port thread runs; here it waits a while for the thread's
    // first read there, the order a loaded machine may give.
    struct SlowOpener : DeviceLines {
        void SetDtr(bool on) override {
            DeviceLines::SetDtr(on);
            if (on && port && port->open) WaitFor([&] { return read.load(); }, 500ms, 5ms);
        }
        const CSerial* port = nullptr;
        std::atomic<bool> read{false};
    };
    struct Answering : RecordingSerial {
        void OnReceive(const char* data, size_t length) override {
            RecordingSerial::OnReceive(data, length);
            Write("ack", 3);
            opener->read = true;
        }
        std::shared_ptr<SlowOpener> opener = std::make_shared<SlowOpener>();
    };
    ASSERT_TRUE(Device().Write("stale"));
    Answering port;
    port.opener->port = &port;
    port.SetLineControl(port.opener);
    OpenCom5(port);
    ASSERT_TRUE(Device().Write("live"));
    EXPECT_EQ(Device().ReadExactly(3), "ack");
    EXPECT_EQ(Device().ReadSome(100ms), "");
    EXPECT_EQ(port.received.Text(), "live");
}

TEST_F(SerialTest, WriteToADeviceThatStopsReadingTimesOut) {
    SetTimeout("serial.write.factor", 1);
    SetTimeout("serial.write.min", 300);
    RecordingSerial port;
    OpenCom5(port);
    std::string flood(1 << 20, 'F');
    EXPECT_FALSE(port.Write(flood.data(), flood.size()));
    EXPECT_EQ(port.errors.Items(), std::vector<std::string>{"Ошибка COM5: Ошибка записи данных."});
}

TEST_F(SerialTest, ModemLinesReachTheLineEventsAndFollowTheFlags) {
    auto lines = std::make_shared<DeviceLines>();
    RecordingSerial port;
    port.SetLineControl(lines);
    port.dtrEnable = 0;
    OpenCom5(port);
    // DTR off and RTS on by the flags, then DTR raised by Open.
    EXPECT_EQ(lines->Dtr(), (std::vector<bool>{false, true}));
    EXPECT_EQ(lines->Rts(), std::vector<bool>{true});
    lines->state = kLineDsr | kLineCts;
    ASSERT_TRUE(WaitFor([&] { return port.lines.Size() == 2; }));
    lines->state = kLineCts | kLineRlsd;
    ASSERT_TRUE(WaitFor([&] { return port.lines.Size() == 4; }));
    EXPECT_EQ(port.lines.Items(), (std::vector<std::string>{"DSR=1", "CTS=1", "DSR=0", "RLSD=1"}));
    port.Close();
    EXPECT_EQ(lines->Dtr().back(), false);
    EXPECT_EQ(lines->Rts().back(), false);
}

TEST_F(SerialTest, DsrHandshakeHoldsWritesUntilTheDeviceIsReady) {
    SetTimeout("serial.write.min", 300);
    auto lines = std::make_shared<DeviceLines>();
    RecordingSerial port;
    port.SetLineControl(lines);
    OpenCom5(port, 115200, 0, kFlowDsrDtr);
    EXPECT_FALSE(port.Write("held", 4));
    EXPECT_EQ(Device().ReadSome(200ms), "");
    lines->state = kLineDsr;
    EXPECT_TRUE(port.Write("sent", 4));
    EXPECT_EQ(Device().ReadExactly(4), "sent");
}

TEST_F(SerialTest, QuietPortCallsOnTimeoutEachEventTimeout) {
    RecordingSerial port;
    port.eventTimeout = 50;
    OpenCom5(port);
    EXPECT_TRUE(WaitFor([&] { return port.timeouts >= 5; }));
}

TEST_F(SerialTest, TracerRecordsTheExchange) {
    RecordingSerial port;
    std::string trace = root / "Trace5.log";
    port.tracer.Open(trace.c_str());
    OpenCom5(port);
    ASSERT_TRUE(port.Write("\x05", 1));
    EXPECT_EQ(Device().ReadExactly(1), "\x05");
    ASSERT_TRUE(Device().Write("\x06"));
    ASSERT_TRUE(WaitFor([&] { return port.received.Text() == "\x06"; }));
    port.Close();
    std::string file = ReadFile(trace);
    size_t write = file.find("WRITE + ");
    size_t read = file.find("READ + ");
    ASSERT_NE(write, std::string::npos);
    ASSERT_NE(read, std::string::npos);
    EXPECT_NE(file.find("seconds\r\n05 ", write), std::string::npos);
    EXPECT_NE(file.find("seconds\r\n06 ", read), std::string::npos);
}

// ---- one port, several threads -----------------------------------------------------------------

// A port whose thread can be kept inside OnReceive, so that a Close is caught joining it.
struct HeldEvents : ISerialEvents {
    void OnReceive(const char*, size_t) override {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    }
    bool WaitInside() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return inside > 0; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;
    int inside = 0;
};

class HeldSerial : public HeldEvents, public CSerial {
public:
    HeldSerial() : CSerial(this) {}
};

// Runs `f` on a thread of its own, left behind when it never ends.
std::shared_future<void> Launch(std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    std::shared_future<void> done = task.get_future().share();
    std::thread(std::move(task)).detach();
    return done;
}

// The watchdog's close and reopen and another thread's close of the same port meet: whoever
// comes second waits for the Close in hand instead of joining the port thread a second time,
// and a Close that then finds the port closed returns without joining anything.
TEST_F(SerialTest, AClosingPortIsJoinedOnceWhoeverClosesOrOpensItMeanwhile) {
    struct Case {
        const char* second;
        bool openAfter;
    };
    for (const Case& c : {Case{"Close", false}, Case{"Open", true}}) {
        SCOPED_TRACE(c.second);
        auto port = std::make_unique<HeldSerial>();
        port->SetPortSettings("COM5", 115200, 0, 8, 0, 0);
        ASSERT_TRUE(port->Open());
        ASSERT_TRUE(Device().Write("x"));
        ASSERT_TRUE(port->WaitInside());
        HeldSerial& p = *port;
        auto first = Launch([&p] { p.Close(); });
        ASSERT_TRUE(WaitFor([&] { return !p.open; }));   // the first Close waits for the port thread
        auto second = Launch([&p, &c] {
            if (std::string(c.second) == "Close")
                p.Close();
            else
                p.Open();
        });
        // The second caller reaches the port while the first still waits (a pause, not a deadline).
        std::this_thread::sleep_for(100ms);
        p.Release();
        const bool ended = first.wait_for(10s) == std::future_status::ready &&
                           second.wait_for(10s) == std::future_status::ready;
        if (!ended) {
            (void)port.release();   // its threads still wait on it
            FAIL() << "a Close or Open never returned";
        }
        first.get();
        second.get();
        EXPECT_EQ(p.open, c.openAfter);
        EXPECT_FALSE(p.threadEnded);
        if (c.openAfter) {
            EXPECT_TRUE(p.Write("y", 1));
            EXPECT_EQ(Device().ReadExactly(1), "y");
        }
    }
}

// A device load reads the port itself; a Close meanwhile ends that read at once instead of
// leaving it to poll a descriptor that is being closed until its deadline.
TEST_F(SerialTest, ACloseEndsACallersOwnReadAndWaitsForIt) {
    auto port = std::make_unique<RecordingSerial>();
    OpenCom5(*port);
    ASSERT_TRUE(port->ClaimReading());
    RecordingSerial& p = *port;
    auto result = std::make_shared<std::atomic<DirectRead>>(DirectRead::Received);
    auto read = Launch([&p, result] { *result = p.ReceiveDirect(std::chrono::steady_clock::now() + 10min); });
    ASSERT_EQ(read.wait_for(100ms), std::future_status::timeout);   // it waits for the device
    p.Close();
    if (read.wait_for(20s) != std::future_status::ready) {
        (void)port.release();   // the read still uses it
        FAIL() << "the read went on after the port was closed";
    }
    EXPECT_EQ(result->load(), DirectRead::Unavailable);
    p.ReleaseReading();
    EXPECT_FALSE(p.open);
}

// Modem lines changed by a command while the port closes and opens again (a ThreadSanitizer run
// sees a change that meets a Close half done).
TEST_F(SerialTest, ModemLineChangesMeetClosesAndOpensSafely) {
    auto lines = std::make_shared<DeviceLines>();
    RecordingSerial port;
    port.SetLineControl(lines);
    OpenCom5(port);
    std::atomic<bool> stop{false};
    std::thread command([&] {
        for (bool on = false; !stop; on = !on) {
            port.SetDtr(on);
            port.SetRts(!on);
        }
    });
    for (int i = 0; i < 50; ++i) {
        port.Close();
        ASSERT_TRUE(port.Open());
    }
    stop = true;
    command.join();
    EXPECT_TRUE(port.open);
}

}  // namespace

// A register that tells its address from data by MARK and SPACE parity, and a simulator that
// reads the line only after the port has switched several times (a simulator scheduled later
// than the device's silence time): each byte still comes with the parity it was written under,
// though the pty's settings show only the last one.
TEST_F(SerialTest, EachByteKeepsTheParityItWasWrittenWithHoweverLateItIsRead) {
    RecordingSerial port;
    OpenCom5(port, 9600, 3);
    const std::vector<std::pair<sim::PtyParity, std::string>> sent = {
        {sim::PtyParity::Mark, "\x09"},      {sim::PtyParity::Space, std::string("\x02\x22\x83\x80", 4)},
        {sim::PtyParity::Mark, "\x09\x09"},  {sim::PtyParity::Space, std::string("\x01\x10\x00", 3)},
        {sim::PtyParity::Mark, "\x07"},      {sim::PtyParity::NoneOrEven, "plain"},
        {sim::PtyParity::Odd, "odd"},        {sim::PtyParity::Space, std::string(300, 'S')},
    };
    std::string all;
    for (const auto& [parity, bytes] : sent) {
        port.parity = parity == sim::PtyParity::Mark ? 3 : parity == sim::PtyParity::Space ? 4
                      : parity == sim::PtyParity::Odd ? 1 : 0;
        ASSERT_TRUE(port.ApplySettings());
        ASSERT_TRUE(port.Write(bytes.data(), bytes.size()));
        all += bytes;
    }
    const std::string read = Device().ReadExactly(all.size());
    ASSERT_EQ(read, all);
    EXPECT_EQ(pty->SlaveParity(), sim::PtyParity::Space);   // what a look at the settings now says
    EXPECT_EQ(pty->ByParity(read), sent);
    // Read in small pieces, the runs continue across the reads.
    port.parity = 3;
    ASSERT_TRUE(port.ApplySettings());
    ASSERT_TRUE(port.Write("\x09", 1));
    port.parity = 4;
    ASSERT_TRUE(port.ApplySettings());
    ASSERT_TRUE(port.Write("\x01\x02\x03", 3));
    std::vector<std::pair<sim::PtyParity, std::string>> pieces;
    for (char c : Device().ReadExactly(4))
        for (auto& run : pty->ByParity(std::string(1, c))) pieces.push_back(run);
    const std::vector<std::pair<sim::PtyParity, std::string>> expected = {{sim::PtyParity::Mark, "\x09"},
                                                                          {sim::PtyParity::Space, "\x01"},
                                                                          {sim::PtyParity::Space, "\x02"},
                                                                          {sim::PtyParity::Space, "\x03"}};
    EXPECT_EQ(pieces, expected);
    // The rate too, for a device that follows the rate it is spoken to at.
    for (uint32_t rate : {9600u, 19200u, 4800u}) {
        port.baudRate = rate;
        ASSERT_TRUE(port.ApplySettings());
        ASSERT_TRUE(port.Write("\x0F", 1));
    }
    std::vector<uint32_t> rates;
    for (const auto& run : pty->BySettings(Device().ReadExactly(3)))
        rates.insert(rates.end(), run.bytes.size(), run.baudRate);
    EXPECT_EQ(rates, (std::vector<uint32_t>{9600, 19200, 4800}));
    EXPECT_EQ(port.errors.Items(), std::vector<std::string>{});
}

// The time each write began, for a simulator that keeps time between its own answer and the host's
// next bytes: read after both writes, each byte still has the moment its write began, not the
// moment it was read.
TEST_F(SerialTest, EachByteKeepsTheMomentItWasWrittenHoweverLateItIsRead) {
    RecordingSerial port;
    OpenCom5(port, 9600, 0);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.Write("ab", 2));
    const auto between = std::chrono::steady_clock::now();
    // The second write begins strictly later on the steady clock.
    while (std::chrono::steady_clock::now() == between) {
    }
    ASSERT_TRUE(port.Write("c", 1));
    const auto after = std::chrono::steady_clock::now();
    const std::string read = Device().ReadExactly(3);
    ASSERT_EQ(read, "abc");
    const auto at = pty->WrittenAt(read);
    ASSERT_EQ(at.size(), 3u);
    for (const auto& t : at) ASSERT_TRUE(t.has_value());
    // Microseconds in the record: a moment is at most one short of the clock's.
    const auto grain = std::chrono::microseconds(1);
    EXPECT_GE(*at[0] + grain, before);
    EXPECT_EQ(*at[0], *at[1]);
    EXPECT_LE(*at[1], between);
    EXPECT_GE(*at[2] + grain, between);
    EXPECT_LE(*at[2], after);
}

// A record line is three or four fields of digits; anything else is dropped and said so.
TEST(LineRecord, ALineIsReadStrictly) {
    const struct {
        const char* text;
        bool clean;
        size_t records;
        int64_t writtenAt;   // of the last record
    } cases[] = {
        {"3 5 9600\n", true, 1, 0},
        {"4 1 19200 123456789\n", true, 1, 123456789},
        {"0 2 9600 1\n1 3 4800 2\n", true, 2, 2},
        {"5 1 9600\n", false, 0, 0},                 // no such parity
        {"3 0 9600 5\n", false, 0, 0},               // no bytes
        {"3 1 9600 5 6\n", false, 0, 0},             // a field too many
        {"3 1\n", false, 0, 0},                      // too few
        {"3 1 9600 -5\n", false, 0, 0},              // a sign
        {"3 1 9600 1234567890123456789\n", false, 0, 0},   // wider than its field
        {"3  1 9600\n", false, 0, 0},                // an empty field
        {"3 1 9600 12x\n", false, 0, 0},
        {"3 1 9600", true, 0, 0},                     // not whole yet: kept for more
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        std::deque<LineRecord> out;
        EXPECT_EQ(ParseLineRecords(text, out), c.clean) << c.text;
        ASSERT_EQ(out.size(), c.records) << c.text;
        if (!out.empty()) EXPECT_EQ(out.back().writtenAt, c.writtenAt) << c.text;
    }
}

// The record is written only into the file the simulator made for its pty, never made by the
// port, never through a link or into a device: a port on any other file writes none.
TEST(LineRecord, OnlyTheSimulatorsOwnRegularFileIsOpened) {
    sim::PtyPair pty;   // the first pair of the process names the folder
    const char* folder = std::getenv(kLineRecordsVariable);
    ASSERT_TRUE(folder);
    TempDir other;
    const std::string target = other.Path() + "/target";
    WriteFile(target, "");
    const std::string viaLink = other.Path() + "/link";
    const std::string missing = other.Path() + "/missing";
    std::filesystem::create_symlink(target, LineRecordPath(folder, viaLink));
    std::filesystem::create_directory(LineRecordPath(folder, other.Path() + "/dir"));
    EXPECT_FALSE(OpenLineRecord(missing).Valid());
    EXPECT_FALSE(OpenLineRecord(viaLink).Valid());
    EXPECT_FALSE(OpenLineRecord(other.Path() + "/dir").Valid());
    EXPECT_FALSE(std::filesystem::exists(LineRecordPath(folder, missing)));
    std::filesystem::remove(LineRecordPath(folder, viaLink));
    std::filesystem::remove(LineRecordPath(folder, other.Path() + "/dir"));
    EXPECT_EQ(ReadFile(target), "");
}

// The outcome of a carried-out row while the outside program holds records of command.dbf: only
// the row's own record is locked to write it, and an outcome that cannot be written yet is
// written later without carrying the command out again.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/shutdown.h"
#include "common/timeouts.h"
#include "common/text.h"
#include "server/exchange/dbf_command.h"
#include "tests/server/exchange/cmdfile_fixture.h"

namespace {

const char* const kListLayout = "npp N(10,0); plu C(18); q N(13,3); bDays N(3,0); bDate D";
// command.dbf: 8 fields, records of 538 bytes after a header of 289.
constexpr long kHeader = 289, kRecord = 538;

// Keeps the device's operations waiting inside it until released.
class DeviceHold {
public:
    explicit DeviceHold(int eqId) : m_record(DeviceOf(eqId)) {
        std::lock_guard lock(m_record.mutex);
        m_record.hold = true;
    }
    ~DeviceHold() { Release(); }
    bool WaitInside() {
        std::unique_lock lock(m_record.mutex);
        return m_record.changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_record.inside > 0; });
    }
    void Release() {
        std::lock_guard lock(m_record.mutex);
        m_record.hold = false;
        m_record.changed.notify_all();
    }

private:
    DeviceRecord& m_record;
};

}  // namespace

class RowOutcome : public CmdFileTest {
protected:
    // Command 80 for the test device, held inside the device; the outside program then locks
    // record `locked` of command.dbf and the device is let go.
    // start: what makes the exchange take the rows (the command-file thread runs already).
    std::unique_ptr<BackgroundProcess> RunWhileHolding(const json& rows, long locked,
                                                       const std::function<void()>& start = {}) {
        DataFile("list.dbf", kListLayout,
                 json::array({json::array({1, "10", 2, 0, nullptr}), json::array({2, "11", 3, 0, nullptr})}));
        DeviceHold hold(kDevice);
        Command(rows);
        if (start) start();
        EXPECT_TRUE(hold.WaitInside());
        auto holder = std::make_unique<BackgroundProcess>(PeerArgs(
            {"hold", InFolder("command.dbf"), std::to_string(kHeader + locked * kRecord), std::to_string(kRecord),
             Release()}));
        EXPECT_TRUE(
            WaitFor([&] { return holder->Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
        return holder;
    }
    std::string Release() const { return InFolder("release"); }
};

TEST_P(RowOutcome, IsWrittenWhileAnotherRowIsHeld) {
    auto holder = RunWhileHolding(json::array({Row(1, 80, "list", kDevice), Row(2, 99, "", 0, "", 2)}), 1);
    const json ended = Wait({1}, 10);   // the other row stays locked meanwhile
    WriteFile(Release(), "");
    EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_TRUE(Gone("list.dbf"));
    EXPECT_EQ(Calls(kDevice), std::vector<std::string>{"LoadPlu(0)"});
}

TEST_P(RowOutcome, ThatCannotBeWrittenIsRetriedAndTheCommandNotRepeated) {
    auto holder = RunWhileHolding(json::array({Row(1, 80, "list", kDevice)}), 0);
    // Tried, and tried again a few times while the row stays locked.
    ASSERT_TRUE(WaitFor([&] { return LogText().find("Результат команды rowId = 1 не записан") != std::string::npos; },
                        std::chrono::seconds(30)));
    ASSERT_TRUE(WaitFor([&] { return Occurrences(LogText(), "заблокирована другой программой") >= 3; },
                        std::chrono::seconds(30)));
    EXPECT_TRUE(FileExists(InFolder("list.dbf")));   // the outside program may still need it
    EXPECT_EQ(Dump(InFolder("command.dbf"))["records"][0]["flag"], 2);

    WriteFile(Release(), "");
    EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);
    const json ended = Wait({1});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["flag"], 1);
    EXPECT_EQ(ended[0]["info"], "");
    EXPECT_TRUE(Gone("list.dbf"));
    EXPECT_EQ(Calls(kDevice), std::vector<std::string>{"LoadPlu(0)"});
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM offlineplu WHERE eqId = 7"), 2);
    EXPECT_NE(LogText().find("Результат команды rowId = 1 записан"), std::string::npos);
}

TEST_P(RowOutcome, StillPendingAtStopIsWrittenOnceMore) {
    ASSERT_TRUE(WaitFor([&] { return FileExists(InFolder("command.dbf")); }));
    StopThread();
    std::unique_ptr<BackgroundProcess> holder;
    {
        CDBFCommand runner;
        std::thread exchange;
        holder = RunWhileHolding(json::array({Row(1, 80, "list", kDevice)}), 0,
                                 [&] { exchange = std::thread([&] { runner.Run(Folder()); }); });
        exchange.join();   // the outcome could not be written
        EXPECT_EQ(Dump(InFolder("command.dbf"))["records"][0]["flag"], 2);
        WriteFile(Release(), "");
        EXPECT_EQ(holder->Wait(std::chrono::seconds(30)), 0);
    }
    const json r = Dump(InFolder("command.dbf"))["records"];
    EXPECT_EQ(r[0]["flag"], 1);
    EXPECT_FALSE(FileExists(InFolder("list.dbf")));
}

TEST_P(RowOutcome, ALoadCutOffByTheStopLeavesNothingAndEndsInterrupted) {
    json goods = json::array();
    for (int i = 0; i < 200; ++i) goods.push_back(json::array({"", std::to_string(1000 + i), "x", 1, 5}));
    DataFile("goods.dbf", "sectionId C(4); plu C(18); pluName C(60); price N(13,2); q N(13,3)", goods);
    // Without seeing the stop, the load would wait out the lock's time-out.
    SetTimeout("dbf.lock", 60000);
    // Header 32 * 5 + 33 bytes, records of 109: the outside program still writes record 150.
    BackgroundProcess holder(PeerArgs({"hold", InFolder("goods.dbf"), std::to_string(193 + 150 * 109), "109", Release()}));
    ASSERT_TRUE(WaitFor([&] { return holder.Output().find("locked") != std::string::npos; }, std::chrono::seconds(30)));
    Command(json::array({Row(1, 11, "goods")}));
    ASSERT_TRUE(WaitFor([&] { return Dump(InFolder("command.dbf"))["records"][0]["flag"] == 2; },
                        std::chrono::seconds(30)));
    struct Stopping {
        Stopping() { SetShuttingDown(true); }
        ~Stopping() { SetShuttingDown(false); }
    } stopping;
    StopThread();
    const json r = Dump(InFolder("command.dbf"))["records"][0];
    EXPECT_EQ(r["flag"], 9);
    EXPECT_EQ(W(r["info"]), "Выполнение команды прервано");
    EXPECT_EQ(db->Count("SELECT COUNT(*) FROM plu"), 0);
    EXPECT_TRUE(FileExists(InFolder("goods.dbf")));
    WriteFile(Release(), "");
    EXPECT_EQ(holder.Wait(std::chrono::seconds(30)), 0);
}

CMDFILE_BACKENDS(RowOutcome);

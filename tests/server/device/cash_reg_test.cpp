// The device base: what a device that overrides nothing does, its error texts and its hooks.
#include <gtest/gtest.h>

#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"
#include "server/device/sql_manager.h"
#include "tests/support/device/sql_test_db.h"

namespace {

// Checks what a device gets purely by inheriting from ICashReg, using a subclass that adds nothing
// but the constructors. The fixture gives its tests an SQLite database, while the progress hook is
// tested without one. The device finder and the progress sender are installed through free
// functions rather than on a device, and their lambdas capture locals by reference, so each test
// puts nullptr back before it ends.
class CBareDevice : public ICashReg {
public:
    using ICashReg::ICashReg;
};

class DeviceBase : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so an unavailable database is
        // reported as skipped with its reason, not as a failure.
        if (!db.Ready()) GTEST_SKIP() << db.Why();
    }
    SqlTestDb db{SqlBackend::Sqlite};
};

}  // namespace

TEST_F(DeviceBase, ConstructionKeepsTheEquipmentRowsValues) {
    CBareDevice dev(7, "SECTION", 1, kModeFiscalPrinter);
    EXPECT_EQ(dev.eqId, 7);
    // The section is cut to its first four characters.
    EXPECT_EQ(dev.sectionId, "SECT");
    EXPECT_EQ(dev.penny, 1);
    EXPECT_EQ(dev.mode, kModeFiscalPrinter);
    EXPECT_EQ(dev.lastError, 0);
    EXPECT_EQ(dev.connection, -1);
    EXPECT_EQ(dev.interface, 0);
    ASSERT_TRUE(dev.sql);
    EXPECT_TRUE(dev.sql->IsConnected());
    // A null section pointer must be accepted and kept as an empty string.
    CBareDevice none(8, nullptr, 0, kModeOnLine);
    EXPECT_EQ(none.sectionId, "");
}

TEST_F(DeviceBase, UnsupportedOperationsFailWithMinusFive) {
    CBareDevice dev(1, "", 1, kModeOnLine);
    int number = 0;
    std::string a, b, text = "x", out;
    int code = 0, length = 0;
    // Filled beforehand so that the check after the loop proves Service empties it even though it
    // fails.
    std::string answer = "stale";
    struct Op {
        const char* name;
        std::function<bool()> run;
    } ops[] = {
        {"SendPlu", [&] { return dev.SendPlu(OfflinePluRecord{}); }},
        {"LoadPlu", [&] { return dev.LoadPlu(true); }},
        {"SendClient", [&] { return dev.SendClient(OfflineClientRecord{}); }},
        {"LoadClients", [&] { return dev.LoadClients(false); }},
        {"ReadHistory", [&] { return dev.ReadHistory(); }},
        {"PrintTicketLine", [&] { return dev.PrintTicketLine(TicketLineRecord{}); }},
        {"PrintTicket", [&] { return dev.PrintTicket("", 0, 1, 0, 0, 0, number, a, b); }},
        {"PrintLabel", [&] { return dev.PrintLabel(LabelRecord{}); }},
        {"PrintLabels", [&] { return dev.PrintLabels(); }},
        {"Service", [&] { return dev.Service("x", answer, 4096); }},
        {"Payment", [&] { return dev.Payment(1, 10, text, 10, &code, &length, &out); }},
    };
    for (const Op& op : ops) {
        // Cleared before each call; otherwise the code left by the previous operation would
        // satisfy the check for one that sets none.
        dev.lastError = 0;
        EXPECT_FALSE(op.run()) << op.name;
        EXPECT_EQ(dev.lastError, kErrNotSupported) << op.name;
    }
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(dev.GetErrorText(), "Команда не поддерживается данным устройством");
    // The cashier calls succeed by default instead, and must leave this zero alone.
    dev.lastError = 0;
    EXPECT_TRUE(dev.OpenCashier("1"));
    EXPECT_TRUE(dev.CloseCashier());
    EXPECT_EQ(dev.lastError, 0);
    std::string info = "stale";
    int flag = 1;
    dev.GetInfo(info, 100, flag);
    EXPECT_TRUE(info.empty());
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(dev.GetSerial(), nullptr);
    EXPECT_EQ(dev.GetClientSocket(), nullptr);
    EXPECT_EQ(dev.GetServerSocket(), nullptr);
    EXPECT_EQ(dev.GetName(), "");
}

TEST_F(DeviceBase, ErrorTexts) {
    CBareDevice dev(1, "", 1, kModeOnLine);
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {-2, "Ошибка SQL сервера."},
        {-3, "Количество кодов товаров превышает максимально возможное."},
        {-4, "Ошибка сокета"},
        {-5, "Команда не поддерживается данным устройством"},
        {-6, "Невозможно выполнить команду. Ошибка в данных."},
        {-7, "Количество кодов клиентов превышает максимально возможное."},
        {0, "Неизвестная ошибка"},
        {-1, "Неизвестная ошибка"},
        {12, "Неизвестная ошибка"},
    };
    // One device serves every case because the text follows lastError at the moment of the call;
    // 0, -1 and 12 share the fallback text.
    for (const Case& c : cases) {
        dev.lastError = c.code;
        EXPECT_EQ(dev.GetErrorText(), c.text) << c.code;
    }
}

TEST_F(DeviceBase, LinkedNoticesReachOnlyAVideoTerminal) {
    struct CVideo : ICashReg {
        using ICashReg::ICashReg;
        void NotifyLinked(int code, const void*) override { codes.push_back(code); }
        std::vector<int> codes;
    };
    auto video = std::make_shared<CVideo>(9, "", 1, kModeVideoTerminal);
    // The same recording class as the terminal but with another mode, so its empty list at the end
    // shows that the mode decides.
    auto printer = std::make_shared<CVideo>(10, "", 1, kModeFiscalPrinter);
    SetDeviceFinder([&](int eqId) -> std::shared_ptr<ICashReg> {
        if (eqId == 9) return video;
        if (eqId == 10) return printer;
        return nullptr;
    });
    CBareDevice dev(1, "", 1, kModeOnLine);
    dev.NotifyLinked(5, nullptr);   // no linked terminal
    dev.videoTermId = 10;
    dev.NotifyLinked(5, nullptr);   // not a video terminal
    dev.videoTermId = 11;
    dev.NotifyLinked(5, nullptr);   // not handed out
    dev.videoTermId = 9;
    // The one notice that should arrive carries 9 where the others carry 5, so a stray delivery
    // would show in the list.
    dev.NotifyLinked(9, nullptr);
    SetDeviceFinder(nullptr);
    dev.NotifyLinked(5, nullptr);   // no equipment table
    EXPECT_EQ(video->codes, std::vector<int>{9});
    EXPECT_TRUE(printer->codes.empty());
}

TEST(DeviceHooks, ProgressToNoConnectionSucceedsWithoutSending) {
    int sent = 0;
    // Returns false on purpose: the true for connection -1 can then come only from SendProgress
    // itself.
    SetProgressSender([&](int, int, int) {
        ++sent;
        return false;
    });
    EXPECT_TRUE(SendProgress(-1, 1, 2));
    EXPECT_FALSE(SendProgress(3, 1, 2));
    SetProgressSender(nullptr);
    EXPECT_EQ(sent, 1);
}

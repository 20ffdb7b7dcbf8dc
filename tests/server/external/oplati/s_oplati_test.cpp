// The payment device of a register end to end: our HTTPS service, the settings file, and the
// history rows in a real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "common/ini_file.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "server/external/oplati/s_oplati.h"
#include "tests/sim/oplati/oplati_sim.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/device/test_device.h"
#include "tests/support/test_support.h"

namespace {

constexpr int kOwner = 12;
// History rows carry the owner's number with a minus sign. The tests append further conditions to
// this text, so it must end inside its WHERE clause.
const std::string kRows = "SELECT COUNT(*) FROM history WHERE eqId = -12";

// Runs once for each SQL back end. Each test gets its own service and its own folder for the
// settings file, and the history rows are checked in the database opened by SqlCase.
class OplatiDevice : public SqlCase {
protected:
    void SetUp() override {
        SqlCase::SetUp();
        // A skip or a fatal failure in the base only returns from the base, so it has to be asked
        // for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // A short pause between polls keeps the waiting loops of the tests fast.
        SetTimeout("oplati.poll", 5);
        token = service.IssueToken();
        Settings({{"URL", service.Host()}, {"CAFile", service.CaFile()}, {"TicketCount", "2"}, {"ZReportCount", "3"}},
                 {{"RegNum", "REG-1"}, {"Token", token}});
    }
    void TearDown() override {
        ClearTimeouts();
        EXPECT_TRUE(service.Problems().Seen().empty()) << service.Problems().Seen().front();
        SqlCase::TearDown();
    }
    using Keys = std::vector<std::pair<std::string, std::string>>;
    // Writes the whole file anew from an empty CIniFile, so a key that is not passed is gone
    // afterwards, including those written by SetUp. The general keys go to the common section and
    // the rest to the section named by the owner's number.
    void Settings(const Keys& general, const Keys& reg) {
        CIniFile ini;
        for (const auto& [k, v] : general) ini.Set(kOplatiSection, k, v);
        for (const auto& [k, v] : reg) ini.Set(std::to_string(kOwner), k, v);
        ASSERT_TRUE(ini.Save(folder / kOplatiIniName));
    }
    // Loads the file again on each call, so it shows what the device has really saved and not what
    // it holds in memory.
    std::string Key(const char* key) {
        CIniFile ini;
        ini.Load(folder / kOplatiIniName);
        return ini.Get(std::to_string(kOwner), key);
    }
    // The device settles whether it is ready while it is built, so Settings must be called before
    // Make. Instead of printing, the callback records the number of the text, a bar and the right
    // column.
    std::unique_ptr<CSOplati> Make(int penny = 0) {
        auto d = std::make_unique<CSOplati>(owner, "", penny, folder.Path());
        d->lineWidth = 32;
        d->columnWidth = 16;
        d->printTwoColumns = [this](int text, const std::string& r) { printed.push_back(Format("%d|", text) + r); };
        return d;
    }
    // What one operation hands back, gathered from the output parameters of Payment.
    struct Result {
        bool ok;
        std::string text;
        int code, copies;
        std::string print;
    };
    Result Run(CSOplati& d, int op, double amount, std::string text = {}) {
        Result r{};
        // The text goes both ways: a reversal takes the id of the payment from it, and a success
        // leaves the id of the new operation there.
        r.text = text;
        r.ok = d.Payment(op, amount, r.text, 21, r.code, r.copies, r.print);
        return r;
    }

    sim::OplatiSim service;
    TempDir folder;
    // Devices are locals of the tests, so they are gone before the members here that their
    // callback writes to.
    CTestDevice owner{kOwner};
    std::string token;
    std::vector<std::string> printed;
};

TEST_P(OplatiDevice, PaymentIsCompletedPrintedAndWrittenToHistory) {
    service.SetConsumerPolls(2);
    service.SetPaymentOutcome(2, 1);
    auto d = Make();
    ASSERT_TRUE(d->ready);
    d->receiptNumber = 41;
    auto r = Run(*d, kOplatiPay, 12);
    ASSERT_TRUE(r.ok) << d->GetErrorText();
    auto payments = service.Payments();
    ASSERT_EQ(payments.size(), 1u);
    // The id handed back is the service's own, and a later return needs exactly this text.
    EXPECT_EQ(r.text, std::to_string(payments[0]["paymentId"].get<int64_t>()));
    EXPECT_EQ(r.code, 0);
    // The number of copies is TicketCount of the settings file.
    EXPECT_EQ(r.copies, 2);
    EXPECT_EQ(r.print.substr(0, 7), "ПРОДАЖА");
    EXPECT_NE(r.print.find("Сумма:" + std::string(24, ' ') + "12\r\n"), std::string::npos);
    // The owner's own fixed text 22, whatever its model makes of it.
    EXPECT_EQ(printed, std::vector<std::string>{"22|      4821"});

    // The row keeps the payment id in plu and the receipt number as text in ticketNumber.
    EXPECT_EQ(db->Count(kRows + " AND documentType = 0 AND summa = 12 AND ticketNumber = '41' AND plu = '" + r.text +
                        "' AND operationType = 4 AND paymentType = 4 AND factoryNumber = '12'"),
              1);
    // Order holds an order whose outcome is still open; a completed payment empties it. Shift gets
    // its 14 characters with the payment and stays for the next ones.
    EXPECT_EQ(Key("Order"), "");
    EXPECT_EQ(Key("Shift").size(), 14u);
    // Request 4 again: one demand and three consumer polls come before it.
    auto body = nlohmann::json::parse(service.Requests()[4].body);
    EXPECT_EQ(body["shift"], Key("Shift"));
    EXPECT_EQ(body["details"]["receiptNumber"], "41");
    EXPECT_EQ(body["details"]["items"][0]["name"], Cp1251ToUtf8("Оплата за товар"));
}

TEST_P(OplatiDevice, FinalRefusalsGiveTheirCodesAndNoHistory) {
    // Each final status has its own lastError and text, and a status not known here, such as 9,
    // gives -1.
    const struct {
        int status, lastError;
        const char* text;
    } cases[] = {{2, 2, "Отказ от платежа"}, {3, 3, "Нет средств"}, {4, 4, "Время истекло"}, {9, -1, "Неизвестная ошибка"}};
    auto d = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service.SetPaymentOutcome(1, c.status);
        auto r = Run(*d, kOplatiPay, 5);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(d->lastError, c.lastError);
        EXPECT_EQ(d->GetErrorText(), c.text);
        // The service answered properly and only the payment was refused, so there is no service
        // error number to hand back.
        EXPECT_EQ(r.code, 0);
        // A refusal is final, so the order is not kept for withdrawal, and the same device goes
        // straight on to the next case.
        EXPECT_EQ(Key("Order"), "");
    }
    EXPECT_EQ(db->Count(kRows), 0);
}

// The service's waits have no end of their own; ours do, and leave the order to be withdrawn.
TEST_P(OplatiDevice, WaitsEndAtTheirDeadlineAsTimeExpired) {
    auto d = Make();
    // Set after the device is built: the limit is read when the wait runs, not when the device is
    // made.
    SetTimeout("oplati.consumer", 40);
    service.SetConsumerPolls(1000000);
    auto r = Run(*d, kOplatiPay, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(d->lastError, 4);
    EXPECT_EQ(Key("Order"), "") << "nothing was ordered yet";

    SetTimeout("oplati.result", 40);
    // The consumer is now ready at once, so only the wait for the result can run out.
    service.SetConsumerPolls(0);
    service.SetPaymentOutcome(1000000, 1);
    r = Run(*d, kOplatiPay, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(d->GetErrorText(), "Время истекло");
    // The order was sent and its outcome is unknown, so it stays in the file until it can be
    // withdrawn.
    EXPECT_NE(Key("Order"), "");
    EXPECT_EQ(db->Count(kRows), 0);
}

TEST_P(OplatiDevice, ReturnAndAnnulmentReverseThePaymentInTheTextBuffer) {
    // With penny set to 1 the device works with sums such as 12.5.
    auto d = Make(1);
    d->receiptNumber = 7;
    auto paid = Run(*d, kOplatiPay, 12.5);
    ASSERT_TRUE(paid.ok) << d->GetErrorText();

    auto back = Run(*d, kOplatiReturn, 12.5, paid.text);
    ASSERT_TRUE(back.ok) << d->GetErrorText();
    EXPECT_NE(back.text, paid.text);
    // The request names the payment being reversed, while the text handed back holds the id of the
    // reversal.
    EXPECT_EQ(service.Requests().back().path, "/ms-pay/pos/payments/" + paid.text + "/reversals");
    EXPECT_EQ(nlohmann::json::parse(service.Requests().back().body)["details"]["items"][0]["name"],
              Cp1251ToUtf8("Возврат товара"));
    // A return is written as document type 1 and an annulment, further below, as type 3, both with
    // a negative sum.
    EXPECT_EQ(db->Count(kRows + " AND documentType = 1 AND summa = -12.5 AND plu = '" + back.text + "'"), 1);

    d->cancelledReceiptNumber = 6;
    // The id is read as a number from the buffer, so leading spaces and whatever follows the
    // digits do no harm. The cancelled receipt number only goes into the name of the item.
    auto annul = Run(*d, kOplatiAnnulReceipt, 12.5, "  " + paid.text + "xyz");
    ASSERT_TRUE(annul.ok) << d->GetErrorText();
    EXPECT_EQ(nlohmann::json::parse(service.Requests().back().body)["details"]["items"][0]["name"],
              Cp1251ToUtf8("Аннулирование чека N 6"));
    EXPECT_EQ(db->Count(kRows + " AND documentType = 3 AND summa = -12.5"), 1);

    size_t sent = service.Requests().size();
    auto none = Run(*d, kOplatiReturn, 1, "");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(d->GetErrorText(), "Отсутствует идентификатор оплаты для ее отмены");
    // 255 marks an error reported by the client or the service, with its number in code; here that
    // is the client's own -1.
    EXPECT_EQ(d->lastError, 255);
    EXPECT_EQ(none.code, -1);
    EXPECT_EQ(service.Requests().size(), sent);
    EXPECT_EQ(Key("Order"), "") << "nothing reached the service, so there is nothing to withdraw";
}

// A register with no token yet: a reversal that cannot be sent keeps no order, so the token can
// still be fetched and everything after it works.
TEST_P(OplatiDevice, AReversalThatIsNeverSentKeepsNoOrder) {
    Settings({{"URL", service.Host()}, {"CAFile", service.CaFile()}}, {{"RegNum", "REG-1"}});
    auto d = Make();
    ASSERT_TRUE(d->ready);
    // The missing id is told even though the token is missing too; with an id given, the token is
    // what stops the request.
    const struct {
        const char* id;
        const char* error;
    } cases[] = {{"", "Отсутствует идентификатор оплаты для ее отмены"},
                 {"5000", "Отсутствует токен. Выполните команду \"Получить токен\""}};
    for (const auto& c : cases) {
        auto r = Run(*d, kOplatiReturn, 1, c.id);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(d->GetErrorText(), c.error);
        EXPECT_EQ(Key("Order"), "") << c.id;
    }
    EXPECT_TRUE(service.Requests().empty());

    // Fetching a token is the one way on from here. An order left behind would have to be
    // withdrawn, which takes the very token that is missing.
    auto token = Run(*d, kOplatiToken, 0);
    ASSERT_TRUE(token.ok) << d->GetErrorText();
    EXPECT_EQ(Key("Token"), service.CurrentToken());
    auto report = Run(*d, kOplatiRegister, 0);
    EXPECT_TRUE(report.ok) << d->GetErrorText();
    // Neither failed reversal led to a DELETE request later on.
    EXPECT_TRUE(service.DeletedOrders().empty());
}

// A pending order with a spent token: the token is taken first, then the order withdrawn with it.
TEST_P(OplatiDevice, TheTokenIsTakenBeforeAPendingOrderIsWithdrawn) {
    // The Order key stands for an earlier run that ended with its order still open.
    Settings({{"URL", service.Host()}, {"CAFile", service.CaFile()}},
             {{"RegNum", "REG-1"}, {"Token", token}, {"Order", "1772719620"}});
    service.ExpireToken();
    auto d = Make();
    // The report itself is never reached: the withdrawal comes first, fails with the spent token,
    // and the order stays in the file.
    auto report = Run(*d, kOplatiReconciliation, 0);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(d->GetErrorText(), "Срок действия токена истёк");
    EXPECT_EQ(Key("Order"), "1772719620");

    auto r = Run(*d, kOplatiToken, 0);
    ASSERT_TRUE(r.ok) << d->GetErrorText();
    EXPECT_EQ(Key("Token"), service.CurrentToken());
    EXPECT_EQ(service.DeletedOrders(), std::vector<std::string>{"1772719620"});
    EXPECT_EQ(Key("Order"), "");
    const auto seen = service.Requests();
    ASSERT_GE(seen.size(), 2u);
    // The last two requests show the order of steps: first the new token, then the deletion that
    // uses it.
    EXPECT_EQ(seen[seen.size() - 2].path, "/ms-pay/tokens");
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_TRUE(Run(*d, kOplatiReconciliation, 0).ok) << d->GetErrorText();
}

TEST_P(OplatiDevice, PendingOrderIsWithdrawnBeforeAnyOperation) {
    Settings({{"URL", service.Host()}, {"CAFile", service.CaFile()}},
             {{"RegNum", "REG-1"}, {"Token", token}, {"Order", "1772719620"}});
    auto d = Make();
    service.RefuseDeletes(sim::OplatiSim::Fault{
        400, Cp1251ToUtf8(R"({"code":"409","internalCode":"4090","userMessage":{"lang_ru":"Заказ в обработке"}})")});
    // Even operation 9, which is not supported, gives the withdrawal error, because the pending
    // order is dealt with before the operation is looked at.
    for (int op : {0, 6, 9}) {
        auto r = Run(*d, op, 1);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(d->lastError, 255);
        EXPECT_EQ(d->GetErrorText(), "Заказ в обработке");
        // The code handed back is internalCode, 4090, and not the code 409.
        EXPECT_EQ(r.code, 4090);
    }
    EXPECT_EQ(Key("Order"), "1772719620");

    // Lifts the refusal, so the next operation can withdraw the order.
    service.RefuseDeletes(std::nullopt);
    auto r = Run(*d, 9, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(d->lastError, 1);
    EXPECT_EQ(d->GetErrorText(), "Операция не поддерживается");
    // The order is withdrawn and forgotten although the operation that caused it then fails.
    EXPECT_EQ(Key("Order"), "");
    EXPECT_EQ(service.DeletedOrders(), std::vector<std::string>{"1772719620"});
}

TEST_P(OplatiDevice, ClosingTheShiftPrintsTheReportAndClearsTheShift) {
    auto d = Make();
    ASSERT_TRUE(Run(*d, kOplatiPay, 10).ok);
    ASSERT_TRUE(Run(*d, kOplatiPay, 2.4).ok);
    // Taken now, because closing the shift empties the key and the request for the report is
    // compared with it.
    std::string shift = Key("Shift");
    ASSERT_FALSE(shift.empty());
    EXPECT_EQ(db->Count(kRows), 2);

    auto report = Run(*d, kOplatiReconciliation, 0);
    ASSERT_TRUE(report.ok) << d->GetErrorText();
    EXPECT_EQ(report.copies, 1);
    // The sales make 12.4, printed as 12 since the device works without pennies here. The line is
    // 8 + 22 + 2 = 32 wide.
    EXPECT_EQ(report.print, std::string(9, ' ') + "ОТЧЕТ О!ПЛАТИ\r\n" + std::string(8, ' ') +
                                "(Сверка итогов)\r\n\r\nПродажа:" + std::string(22, ' ') + "12");
    EXPECT_EQ(service.Requests().back().path, "/ms-pay/pos/paymentReports?shift=" + shift);

    auto closed = Run(*d, kOplatiCloseShift, 0);
    ASSERT_TRUE(closed.ok) << d->GetErrorText();
    // The closing report is handed back in ZReportCount copies, while the reconciliation above
    // gives one.
    EXPECT_EQ(closed.copies, 3);
    EXPECT_NE(closed.print.find("(Закрытие смены)"), std::string::npos);
    // The ruler belongs to the full report with its slips; a report of totals alone has none.
    EXPECT_NE(closed.print.find(std::string(32, '=')), std::string::npos);
    // Closing also deletes the owner's history rows, so two rows become none.
    EXPECT_EQ(db->Count(kRows), 0);
    EXPECT_EQ(Key("Shift"), "");
}

TEST_P(OplatiDevice, TokenIsRenewedAndKeptPrivately) {
    // The settings file still holds the token that SetUp wrote, which the service no longer takes.
    service.ExpireToken();
    auto d = Make();
    auto failed = Run(*d, kOplatiPay, 1);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(d->GetErrorText(), "Срок действия токена истёк");
    EXPECT_EQ(failed.code, 10401);

    ASSERT_TRUE(Run(*d, kOplatiToken, 0).ok) << d->GetErrorText();
    EXPECT_EQ(Key("Token"), service.CurrentToken());
    struct stat st {};
    ASSERT_EQ(stat((folder / kOplatiIniName).c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it. The mask drops the bits
    // that tell the kind of file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Run(*d, kOplatiPay, 1).ok) << d->GetErrorText();
    // The token must not appear in the log either.
    EXPECT_EQ(db->LogText().find(service.CurrentToken()), std::string::npos);
}

TEST_P(OplatiDevice, WithoutAddressOrRegisterNumberThereIsNoService) {
    Settings({}, {{"RegNum", "REG-1"}});
    EXPECT_FALSE(Make()->ready);
    Settings({{"URL", service.Host()}}, {});
    EXPECT_FALSE(Make()->ready);
    // An address and a register number are enough: a missing token does not turn the service off,
    // since it can be fetched later.
    Settings({{"URL", service.Host()}}, {{"RegNum", "REG-1"}});
    EXPECT_TRUE(Make()->ready);
}

// A counter of the file that does not read is no number of copies: read in part, "2x" printed
// two slips. The service waits for the file to be put right, and the log names the key.
TEST_P(OplatiDevice, ACounterThatDoesNotReadLeavesTheServiceOffAndIsNamed) {
    // Each value is refused whole: trailing letters, a negative counter, and forms such as 1e1 or
    // 1.0 that are not plain integers. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
    // bits.
    const std::pair<const char*, const char*> cases[] = {
        {"TicketCount", "2x"}, {"TicketCount", "-1"}, {"ZReportCount", "1e1"}, {"ZReportCount", "4294967297"},
        {"ZItogsOnly", "yes"}, {"ZItogsOnly", "1.0"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(std::string(key) + "=" + value);
        Settings({{"URL", service.Host()}, {key, value}}, {{"RegNum", "REG-1"}});
        EXPECT_FALSE(Make()->ready);
        // The counters start at 0, but ZItogsOnly takes any int, so the range named in the message
        // differs.
        const std::string lowest = std::string(key) == "ZItogsOnly" ? "-2147483648" : "0";
        EXPECT_NE(db->LogText().find(std::string("Недопустимое значение параметра \"") + key + "\" файла '" +
                                     Utf8ToCp1251(folder / kOplatiIniName) + "': \"" + value +
                                     "\", допустимо целое число от " + lowest +
                                     " до 2147483647. Оплата через сервис не подключена"),
                  std::string::npos)
            << Cp1251ToUtf8(db->LogText());
    }
    // A leading plus is accepted, and so is a negative ZItogsOnly.
    Settings({{"URL", service.Host()}, {"TicketCount", "+2"}, {"ZItogsOnly", "-1"}}, {{"RegNum", "REG-1"}});
    EXPECT_TRUE(Make()->ready);
}

// The settings file as a folder, a FIFO or a symbolic link (to good settings): never read, followed
// or waited on; the log names it and why, and the service stays off.
TEST_P(OplatiDevice, ASettingsFileThatIsNoFileIsNamedAndLeavesTheServiceOff) {
    const std::string file = folder / kOplatiIniName;
    const std::string outside = folder / "outside.ini";
    // The good settings are moved aside so that the link has something valid to point at: if it
    // were followed, the device would become ready and the test would fail.
    ASSERT_EQ(::rename(file.c_str(), outside.c_str()), 0);
    const std::string good = ReadFile(outside);
    const std::pair<const char*, const char*> kinds[] = {
        {"folder", "Is a directory"}, {"FIFO", "Not a regular file"}, {"link", "Too many levels of symbolic links"}};
    for (const auto& [kind, reason] : kinds) {
        SCOPED_TRACE(kind);
        // Removes whatever the turn before left, a folder included; for a symbolic link only the
        // link goes, not its target.
        std::filesystem::remove_all(file);
        const std::string what = kind;
        ASSERT_EQ(what == "folder" ? ::mkdir(file.c_str(), 0700)
                  : what == "FIFO" ? ::mkfifo(file.c_str(), 0600)
                                   : ::symlink(outside.c_str(), file.c_str()),
                  0);
        // Opening a FIFO that has no writer would normally block, so reaching the next line also
        // shows that the device did not wait.
        EXPECT_FALSE(Make()->ready);
        EXPECT_NE(db->LogText().find("Ошибка чтения файла '" + Utf8ToCp1251(file) + "': " + reason +
                                     ". Оплата через сервис не подключена"),
                  std::string::npos)
            << Cp1251ToUtf8(db->LogText());
        // The target of the link must be neither changed nor replaced.
        EXPECT_EQ(ReadFile(outside), good);
    }
}

TEST_P(OplatiDevice, ZeroLineWidthHandsBackNoReceipt) {
    auto d = Make();
    d->lineWidth = 0;
    auto r = Run(*d, kOplatiPay, 3);
    // The payment itself still goes through; only the receipt is missing, with 0 copies in spite
    // of TicketCount.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.copies, 0);
    EXPECT_EQ(r.print, "");
    auto report = Run(*d, kOplatiRegister, 0);
    // Only the line breaks of the heading remain, as with a layout of no width.
    EXPECT_EQ(report.print, "\r\n\r\n");
}

// Gives the TEST_P cases above their back ends; without it they would have no parameter to run
// with.
SQL_BACKENDS(OplatiDevice);

}  // namespace

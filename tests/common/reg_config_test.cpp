/*
 * These tests drive CRegConfig against a registry kept in a file under a temporary root. A test
 * that needs stored values makes a TempRoot, calls Install to write the defaults, changes single
 * values with the Reg functions, and then has Load, Save or ApplyText meet them. FormatText joins
 * the ten values with tabs, so one string comparison covers the whole running state. ParseText
 * fills the object from the same form without any registry, which is why the tests of pure parsing
 * have no root.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/reg_config.h"
#include "platform/paths.h"
#include "common/registry.h"
#include "tests/support/test_support.h"

using namespace std::string_literals;

namespace {
const RegHive LM = RegHive::LocalMachine;
const std::string kKey = CRegConfig::kKey;

// Needs a live TempRoot in the caller. A failed ASSERT here leaves only this helper, so the test
// itself still runs on.
void Install() {
    CRegConfig defaults;
    ASSERT_TRUE(defaults.WriteDefaults());
}
}  // namespace

// Ten values need nine tabs. The tenth, the command folder, is empty by default, so the text ends
// right after the ninth tab.
TEST(RegConfig, FreshInstallGivesTenValuesEndingInATab) {
    TempRoot root;
    Install();
    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    const std::string logFile = root / "log/Ravlen.log";
    EXPECT_EQ(cfg.FormatText(), "1\t6666\t\tsa\t\tRavlen\t" + logFile + "\t1251\t0\t");
    EXPECT_EQ(cfg.GetSQLDriver(), "");  // not stored: missing is no failure
    EXPECT_EQ(cfg.ServerNumber(), 1);
}

TEST(RegConfig, LoadFailsOnMissingKeyMissingValueOrTooLongValue) {
    TempRoot root;
    CRegConfig cfg;
    EXPECT_FALSE(cfg.Load());
    Install();
    ASSERT_TRUE(cfg.Load());

    // The width counts the terminating zero: 40 characters need 41 and fit, 45 do not. A value
    // that is too long fails Load instead of being cut, unlike in ParseText.
    ASSERT_EQ(RegSetString(LM, kKey, "SQLServerName", std::string(45, 's')), RegStatus::Ok);
    EXPECT_FALSE(cfg.Load());
    ASSERT_EQ(RegSetString(LM, kKey, "SQLServerName", std::string(40, 's')), RegStatus::Ok);  // width 41
    EXPECT_TRUE(cfg.Load());

    // Deleting one value of the ten is enough to fail Load, though the key and the others are
    // still there.
    ASSERT_EQ(RegDeleteValue(LM, kKey, "DBFCodePage"), RegStatus::Ok);
    EXPECT_FALSE(cfg.Load());
}

TEST(RegConfig, SqlDriverTooLongOrMissingIsEmpty) {
    TempRoot root;
    Install();
    CRegConfig cfg;
    ASSERT_EQ(RegSetString(LM, kKey, "SQLDriver", "SQLite3"), RegStatus::Ok);
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.GetSQLDriver(), "SQLite3");
    // SQLDriver is optional, so 256 characters do not fail Load. The object still holds "SQLite3"
    // from the Load before, and that must give way to the empty text.
    ASSERT_EQ(RegSetString(LM, kKey, "SQLDriver", std::string(256, 'd')), RegStatus::Ok);
    ASSERT_TRUE(cfg.Load());
    EXPECT_EQ(cfg.GetSQLDriver(), "");
}

// A non-empty folder gains a final slash if it has none and there is room: "/srv/exchange" becomes
// "/srv/exchange/", while the 259 characters of the last row stay as they are. A server number
// that is not a number, or is over 255, reads as 0.
TEST(RegConfig, LoadNormalisesCommandFilePathAndServerNumber) {
    struct Case {
        std::string path, commands, serverId;
        std::string wantPath, wantCommands;
        uint8_t wantNumber;
    } cases[] = {
        {"", "1", "1", "", "0", 1},                     // empty folder switches the exchange off
        {"/srv/exchange", "1", "2", "/srv/exchange/", "1", 2},
        {"/srv/exchange/", "1", "255", "/srv/exchange/", "1", 255},
        {"/srv/exchange/", "1", "300", "/srv/exchange/", "1", 0},   // no server number: never its low byte, 44
        {"/" + std::string(258, 'x'), "1", "x", "/" + std::string(258, 'x'), "1", 0},  // no room left
    };
    for (const auto& c : cases) {
        // A new root for each row, so that no value of the row before is left in the registry.
        TempRoot root;
        Install();
        ASSERT_EQ(RegSetString(LM, kKey, "CommandFilePath", c.path), RegStatus::Ok);
        ASSERT_EQ(RegSetString(LM, kKey, "DBFCommands", c.commands), RegStatus::Ok);
        ASSERT_EQ(RegSetString(LM, kKey, "ServerId", c.serverId), RegStatus::Ok);
        CRegConfig cfg;
        ASSERT_TRUE(cfg.Load()) << c.path;
        EXPECT_EQ(cfg.GetCommandFilePath(), c.wantPath);
        EXPECT_EQ(cfg.GetDBFCommands(), c.wantCommands);
        EXPECT_EQ(cfg.ServerNumber(), c.wantNumber);
    }
}

TEST(RegConfig, ParseTextCutsValuesAndIgnoresWhatFollowsTheTenth) {
    // Values over their width are cut here: "12345" to "123", and 50 letters to 40. The folder
    // "/x" gets no slash, because ParseText does not normalise as Load and Save do.
    CRegConfig cfg;
    cfg.ParseText("12345\t6666\t" + std::string(50, 'n') + "\tu\tp\tdb\t/l.log\t866\t1\t/x\textra\tmore");
    EXPECT_EQ(cfg.GetServerId(), "123");
    EXPECT_EQ(cfg.GetSQLServerName(), std::string(40, 'n'));
    EXPECT_EQ(cfg.GetDBFCodePage(), "866");
    EXPECT_EQ(cfg.GetCommandFilePath(), "/x");
    EXPECT_EQ(cfg.GetSQLDriver(), "");  // not part of the text form
    EXPECT_EQ(cfg.FormatText(), "123\t6666\t" + std::string(40, 'n') + "\tu\tp\tdb\t/l.log\t866\t1\t/x");
}

TEST(RegConfig, ParseTextWithFewerValuesKeepsTheRest) {
    CRegConfig cfg;
    cfg.ParseText("1\t2\t3\t4\t5\t6\t7\t8\t9\t10");
    cfg.ParseText("7\t");  // the second value is the empty text after the tab
    EXPECT_EQ(cfg.FormatText(), "7\t\t3\t4\t5\t6\t7\t8\t9\t10");
    // Even the empty text holds one value, an empty one, so the "7" goes. The second value is
    // empty from the call before, and the other eight stay.
    cfg.ParseText("");
    EXPECT_EQ(cfg.FormatText(), "\t\t3\t4\t5\t6\t7\t8\t9\t10");
}

TEST(RegConfig, SaveNormalisesAndRoundTripsThroughTheRegistry) {
    TempRoot root;
    CRegConfig cfg;
    cfg.ParseText("5\t7000\thost\tuser\tpw\tdb\t/tmp/r.log\t866\t1\t");
    EXPECT_FALSE(cfg.Save());  // nothing installed: the key is not created by Save
    Install();
    ASSERT_TRUE(cfg.Save());
    // Save normalises the object as well as what it stores: the "1" parsed above is already "0" in
    // cfg, before anything is read back.
    EXPECT_EQ(cfg.GetDBFCommands(), "0");  // empty folder
    CRegConfig again;
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.FormatText(), "5\t7000\thost\tuser\tpw\tdb\t/tmp/r.log\t866\t0\t");
    EXPECT_EQ(again.ServerNumber(), 5);

    // ApplyText, unlike the ParseText and Save above, accepts a log file only inside the log
    // folder, hence the path built from RavlenLogDir.
    const std::string log = RavlenLogDir() + "/r.log";
    const std::string exchange = root / "ex";
    ASSERT_TRUE(MakeDirs(exchange));
    ASSERT_TRUE(again.ApplyText("6\t7000\thost\tuser\tpw\tdb\t" + log + "\t1251\t1\t" + exchange));
    CRegConfig third;
    ASSERT_TRUE(third.Load());
    EXPECT_EQ(third.FormatText(), "6\t7000\thost\tuser\tpw\tdb\t" + log + "\t1251\t1\t" + exchange + "/");
    std::string engine = "x";
    EXPECT_FALSE(CRegConfig::GetXbaseEngineKey(engine));
}

TEST(RegConfig, ReadersNeverSeeAHalfReplacedConfiguration) {
    CRegConfig cfg;
    // The two texts differ in each of the ten values, so a mixture of them equals neither and is
    // counted as torn.
    const std::string a = "1\t1111\ta\ta\ta\ta\ta\t1251\t0\t", b = "2\t2222\tb\tb\tb\tb\tb\t866\t1\t/b";
    cfg.ParseText(a);
    // The writer sets this after its last change, which ends the reading loop. The first text is
    // parsed before the thread starts, so even the earliest reading finds a or b.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) cfg.ParseText(i % 2 ? a : b);
        stop = true;
    });
    int torn = 0;
    while (!stop)
        if (std::string t = cfg.FormatText(); t != a && t != b) ++torn;
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(RegConfig, ApplyTextRefusesUnusableValuesAndStoresNothing) {
    TempRoot root;
    Install();
    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    const std::string before = cfg.FormatText();
    // The bytes of the hive file are compared too, so a refusal that stored only some of the
    // values would show.
    const std::string hiveBefore = ReadFile(RegHiveFile(LM));
    struct Case {
        std::string text;
        const char* named;
    };
    // The first row needs the s suffix: a plain literal would end at its zero byte. Of the ports,
    // 72237 is over 65535 and would wrap to 6701 in 16 bits.
    const Case cases[] = {
        {"1\t6666\t\tsa\t\tRav\0len\t/l.log\t1251\t0\t"s, "SQLDatabaseName"},
        {"1\t6666\tho\x01st\tsa\t\tRavlen\t/l.log\t1251\t0\t", "SQLServerName"},
        {"1\t6666\t\tsa\tp\x7Fw\tRavlen\t/l.log\t1251\t0\t", "SQLServerPassword"},
        {"1\t72237\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},
        {"1\t-1\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},
        {"1\tabc\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},
        {"1\t0\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},
        {"1\t\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},
        {"1\t123456\t\tsa\t\tRavlen\t/l.log\t1251\t0\t", "TCPPort"},  // not cut into 12345
        {"1\t6666\t\tsa\t\tRavlen\t/tmp/secret\t1251\t0\t", "LogFile"},    // outside the log folder
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(cfg.ApplyText(c.text, &why)) << c.named;
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_EQ(cfg.FormatText(), before) << c.named;
        EXPECT_EQ(ReadFile(RegHiveFile(LM)), hiveBefore) << c.named;
    }
    // The password's text never appears in a refusal.
    std::string why;
    // The control byte \x02 gets the password refused, and the reason is then searched for the
    // readable part before it.
    EXPECT_FALSE(cfg.ApplyText("1\t6666\t\tsa\tsecret\x02\tRavlen\t/l.log\t1251\t0\t", &why));
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;

    // Both ends of the port range are accepted.
    for (const char* port : {"1", "65535"}) {
        EXPECT_TRUE(cfg.ApplyText(std::string("1\t") + port + "\t\tsa\t\tRavlen\t" + RavlenLogDir() + "/l.log\t1251\t0\t"))
            << port;
        EXPECT_EQ(cfg.GetTCPPort(), port);
    }
}

TEST(RegConfig, ApplyTextWhoseSaveFailsKeepsTheRunningValues) {
    TempRoot root;
    Install();
    CRegConfig cfg;
    ASSERT_TRUE(cfg.Load());
    const std::string before = cfg.FormatText();
    // With the key gone, the loaded values exist only in the object, and they must outlast the
    // ApplyText that returns false.
    ASSERT_EQ(RegDeleteKey(LM, kKey), RegStatus::Ok);
    EXPECT_FALSE(cfg.ApplyText("9\t7000\thost\tuser\tpw\tdb\t/tmp/r.log\t866\t1\t/ex"));
    EXPECT_EQ(cfg.FormatText(), before);
    EXPECT_EQ(cfg.ServerNumber(), 1);
}

TEST(RegConfig, LoadSaysWhichValueFailedWithoutShowingIt) {
    TempRoot root;
    CRegConfig cfg;
    std::string why;
    EXPECT_FALSE(cfg.Load(&why));
    EXPECT_NE(why.find("SOFTWARE\\Kormin\\Ravlen"), std::string::npos) << why;
    Install();
    // One character over the limit of 20: the reason gives the name and the limit, but no part of
    // the value.
    ASSERT_EQ(RegSetString(LM, kKey, "SQLServerPassword", std::string(21, 'p')), RegStatus::Ok);
    EXPECT_FALSE(cfg.Load(&why));
    EXPECT_NE(why.find("SQLServerPassword"), std::string::npos) << why;
    EXPECT_NE(why.find("20"), std::string::npos) << why;
    EXPECT_EQ(why.find("ppp"), std::string::npos) << why;
    // The password is made valid again, so that DBFCommands is what the next Load stops at.
    ASSERT_EQ(RegSetString(LM, kKey, "SQLServerPassword", ""), RegStatus::Ok);
    ASSERT_EQ(RegDeleteValue(LM, kKey, "DBFCommands"), RegStatus::Ok);
    EXPECT_FALSE(cfg.Load(&why));
    EXPECT_NE(why.find("DBFCommands"), std::string::npos) << why;
    // A number under the right name is a failure of its own, told apart from a missing value.
    ASSERT_EQ(RegSetDword(LM, kKey, "DBFCommands", 1), RegStatus::Ok);
    EXPECT_FALSE(cfg.Load(&why));
    EXPECT_EQ(why, "Значение DBFCommands не строка");
}

/*
 * Checks an INI store in memory and on disk. Text enters through Parse or Set, is looked up
 * without regard to case and leaves through Text with CRLF line ends. Saved files go to a
 * temporary folder, where a second object reads them back or their mode bits are checked.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "common/ini_file.h"
#include "tests/support/test_support.h"

TEST(IniFile, SectionsAndKeysIgnoreCaseAndKeepLinesAsWritten) {
    CIniFile ini;
    ini.Parse("; comment\r\n[Servers]\r\n a = b:1 \r\n\r\nNoEquals\n[other]\nx=1\n");
    EXPECT_EQ(ini.SectionLines("SERVERS"), (std::vector<std::string>{" a = b:1 ", "NoEquals"}));
    EXPECT_EQ(ini.Get("servers", "A"), "b:1");
    EXPECT_EQ(ini.Get("other", "missing", "def"), "def");
    EXPECT_TRUE(ini.SectionLines("absent").empty());
}

TEST(IniFile, SetReplacesOrAppendsAndSaveReadsBack) {
    TempDir dir;
    std::string path = dir.Path() + "/t.ini";
    CIniFile ini;
    ini.Set("S", "k", "1");
    // Replaces the value in place; the spelling of the first Set stays, so Text gives [S] and k=2.
    ini.Set("s", "K", "2");
    ini.Set("T", "x", "\xCF\xF0\xE8");   // 8-bit text is kept byte for byte
    ASSERT_TRUE(ini.Save(path));
    CIniFile back;
    ASSERT_TRUE(back.Load(path));
    EXPECT_EQ(back.Get("S", "k"), "2");
    EXPECT_EQ(back.Get("T", "x"), "\xCF\xF0\xE8");
    EXPECT_EQ(back.Text(), "[S]\r\nk=2\r\n[T]\r\nx=\xCF\xF0\xE8\r\n");
    EXPECT_FALSE(back.Load(dir.Path() + "/missing.ini"));
    // A failed Load also drops what was loaded before.
    EXPECT_TRUE(back.SectionLines("S").empty());
}

TEST(IniFile, RemoveDeletesTheKeyAndSecretsAreSavedPrivately) {
    TempDir dir;
    std::string path = dir.Path() + "/t.ini";
    CIniFile ini;
    ini.Parse("[S]\nOrder=1\nkeep=2\norder=3\n[T]\nOrder=4\n");
    // Both Order=1 and order=3 go, while Order=4 in [T] stays.
    ini.Remove("s", "ORDER");
    ini.Remove("absent", "Order");
    EXPECT_EQ(ini.Text(), "[S]\r\nkeep=2\r\n[T]\r\nOrder=4\r\n");
    ASSERT_TRUE(ini.Save(path, 0600));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

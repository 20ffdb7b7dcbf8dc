// Registration of the library for the machine and for one user, and creation by ProgID.
#include <cstdlib>
#include <filesystem>

#include "automation/include/ravlen_loader.h"
#include "common/registry.h"
#include "tests/automation/automation_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The path is relative to a classes root, so the same text serves the machine and the user.
const std::string kClassKey = std::string("CLSID\\") + RAVLEN_CLSID;

// Points both registry hives at temporary folders, so that registering the library leaves the real
// machine and user stores alone. The tests register through the library or through ravlen-call,
// then read the keys back with the two Expect methods.
class RegistrationTest : public AutomationTest {
protected:
    void SetUp() override {
        // The value is copied before setenv is called, because the pointer from getenv may not
        // survive a change of the environment.
        const char* saved = std::getenv("XDG_CONFIG_HOME");
        if (saved) m_savedXdg = saved;
        ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        // Registered paths are compared as text, so the ".." and any symbolic links are resolved
        // first. canonical throws if the library does not exist, which fails the test before it
        // starts.
        m_library = std::filesystem::canonical(BinPath("../lib/libORavlen.so")).string();
    }
    // The variable belongs to the whole process and would otherwise leave later tests pointing at
    // this test's folder. An empty saved value stands for a variable that was not set.
    void TearDown() override {
        if (m_savedXdg.empty()) ::unsetenv("XDG_CONFIG_HOME");
        else ::setenv("XDG_CONFIG_HOME", m_savedXdg.c_str(), 1);
    }

    // Reads the unnamed value of a key. A failed read gives the status text in angle brackets, for
    // instance in place of "Ravlen.1", so the comparison fails and its message tells why.
    static std::string Default(RegHive hive, const std::string& root, const std::string& key) {
        std::string value;
        RegStatus s = RegGetString(hive, root + "\\" + key, "", value);
        return s == RegStatus::Ok ? value : std::string("<") + RegStatusText(s) + ">";
    }

    // The root has to belong to the hive: kMachine with LocalMachine, kUser with CurrentUser. Both
    // ProgIDs, the class, the type library and the interface have to be there for a registration
    // to count as complete.
    void ExpectRegistered(RegHive hive, const std::string& root) {
        EXPECT_EQ(Default(hive, root, "Ravlen"), "Ravlen Class");
        EXPECT_EQ(Default(hive, root, "Ravlen\\CLSID"), RAVLEN_CLSID);
        EXPECT_EQ(Default(hive, root, "Ravlen\\CurVer"), "Ravlen.1");
        EXPECT_EQ(Default(hive, root, "Ravlen.1"), "Ravlen Class");
        EXPECT_EQ(Default(hive, root, "Ravlen.1\\CLSID"), RAVLEN_CLSID);
        EXPECT_EQ(Default(hive, root, kClassKey), "Ravlen Class");
        EXPECT_EQ(Default(hive, root, kClassKey + "\\ProgID"), "Ravlen.1");
        EXPECT_EQ(Default(hive, root, kClassKey + "\\VersionIndependentProgID"), "Ravlen");
        // This key carries no value that is checked; its presence is enough.
        EXPECT_TRUE(RegKeyExists(hive, root + "\\" + kClassKey + "\\Programmable"));
        EXPECT_EQ(Default(hive, root, kClassKey + "\\InprocServer32"), m_library);
        std::string model;
        // ThreadingModel is a named value, so Default, which reads the unnamed one, cannot fetch
        // it.
        EXPECT_EQ(RegGetString(hive, root + "\\" + kClassKey + "\\InprocServer32", "ThreadingModel", model),
                  RegStatus::Ok);
        EXPECT_EQ(model, "Apartment");
        EXPECT_EQ(Default(hive, root, kClassKey + "\\TypeLib"), RAVLEN_LIBID);
        EXPECT_EQ(Default(hive, root, kClassKey + "\\Version"), "1.0");
        const std::string lib = std::string("TypeLib\\") + RAVLEN_LIBID + "\\1.0";
        EXPECT_EQ(Default(hive, root, lib), "ORavlen 1.0 Type Library");
        EXPECT_EQ(Default(hive, root, lib + "\\0\\linux"), m_library);
        EXPECT_EQ(Default(hive, root, std::string("Interface\\") + RAVLEN_IID), "IRavlen");
    }

    // Looks at the top key of each tree. The TypeLib key is checked without its 1.0 subkey, so an
    // emptied parent that was left behind fails as well.
    void ExpectUnregistered(RegHive hive, const std::string& root) {
        for (const std::string& key : {std::string("Ravlen"), std::string("Ravlen.1"), kClassKey,
                                       std::string("TypeLib\\") + RAVLEN_LIBID, std::string("Interface\\") + RAVLEN_IID})
            EXPECT_FALSE(RegKeyExists(hive, root + "\\" + key)) << key;
    }

    TempRoot m_root;   // HKLM lives under it
    TempDir m_home;    // HKCU lives under it
    // What XDG_CONFIG_HOME held before the test; empty if it was not set.
    std::string m_savedXdg;
    std::string m_library;
};

const std::string kMachine = "SOFTWARE\\Classes";
const std::string kUser = "Software\\Classes";

TEST_F(RegistrationTest, RegistersAndUnregistersForTheMachine) {
    // Something of an older registration under the class key goes when it is replaced.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kMachine + "\\" + kClassKey + "\\Old", "", "x"), RegStatus::Ok);
    ASSERT_EQ(DllRegisterServer(), RAVLEN_S_OK);
    ExpectRegistered(RegHive::LocalMachine, kMachine);
    // The class key is replaced as a whole, not written over, or this subkey would still be there.
    EXPECT_FALSE(RegKeyExists(RegHive::LocalMachine, kMachine + "\\" + kClassKey + "\\Old"));
    EXPECT_FALSE(RegKeyExists(RegHive::CurrentUser, kUser + "\\Ravlen"));

    // A neighbour under the shared CLSID key, to show that unregistering removes the library's own
    // class and not the parent key.
    ASSERT_EQ(RegSetString(RegHive::LocalMachine, kMachine + "\\CLSID\\{OTHER}", "", "another class"), RegStatus::Ok);
    ASSERT_EQ(DllUnregisterServer(), RAVLEN_S_OK);
    ExpectUnregistered(RegHive::LocalMachine, kMachine);
    EXPECT_TRUE(RegKeyExists(RegHive::LocalMachine, kMachine + "\\CLSID"));
    EXPECT_EQ(Default(RegHive::LocalMachine, kMachine, "CLSID\\{OTHER}"), "another class");
    // Unregistering what is not there is no failure.
    EXPECT_EQ(DllUnregisterServer(), RAVLEN_S_OK);
}

TEST_F(RegistrationTest, InstallWithUserRegistersForTheCurrentUserOnly) {
    struct Case {
        const char* cmdLine;
        bool perUser;
    };
    // The whole word counts, in any case: "USER" selects the user, while "users" falls back to the
    // machine just as an empty or a null command line does.
    for (const Case& c : {Case{"user", true}, Case{"USER", true}, Case{"User", true}, Case{"users", false},
                          Case{"", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.cmdLine ? c.cmdLine : "(null)");
        // The first argument selects the direction: 1 registers, 0 unregisters.
        ASSERT_EQ(DllInstall(1, c.cmdLine), RAVLEN_S_OK);
        RegHive hive = c.perUser ? RegHive::CurrentUser : RegHive::LocalMachine;
        RegHive other = c.perUser ? RegHive::LocalMachine : RegHive::CurrentUser;
        ExpectRegistered(hive, c.perUser ? kUser : kMachine);
        // This holds only because each round ends by unregistering what it registered; a leftover
        // of the round before would show up here.
        ExpectUnregistered(other, c.perUser ? kMachine : kUser);
        ASSERT_EQ(DllInstall(0, c.cmdLine), RAVLEN_S_OK);
        ExpectUnregistered(hive, c.perUser ? kUser : kMachine);
    }
}

TEST_F(RegistrationTest, FailedRegistrationLeavesNothing) {
    // The machine store cannot be written: its folder is a file.
    std::filesystem::remove_all(m_root / "etc");
    WriteFile(m_root / "etc", "not a folder");
    EXPECT_NE(DllInstall(1, nullptr), RAVLEN_S_OK);
    EXPECT_NE(DllRegisterServer(), RAVLEN_S_OK);
    // The user's store lies under m_home, not under the spoiled folder, so the same process can
    // still register there after the two failures.
    ASSERT_EQ(DllInstall(1, "user"), RAVLEN_S_OK);
    ExpectRegistered(RegHive::CurrentUser, kUser);
}

TEST_F(RegistrationTest, CreatesTheObjectByEitherProgId) {
    IRavlen* p = nullptr;
    EXPECT_EQ(RavlenCreateByProgId("Ravlen", &p), RAVLEN_REGDB_E_CLASSNOTREG);
    ASSERT_EQ(DllRegisterServer(), RAVLEN_S_OK);

    // Either name leads to the same class, and the case of its letters does not matter.
    for (const char* progId : {"Ravlen", "Ravlen.1", "ravlen"}) {
        SCOPED_TRACE(progId);
        RavlenClassEntry entry;
        ASSERT_EQ(RavlenFindClass(progId, entry), RAVLEN_S_OK);
        EXPECT_EQ(entry.clsid, RAVLEN_CLSID);
        EXPECT_EQ(entry.library, m_library);
        ASSERT_EQ(RavlenCreateByProgId(progId, &p), RAVLEN_S_OK);
        // The loop does not release p itself but leaves that to the wrapper. Further down, where
        // no wrapper is made, the reference is released by hand.
        ravlen::Ravlen object(p);
        object.SetServerAddress(Host(), uint16_t(Port()));
        EXPECT_EQ(object.EqGetInfo(8), U8(u8"OK:Касса 8\t1\tТестовая касса"));
    }

    // The version-independent name also reaches the class through CurVer alone.
    ASSERT_EQ(RegDeleteKey(RegHive::LocalMachine, kMachine + "\\Ravlen\\CLSID"), RegStatus::Ok);
    // The lookup now goes from Ravlen to its CurVer value, Ravlen.1, and takes the class id from
    // there.
    ASSERT_EQ(RavlenCreateByProgId("Ravlen", &p), RAVLEN_S_OK);
    p->lpVtbl->Release(p);

    // The user's registration comes first.
    ASSERT_EQ(RegSetString(RegHive::CurrentUser, kUser + "\\Ravlen\\CLSID", "", "{USER-CLASS}"), RegStatus::Ok);
    ASSERT_EQ(RegSetString(RegHive::CurrentUser, kUser + "\\CLSID\\{USER-CLASS}\\InprocServer32", "", "libORavlen.so"),
              RegStatus::Ok);
    RavlenClassEntry entry;
    ASSERT_EQ(RavlenFindClass("Ravlen", entry), RAVLEN_S_OK);
    // The machine's registration is still in place, so this id can only come from the user's hive
    // being asked first.
    EXPECT_EQ(entry.clsid, "{USER-CLASS}");
    // A library registered without an absolute path is not searched for.
    EXPECT_EQ(RavlenCreateByProgId("Ravlen", &p), RAVLEN_CO_E_DLLNOTFOUND);
    // A backslash separates registry keys, so a name that holds one could lead to a key other than
    // a ProgID; it is refused as an argument.
    EXPECT_EQ(RavlenCreateByProgId("..\\Ravlen", &p), RAVLEN_E_INVALIDARG);
    // p still held the object released above, so null here means that a failed creation clears the
    // caller's pointer.
    EXPECT_EQ(p, nullptr);
}

}  // namespace

namespace {

TEST_F(RegistrationTest, RavlenCallRegistersTheLibraryItRunsWith) {
    // The tool is a process of its own and has to see the same user store that this test reads.
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (m_home / "config")};
    ProcessResult r = RunProcess({BinPath("ravlen-call"), "--install", "user"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectRegistered(RegHive::CurrentUser, kUser);
    r = RunProcess({BinPath("ravlen-call"), "--install"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectRegistered(RegHive::LocalMachine, kMachine);
    r = RunProcess({BinPath("ravlen-call"), "--uninstall", "user"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectUnregistered(RegHive::CurrentUser, kUser);
    // Removing the user's registration leaves the machine's untouched.
    ExpectRegistered(RegHive::LocalMachine, kMachine);
}

// A word other than "user" is a usage error: taken for no word, it would register the library
// (or remove its registration) for the whole machine.
TEST_F(RegistrationTest, RavlenCallRefusesAnotherWordThanUser) {
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (m_home / "config")};
    // The refusal is the tool's own: DllInstall takes a word it does not know for the machine.
    ProcessResult r = RunProcess({BinPath("ravlen-call"), "--install", "bogus"}, env);
    EXPECT_EQ(r.exitCode, 2);
    // Only the first line is compared exactly, because the usage text follows it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "ravlen-call: --install takes nothing or \"user\", not \"bogus\"");
    EXPECT_NE(r.err.find("usage: ravlen-call"), std::string::npos) << r.err;
    ExpectUnregistered(RegHive::LocalMachine, kMachine);
    ExpectUnregistered(RegHive::CurrentUser, kUser);

    // Registers for the machine first, so that a mistaken removal by the next call would have
    // something to remove.
    ASSERT_EQ(RunProcess({BinPath("ravlen-call"), "--install"}, env).exitCode, 0);
    r = RunProcess({BinPath("ravlen-call"), "--uninstall", "users"}, env);
    EXPECT_EQ(r.exitCode, 2);
    ExpectRegistered(RegHive::LocalMachine, kMachine);
    // The word is compared without regard to case.
    r = RunProcess({BinPath("ravlen-call"), "--install", "USER"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectRegistered(RegHive::CurrentUser, kUser);
}

}  // namespace

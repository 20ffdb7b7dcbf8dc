// Where the manager takes a server to run, which driver it opens the database with, and where an
// embedded database file lies: decided from facts of a made-up computer, so that every case is
// the same on any machine and no name is looked up on the network.
#include <gtest/gtest.h>

#include <map>

#include "manager/data/server_place.h"
#include "platform/paths.h"
#include "tests/support/test_support.h"

namespace {

ThisComputer Kassa() {
    ThisComputer here;
    here.name = "kassa1";
    here.addresses = {"127.0.0.1", "::1", "192.0.2.15", "2001:db8::15", "fe80::1"};
    const std::map<std::string, std::vector<std::string>> names = {
        {"kassa1-alias", {"192.0.2.15"}},
        {"ip6-localhost", {"::1"}},
        {"office", {"192.0.2.40"}},
        {"split", {"192.0.2.15", "192.0.2.40"}},
    };
    here.resolve = [names](const std::string& name) {
        auto it = names.find(name);
        return it == names.end() ? std::vector<std::string>{} : it->second;
    };
    return here;
}

}  // namespace

TEST(ServerPlace, NamesAndAddressesOfThisComputerAreTakenAsLocal) {
    struct Case {
        const char* host;
        bool here;
    };
    const Case cases[] = {
        {"localhost", true},
        {" LocalHost ", true},
        {"", true},
        {"127.0.0.1", true},
        {"127.0.1.1", true},            // the whole loopback range
        {"::1", true},
        {"[::1]", true},
        {"::ffff:127.0.0.1", true},    // IPv4 written as IPv6
        {"0:0:0:0:0:0:0:1", true},     // another spelling of ::1
        {"kassa1", true},
        {"KASSA1", true},
        {"kassa1.shop.example", true},  // the computer's name with a domain
        {"192.0.2.15", true},           // one of its interfaces
        {"2001:DB8::15", true},
        {"fe80::1%eth0", true},
        {"kassa1-alias", true},         // a name of one of its addresses
        {"ip6-localhost", true},
        {"192.0.2.40", false},
        {"office", false},
        {"split", false},               // one address elsewhere is enough
        {"kassa10", false},
        {"kassa", false},
        {"unknown", false},             // resolves to nothing
        {"127.0.0.1.example", false},
    };
    const ThisComputer here = Kassa();
    for (const Case& c : cases) EXPECT_EQ(IsThisComputer(c.host, here), c.here) << '"' << c.host << '"';
}

TEST(ServerPlace, QualifiedComputerNameMatchesItsShortForm) {
    ThisComputer here = Kassa();
    here.name = "kassa1.shop.example";
    EXPECT_TRUE(IsThisComputer("kassa1", here));
    EXPECT_TRUE(IsThisComputer("Kassa1.Shop.Example", here));
    EXPECT_FALSE(IsThisComputer("kassa1.other.example", here));   // both qualified: whole names only
}

TEST(ServerPlace, AnAddressNamedAsAnotherComputerIsNotLocal) {
    ThisComputer here = Kassa();
    here.otherComputers = {"127.0.0.1"};
    EXPECT_FALSE(IsThisComputer("127.0.0.1", here));
    EXPECT_FALSE(IsThisComputer("::ffff:127.0.0.1", here));
    EXPECT_TRUE(IsThisComputer("127.0.0.2", here));
    EXPECT_TRUE(IsThisComputer("localhost", here));   // a name, not that address
}

TEST(ServerPlace, TheManagersDriverFallsBackToTheServersOnlyOnThisComputer) {
    struct Case {
        const char* own;
        const char* server;
        bool here;
        const char* chosen;
    };
    const Case cases[] = {
        {"PostgreSQL Unicode", "SQLite3", true, "PostgreSQL Unicode"},   // the manager's own wins
        {"", "PostgreSQL Unicode", true, "PostgreSQL Unicode"},
        {"  ", "PostgreSQL Unicode", true, "PostgreSQL Unicode"},
        {"", "", true, "SQLite3"},
        {"", "PostgreSQL Unicode", false, "SQLite3"},   // another computer's value is not ours
        {"PostgreSQL Unicode", "", false, "PostgreSQL Unicode"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseSqlDriver(c.own, c.server, c.here), c.chosen) << c.own << '|' << c.server << '|' << c.here;
}

TEST(ServerPlace, EmbeddedDatabaseFolderIsNeverTheWorkingDirectory) {
    TempRoot root;
    const std::string data = RavlenLibDir();
    struct Case {
        std::string folder;
        std::string file;
    };
    const Case cases[] = {
        {"", data + "/Ravlen.db"},
        {"127.0.0.1:6730", data + "/127.0.0.1:6730/Ravlen.db"},
        {"shop/db/", data + "/shop/db/Ravlen.db"},
        {"/srv/ravlen/", "/srv/ravlen/Ravlen.db"},
    };
    for (const Case& c : cases) {
        SqlSettings s{c.folder, "", "", "Ravlen", "SQLite3"};
        EXPECT_EQ(ISqlDbLib::SqliteFilePath(s), c.file) << c.folder;
    }
}

TEST(ServerPlace, DatabaseIsDescribedByBackendAndPlace) {
    TempRoot root;
    EXPECT_EQ(DescribeDatabase(SqlSettings{"", "", "", "Ravlen", "SQLite3"}, SqlBackend::Sqlite),
              "SQLite, файл\n" + RavlenLibDir() + "/Ravlen.db");
    // PostgreSQL's name for the database, which psql lists.
    EXPECT_EQ(DescribeDatabase(SqlSettings{"db1:5433", "u", "secret", "Shop", "PostgreSQL Unicode"}, SqlBackend::PostgreSql),
              "PostgreSQL, база \"shop\"\nна сервере db1:5433");
    EXPECT_EQ(DescribeDatabase(SqlSettings{"", "u", "secret", "Shop", "PostgreSQL Unicode"}, SqlBackend::PostgreSql),
              "PostgreSQL, база \"shop\"\nна сервере localhost");
}

/*
 * Checks how user lists are stored in and loaded from the manager's config table on each SQL
 * backend. Every test gets a fresh database with the schema created, wraps its connection in
 * CConfigAclStorage and sends a CRavlAcl through SaveAcl and LoadAcl. Logging in against the
 * loaded copy then shows that passwords and rights survived. LoadAcl gives nullptr where no list
 * was ever stored, which differs from a stored list without users.
 */
#include <gtest/gtest.h>

#include "manager/data/table_config.h"
#include "tests/support/manager/db_fixture.h"

namespace {

class AclStorage : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override {
        REQUIRE_BACKEND(GetParam());
        database = std::make_unique<ManagerTestDb>(GetParam());
        db = database->Connect();
        ASSERT_TRUE(db->Connected());
        ASSERT_TRUE(CRavlSchema().CreateSchema(*db));
    }
    // Builds a user with the password in clear text; hashing is left to SaveAcl, so a test can
    // also store the list unhashed through WriteAcl.
    static CRavlUser User(uint8_t number, std::u16string name, std::u16string password, std::map<int32_t, int32_t> rights) {
        CRavlUser u;
        u.m_nNumber = number;
        u.m_strName = std::move(name);
        u.m_strPassword = std::move(password);
        for (auto [k, v] : rights) u.m_mapRights[k] = v;
        return u;
    }
    // Declared before db so that it is destroyed after it: the connection closes while its test
    // database still exists.
    std::unique_ptr<ManagerTestDb> database;
    std::unique_ptr<ISqlDbLib> db;
};

}  // namespace

TEST_P(AclStorage, NewDatabaseHasNoListAndEveryoneIsAdministrator) {
    CConfigAclStorage storage(*db);
    EXPECT_EQ(CRavlAcl::LoadAcl(storage), nullptr);
    CRavlAcl empty;
    CRavlUser current;
    EXPECT_TRUE(empty.Login(u"", current));
    EXPECT_TRUE(current.HasRight(kRightUsers));
    // An empty list stored is an empty list read back.
    ASSERT_TRUE(empty.SaveAcl(storage));
    auto back = CRavlAcl::LoadAcl(storage);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->m_arrUsers.empty());
}

TEST_P(AclStorage, ListRoundTripsWithHashedPasswordsAndLogins) {
    CConfigAclStorage storage(*db);
    CRavlAcl acl;
    acl.m_arrUsers.push_back(User(1, u"Кассир", u"Secret", {{kRightPlu, 1}}));
    acl.m_arrUsers.push_back(User(2, u"Админ", u"root-пароль", {{kRightUsers, 1}, {77, 5}}));
    ASSERT_TRUE(acl.SaveAcl(storage));

    auto back = CRavlAcl::LoadAcl(storage);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->m_arrUsers.size(), 2u);
    EXPECT_EQ(back->m_arrUsers[1].m_strName, u"Админ");
    EXPECT_EQ(back->m_arrUsers[1].m_mapRights.at(77), 5);
    for (const CRavlUser& u : back->m_arrUsers) EXPECT_TRUE(u.PasswordIsHashed());
    EXPECT_EQ(QueryCount(*db, "config"), 1);   // written into the one row

    // Typed passwords match without regard to case or outer spaces, Cyrillic included: "  secret "
    // logs in the user stored with "Secret". A failed login still fills the user, with the guest's
    // name.
    struct Case {
        std::u16string typed;
        bool ok;
        const char16_t* name;
    } cases[] = {{u"  secret ", true, u"Кассир"}, {u"ROOT-ПАРОЛЬ", true, u"Админ"}, {u"wrong", false, u"Гость"}, {u"", false, u"Гость"}};
    for (const Case& c : cases) {
        CRavlUser current;
        EXPECT_EQ(back->Login(c.typed, current), c.ok);
        EXPECT_EQ(current.m_strName, c.name);
    }
    CRavlUser cashier;
    ASSERT_TRUE(back->Login(u"secret", cashier));
    EXPECT_TRUE(cashier.HasRight(kRightPlu));
    EXPECT_FALSE(cashier.HasRight(kRightUsers));
}

TEST_P(AclStorage, ClearTextEntryOfAnOlderManagerIsAcceptedAndStoredHashedOnSave) {
    CConfigAclStorage storage(*db);
    CRavlAcl old;
    old.m_arrUsers.push_back(User(1, u"Старший", u"Qwerty", {{kRightConfig, 1}}));
    // WriteAcl takes the serialized bytes directly, bypassing the hashing that SaveAcl does.
    ASSERT_TRUE(storage.WriteAcl(old.Serialize()));   // as an older manager wrote it

    auto acl = CRavlAcl::LoadAcl(storage);
    ASSERT_NE(acl, nullptr);
    EXPECT_FALSE(acl->m_arrUsers[0].PasswordIsHashed());
    CRavlUser current;
    EXPECT_TRUE(acl->Login(u"qwerty", current));
    ASSERT_TRUE(acl->SaveAcl(storage));
    auto stored = storage.ReadAcl();
    ASSERT_TRUE(stored);
    auto raw = CRavlAcl::Deserialize(*stored);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->m_arrUsers[0].PasswordIsHashed());
    // Searches for "Qwer" as UTF-16LE bytes. The explicit count of 7 is needed because the literal
    // contains zero bytes, at which a plain C string would end after "Q".
    EXPECT_EQ(std::string(stored->begin(), stored->end()).find("Q\0w\0e\0r", 0, 7), std::string::npos);
    CRavlUser again;
    EXPECT_TRUE(CRavlAcl::LoadAcl(storage)->Login(u"QWERTY", again));
}

TEST_P(AclStorage, TableWithoutItsRowGetsOneOnSave) {
    ASSERT_TRUE(Exec(*db, "DELETE FROM " + db->Dialect().Table("config")));
    CConfigAclStorage storage(*db);
    EXPECT_EQ(CRavlAcl::LoadAcl(storage), nullptr);
    CRavlAcl acl;
    acl.m_arrUsers.push_back(User(1, u"Один", u"1", {}));
    ASSERT_TRUE(acl.SaveAcl(storage));
    EXPECT_EQ(QueryCount(*db, "config"), 1);
    // The row was deleted above, so this value can only come from the row that SaveAcl inserted.
    EXPECT_EQ(QueryText(*db, "SELECT historyDays FROM " + db->Dialect().Table("config")), "45");
    ASSERT_NE(CRavlAcl::LoadAcl(storage), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, AclStorage, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql),
                         [](const auto& info) { return BackendLabel(info.param); });

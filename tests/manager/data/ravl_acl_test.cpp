#include <gtest/gtest.h>

#include <functional>

#include "common/text.h"
#include "manager/data/ravl_acl.h"

namespace {
class MemoryStorage : public IAclStorage {
public:
    std::optional<std::vector<uint8_t>> ReadAcl() override { return stored; }
    bool WriteAcl(const std::vector<uint8_t>& bytes) override {
        stored = bytes;
        return true;
    }
    std::optional<std::vector<uint8_t>> stored;
};

CRavlUser MakeUser(uint8_t number, std::u16string name, std::u16string password, std::map<int32_t, int32_t> rights) {
    CRavlUser u;
    u.m_nNumber = number;
    u.m_strName = std::move(name);
    u.m_strPassword = std::move(password);
    for (auto [k, v] : rights) u.m_mapRights[k] = v;
    return u;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }
}  // namespace

TEST(RavlAcl, StreamMatchesTheStoredLayoutByteForByte) {
    CRavlAcl acl;
    CRavlUser u;
    u.m_nNumber = 1;
    u.m_mapRights = {{1, 1}, {2, 0}};
    acl.m_arrUsers.push_back(u);
    std::vector<uint8_t> expected = Bytes({0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00, 'C', 'R', 'a', 'v', 'l', 'A', 'c', 'l',
                                           0x01, 0, 0, 0, 0x01, 0xFF, 0xFE, 0xFF, 0x05});
    for (char16_t c : std::u16string(u"Гость")) {
        expected.push_back(uint8_t(c));
        expected.push_back(uint8_t(c >> 8));
    }
    for (int b : {0xFF, 0xFE, 0xFF, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0})
        expected.push_back(uint8_t(b));
    EXPECT_EQ(acl.Serialize(), expected);
}

TEST(RavlAcl, TextLengthFormsAndEightBitTextsReadBack) {
    CRavlAcl acl;
    acl.m_arrUsers.push_back(MakeUser(1, std::u16string(254, u'я'), u"", {}));
    acl.m_arrUsers.push_back(MakeUser(2, std::u16string(255, u'ж'), u"", {}));
    acl.m_arrUsers.push_back(MakeUser(3, std::u16string(70000, u'x'), u"", {{99, 7}}));
    auto bytes = acl.Serialize();
    // The 254-character name has the one-byte length, the 255-character one FF nn nn.
    EXPECT_EQ(bytes[14 + 4 + 1 + 3], 254);
    auto back = CRavlAcl::Deserialize(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->m_arrUsers.size(), 3u);
    EXPECT_EQ(back->m_arrUsers[1].m_strName, std::u16string(255, u'ж'));
    EXPECT_EQ(back->m_arrUsers[2].m_strName.size(), 70000u);
    EXPECT_EQ(back->m_arrUsers[2].m_mapRights.at(99), 7);  // unknown keys survive
    EXPECT_EQ(back->m_arrUsers[2].m_mapRights.at(kRightUsers), 0);

    // An older writer's 8-bit texts (code page 1251, no wide mark).
    auto old = Bytes({0xFF, 0xFF, 1, 0, 8, 0, 'C', 'R', 'a', 'v', 'l', 'A', 'c', 'l', 1, 0, 0, 0, 4, 3, 0xC8, 0xE2,
                      0xE0, 3, 'a', 'b', 'c', 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0});
    auto parsed = CRavlAcl::Deserialize(old);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->m_arrUsers[0].m_strName, u"Ива");
    EXPECT_EQ(parsed->m_arrUsers[0].m_strPassword, u"abc");
    EXPECT_TRUE(parsed->m_arrUsers[0].HasRight(kRightPlu));
}

TEST(RavlAcl, StreamsOfAnotherLayoutGiveNoList) {
    auto good = CRavlAcl().Serialize();
    struct Case { const char* what; std::vector<uint8_t> bytes; } cases[] = {
        {"empty", {}},
        {"other class", Bytes({0xFF, 0xFF, 1, 0, 8, 0, 'C', 'R', 'a', 'v', 'l', 'X', 'Y', 'Z', 0, 0, 0, 0})},
        {"other schema", Bytes({0xFF, 0xFF, 2, 0, 8, 0, 'C', 'R', 'a', 'v', 'l', 'A', 'c', 'l', 0, 0, 0, 0})},
        {"cut", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"user missing", Bytes({0xFF, 0xFF, 1, 0, 8, 0, 'C', 'R', 'a', 'v', 'l', 'A', 'c', 'l', 1, 0, 0, 0})},
    };
    for (const auto& c : cases) EXPECT_FALSE(CRavlAcl::Deserialize(c.bytes)) << c.what;
    MemoryStorage none;
    EXPECT_EQ(CRavlAcl::LoadAcl(none), nullptr);
    none.stored = std::vector<uint8_t>{};
    EXPECT_EQ(CRavlAcl::LoadAcl(none), nullptr);
}

TEST(RavlAcl, EmptyListGivesEveryRight) {
    CRavlAcl acl;
    CRavlUser current;
    EXPECT_TRUE(acl.Login(u"", current));
    EXPECT_EQ(current.m_strName, u"Тарвис");
    for (const auto& r : kRights) EXPECT_TRUE(current.HasRight(r.key));
}

TEST(RavlAcl, LoginByPasswordAlone) {
    CRavlAcl acl;
    acl.m_arrUsers.push_back(MakeUser(1, u"Анна", u" Secret ", {{kRightPlu, 1}}));
    acl.m_arrUsers.push_back(MakeUser(2, u"Борис", u"secret", {{kRightClient, 1}}));
    acl.m_arrUsers.push_back(MakeUser(3, u"Вера", u"  ", {{kRightHistory, 1}}));
    acl.m_arrUsers.push_back(MakeUser(4, u"Глеб", u"Пароль", {{kRightUsers, 1}}));
    struct Case { std::u16string typed; bool ok; const char16_t* user; } cases[] = {
        {u"SECRET", true, u"Анна"},   // first of two equal passwords wins; case and blanks ignored
        {u"  secret\t", true, u"Анна"},
        {u"пароль", true, u"Глеб"},   // Cyrillic case folding
        {u"   ", true, u"Вера"},      // blanks trim to empty and match a blank password
        {u"", false, nullptr},        // an empty entry fails at once
        {u"wrong", false, nullptr},
    };
    for (bool hashed : {false, true}) {
        if (hashed) {
            MemoryStorage store;
            ASSERT_TRUE(acl.SaveAcl(store));
            auto back = CRavlAcl::Deserialize(*store.stored);
            ASSERT_TRUE(back);
            acl = *back;
        }
        for (const auto& c : cases) {
            CRavlUser current;
            current.m_strName = u"before";
            EXPECT_EQ(acl.Login(c.typed, current), c.ok);
            EXPECT_EQ(current.m_strName, c.ok ? std::u16string(c.user) : u"before");
        }
    }
}

TEST(RavlAcl, SaveHashesClearPasswordsAndKeepsTheRest) {
    CRavlAcl acl;
    acl.m_arrUsers.push_back(MakeUser(7, u"Анна", u"Secret", {{kRightPlu, 1}, {77, 5}}));
    acl.m_arrUsers.push_back(MakeUser(8, u"Пусто", u"", {}));
    MemoryStorage store;
    ASSERT_TRUE(acl.SaveAcl(store));
    auto loaded = CRavlAcl::LoadAcl(store);
    ASSERT_TRUE(loaded);
    const CRavlUser& u = loaded->m_arrUsers[0];
    EXPECT_EQ(u.m_nNumber, 7);
    EXPECT_TRUE(u.PasswordIsHashed());
    EXPECT_EQ(std::u16string(u.m_strPassword).find(u"Secret"), std::u16string::npos);
    EXPECT_TRUE(u.CheckPassword(u" secret"));
    EXPECT_FALSE(u.CheckPassword(u"secrets"));
    EXPECT_EQ(u.m_mapRights.at(77), 5);
    EXPECT_EQ(loaded->m_arrUsers[1].m_strPassword, u"");
    // A second save keeps the hash instead of hashing it again.
    auto first = u.m_strPassword;
    ASSERT_TRUE(loaded->SaveAcl(store));
    EXPECT_EQ(CRavlAcl::LoadAcl(store)->m_arrUsers[0].m_strPassword, first);
}

TEST(RavlAcl, CopyLeavesTheDeletionMark) {
    CRavlUser a = MakeUser(3, u"A", u"p", {{kRightPlu, 1}});
    a.m_bDeleted = 1;
    CRavlUser b;
    b = a;
    EXPECT_EQ(b.m_bDeleted, 0);
    EXPECT_EQ(b.m_nNumber, 3);
    EXPECT_TRUE(b.HasRight(kRightPlu));
}

// ---------------------------------------------------------------- two workplaces' edits merged

namespace {
// The users of a list as "number name" in order (8-bit, as this file's literals), with the right
// `key` as "+" or "-".
std::string Users(const CRavlAcl& acl, int32_t key = kRightPlu) {
    std::string out;
    for (const CRavlUser& u : acl.m_arrUsers)
        out += std::to_string(u.m_nNumber) + " " + Utf8ToCp1251(Utf16ToUtf8(u.m_strName)) + (u.HasRight(key) ? "+" : "-") +
               ";";
    return out;
}
CRavlAcl List(std::vector<CRavlUser> users) {
    CRavlAcl acl;
    acl.m_arrUsers = std::move(users);
    return acl;
}

// The user's answer to a conflict: Да keeps this workplace's edit, Нет takes what is stored.
void Answer(const AclConflict& conflict, bool takeMine, CRavlAcl& began, CRavlAcl& mine, const CRavlAcl& stored) {
    if (takeMine)
        TakeMine(conflict, began, stored);
    else
        TakeStored(conflict, began, mine, stored);
}

}  // namespace

// What each side added, changed or deleted is kept; what this side left alone is stored as the
// other side has it now; a user this side added takes a number above every one either side
// holds when the other side's new user took its own.
TEST(RavlAclMerge, EachSidesAdditionsChangesAndDeletionsAreKept) {
    const CRavlAcl began = List({MakeUser(1, u"Анна", u"$argon2id$a", {{kRightPlu, 0}, {kRightUsers, 1}}),
                                 MakeUser(2, u"Борис", u"$argon2id$b", {}), MakeUser(3, u"Вера", u"$argon2id$c", {})});
    CRavlAcl mine = began;
    mine.m_arrUsers[0].m_mapRights[kRightPlu] = 1;                       // a right given here
    mine.m_arrUsers[1].m_bDeleted = 1;                                  // deleted here
    mine.m_arrUsers.push_back(MakeUser(4, u"Кассир", u"kassa", {}));    // added here
    CRavlAcl stored = began;
    stored.m_arrUsers[0].m_strName = u"Анна Петровна";                   // renamed there
    stored.m_arrUsers.erase(stored.m_arrUsers.begin() + 2);               // deleted there
    stored.m_arrUsers.push_back(MakeUser(4, u"Админ", u"$argon2id$d", {}));   // added there

    const AclMerge merge = MergeAcl(began, mine, stored);
    EXPECT_TRUE(merge.conflicts.empty());
    EXPECT_EQ(Users(merge.merged), "1 Анна Петровна+;4 Админ-;5 Кассир-;");
    EXPECT_EQ(merge.merged.m_arrUsers[1].m_strPassword, u"$argon2id$d");
    // The password typed here is the one to check for uniqueness.
    EXPECT_EQ(merge.typed, std::vector<size_t>{2});
}

// A value changed on both sides to different values is a conflict, with the stored value in the
// merge until answered: Mine makes the next merge take this side's, Stored the other side's.
TEST(RavlAclMerge, ValuesChangedOnBothSidesWaitForTheAnswer) {
    const CRavlAcl began = List({MakeUser(1, u"Анна", u"$argon2id$a", {{kRightPlu, 0}}),
                                 MakeUser(2, u"Борис", u"$argon2id$b", {})});
    using What = AclConflict::What;
    struct Case {
        const char* name;
        std::function<void(CRavlAcl& mine, CRavlAcl& stored)> change;
        What what;
        std::string pending, mine, stored;   // Users() of the merge: unanswered, then each answer
    };
    const Case cases[] = {
        {"name", [](CRavlAcl& m, CRavlAcl& s) { m.m_arrUsers[0].m_strName = u"Аня"; s.m_arrUsers[0].m_strName = u"Анюта"; },
         What::Name, "1 Анюта-;2 Борис-;", "1 Аня-;2 Борис-;", "1 Анюта-;2 Борис-;"},
        {"right", [](CRavlAcl& m, CRavlAcl& s) { m.m_arrUsers[0].m_mapRights[kRightPlu] = 1; s.m_arrUsers[0].m_mapRights[kRightPlu] = 2; },
         What::Right, "1 Анна+;2 Борис-;", "1 Анна+;2 Борис-;", "1 Анна+;2 Борис-;"},
        {"deleted here, changed there",
         [](CRavlAcl& m, CRavlAcl& s) { m.m_arrUsers[1].m_bDeleted = 1; s.m_arrUsers[1].m_mapRights[kRightPlu] = 1; },
         What::User, "1 Анна-;2 Борис+;", "1 Анна-;", "1 Анна-;2 Борис+;"},
        {"changed here, deleted there",
         [](CRavlAcl& m, CRavlAcl& s) { m.m_arrUsers[1].m_strName = u"Борис И."; s.m_arrUsers.pop_back(); },
         What::User, "1 Анна-;", "1 Анна-;3 Борис И.-;", "1 Анна-;"},   // Да: added anew, with a new number
    };
    for (const Case& c : cases) {
        for (bool takeMine : {true, false}) {
            CRavlAcl b = began, mine = began, stored = began;
            c.change(mine, stored);
            const AclMerge merge = MergeAcl(b, mine, stored);
            ASSERT_EQ(merge.conflicts.size(), 1u) << c.name;
            EXPECT_EQ(merge.conflicts[0].what, c.what) << c.name;
            EXPECT_EQ(Users(merge.merged), c.pending) << c.name;
            for (const AclConflict& conflict : merge.conflicts) Answer(conflict, takeMine, b, mine, stored);
            const AclMerge answered = MergeAcl(b, mine, stored);
            EXPECT_TRUE(answered.conflicts.empty()) << c.name;
            EXPECT_EQ(Users(answered.merged), takeMine ? c.mine : c.stored) << c.name << (takeMine ? " mine" : " stored");
        }
    }
    // The right's value itself: this side's 1 or the other side's 2.
    CRavlAcl b = began, mine = began, stored = began;
    cases[1].change(mine, stored);
    const AclConflict right = MergeAcl(b, mine, stored).conflicts.at(0);
    EXPECT_EQ(right.right, kRightPlu);
    TakeStored(right, b, mine, stored);
    EXPECT_EQ(MergeAcl(b, mine, stored).merged.m_arrUsers[0].m_mapRights.at(kRightPlu), 2);
}

// The same password set on both sides is no conflict, whether stored hashed or typed here.
TEST(RavlAclMerge, TheSamePasswordOnBothSidesIsNoConflict) {
    CRavlAcl stored = List({MakeUser(1, u"Анна", u"old", {})});
    ASSERT_TRUE(stored.HashPasswords());
    const CRavlAcl began = stored;
    stored.m_arrUsers[0].m_strPassword = u"Новый";
    ASSERT_TRUE(stored.HashPasswords());
    CRavlAcl mine = began;
    mine.m_arrUsers[0].m_strPassword = u"новый ";
    const AclMerge merge = MergeAcl(began, mine, stored);
    EXPECT_TRUE(merge.conflicts.empty());
    mine.m_arrUsers[0].m_strPassword = u"другой";
    ASSERT_EQ(MergeAcl(began, mine, stored).conflicts.size(), 1u);
    EXPECT_EQ(MergeAcl(began, mine, stored).conflicts[0].what, AclConflict::What::Password);
}

// A stored user with the number of one this side read is that user only when it is plausibly
// the same person: the same name, or the same stored password where it tells users apart (a
// hash, or a non-empty clear text and the hash a later save made of it). Otherwise the other
// side deleted the user and gave the number to a new one, who is kept as stored; a change made
// here for the old user is asked about as a user deleted there (by the number this side read,
// with no stored user), never given to the new one. Да adds the old user anew with a number of
// its own, Нет lets it go.
TEST(RavlAclMerge, AStoredUserIsTheOneReadOnlyWhenPlausiblyTheSamePerson) {
    struct Case {
        const char* name;
        std::u16string password;   // Пётр's as this side read it
        CRavlUser there;           // the stored user with number 3
        bool hashThere;            // the other side's save hashed its clear texts
        bool tick;                 // this side gives Пётр the right
        bool asked;                // a question about Пётр, deleted there
        std::string merged, mine, stored;   // Users(): unanswered, after Да, after Нет
    };
    const CRavlUser jakov = MakeUser(3, u"Яков", u"$argon2id$y", {{kRightPlu, 0}, {kRightClient, 1}});
    const Case cases[] = {
        {"deleted there, the number given to a new user", u"$argon2id$p", jakov, false, true, true,
         "1 Анна-;3 Яков-;", "1 Анна-;3 Яков-;4 Пётр+;", "1 Анна-;3 Яков-;"},
        {"the same, left alone here", u"$argon2id$p", jakov, false, false, false, "1 Анна-;3 Яков-;", "", ""},
        {"an empty password tells nobody apart", u"", MakeUser(3, u"Яков", u"", {}), false, true, true,
         "1 Анна-;3 Яков-;", "1 Анна-;3 Яков-;4 Пётр+;", "1 Анна-;3 Яков-;"},
        {"renamed there, the password kept", u"$argon2id$p", MakeUser(3, u"Пётр Иванович", u"$argon2id$p", {}), false,
         true, false, "1 Анна-;3 Пётр Иванович+;", "", ""},
        {"the password changed there, the name kept", u"$argon2id$p", MakeUser(3, u"Пётр", u"$argon2id$q", {}), false,
         true, false, "1 Анна-;3 Пётр+;", "", ""},
        {"an old clear text, renamed and hashed there", u"petr", MakeUser(3, u"Пётр Иванович", u"petr", {}), true, true,
         false, "1 Анна-;3 Пётр Иванович+;", "", ""},
    };
    for (const Case& c : cases) {
        for (bool takeMine : {true, false}) {
            CRavlAcl began = List({MakeUser(1, u"Анна", u"$argon2id$a", {}), MakeUser(3, u"Пётр", c.password, {})});
            CRavlAcl mine = began;
            if (c.tick) mine.m_arrUsers[1].m_mapRights[kRightPlu] = 1;
            CRavlAcl stored = List({began.m_arrUsers[0], c.there});
            if (c.hashThere) {
                ASSERT_TRUE(stored.HashPasswords());
            }
            const AclMerge merge = MergeAcl(began, mine, stored);
            EXPECT_EQ(Users(merge.merged), c.merged) << c.name;
            // The other side's user keeps its own rights.
            EXPECT_EQ(merge.merged.m_arrUsers[1].HasRight(kRightClient), c.there.HasRight(kRightClient)) << c.name;
            if (!c.asked) {
                EXPECT_TRUE(merge.conflicts.empty()) << c.name;
                break;
            }
            ASSERT_EQ(merge.conflicts.size(), 1u) << c.name;
            const AclConflict& conflict = merge.conflicts[0];
            EXPECT_EQ(conflict.what, AclConflict::What::User) << c.name;
            EXPECT_EQ(conflict.number, 3) << c.name;
            EXPECT_EQ(StoredUserOf(conflict, stored), nullptr) << c.name;
            Answer(conflict, takeMine, began, mine, stored);
            const AclMerge answered = MergeAcl(began, mine, stored);
            EXPECT_TRUE(answered.conflicts.empty()) << c.name;
            EXPECT_EQ(Users(answered.merged), takeMine ? c.mine : c.stored) << c.name << (takeMine ? " Да" : " Нет");
            EXPECT_EQ(answered.merged.m_arrUsers[1].m_strPassword, stored.m_arrUsers[1].m_strPassword) << c.name;
        }
    }
}

// A user added here takes a number above every one this side knows (the list it began with, its
// edit, the list stored now): a number another workplace may still hold for a user deleted since
// is not given again. The dialog's number stays while it is above them. Only when 255 is taken
// does it take the lowest number free in all three.
TEST(RavlAclMerge, TheNumbersOfAddedUsersGrow) {
    struct Case {
        const char* name;
        std::vector<uint8_t> began, stored;   // numbers; this side deletes `deleted` of `began`
        int deleted;
        std::vector<uint8_t> added;            // the numbers the dialog gave
        std::vector<uint8_t> merged;           // the numbers of the merge, in order
    };
    const Case cases[] = {
        {"nothing changed there", {1, 2, 3}, {1, 2, 3}, -1, {4, 5}, {1, 2, 3, 4, 5}},
        {"deleted there", {1, 2, 3}, {1, 2}, -1, {4}, {1, 2, 4}},
        {"the dialog's number taken there", {1, 2, 3}, {1, 2, 4}, -1, {4, 5}, {1, 2, 4, 5, 6}},
        {"deleted there, another number taken there", {1, 2, 3}, {1, 2, 5}, 2, {4}, {1, 2, 5, 6}},
        {"deleted on both sides", {1, 2, 3}, {1, 2}, 2, {3}, {1, 2, 4}},
        {"255 taken", {1, 3, 255}, {1, 255}, 1, {3}, {1, 255, 2}},
    };
    for (const Case& c : cases) {
        CRavlAcl began, stored;
        for (uint8_t n : c.began) began.m_arrUsers.push_back(MakeUser(n, u"Кассир " + Utf8ToUtf16(std::to_string(n)), u"", {}));
        for (uint8_t n : c.stored) stored.m_arrUsers.push_back(MakeUser(n, u"Кассир " + Utf8ToUtf16(std::to_string(n)), u"", {}));
        CRavlAcl mine = began;
        if (c.deleted >= 0) mine.m_arrUsers[c.deleted].m_bDeleted = 1;
        for (uint8_t n : c.added) mine.m_arrUsers.push_back(MakeUser(n, u"Новый " + Utf8ToUtf16(std::to_string(n)), u"", {}));
        const AclMerge merge = MergeAcl(began, mine, stored);
        EXPECT_TRUE(merge.conflicts.empty()) << c.name;
        std::vector<uint8_t> numbers;
        for (const CRavlUser& u : merge.merged.m_arrUsers) numbers.push_back(u.m_nNumber);
        EXPECT_EQ(numbers, c.merged) << c.name;
    }
    // The number the users dialog gives: above every one its list holds (users deleted in it
    // included) and every one its run gave; once 255 were given, the lowest one nobody holds.
    std::vector<uint8_t> all;
    for (unsigned n = 1; n <= 255; ++n) all.push_back(static_cast<uint8_t>(n));
    EXPECT_EQ(NextNumber(0, {1, 2, 3}), 4);
    EXPECT_EQ(NextNumber(0, {1, 5, 2}), 6);
    EXPECT_EQ(NextNumber(7, {1, 5, 2}), 8);
    EXPECT_EQ(NextNumber(0, {}), 1);
    EXPECT_EQ(NextNumber(0, {1, 2, 255, 4}), 3);
    EXPECT_EQ(NextNumber(300, {1, 2, 4}), 3);
    EXPECT_EQ(NextNumber(300, all), 0);
}

// ---------------------------------------------------------------- numbers that name users for good

namespace {
// A list as the users dialog stores it: every user carries the run's mark.
CRavlAcl Marked(std::vector<CRavlUser> users, uint16_t run) {
    CRavlAcl acl = List(std::move(users));
    SetMark(acl, {run, 0});
    SetMark(acl, MarkOf(acl));
    return acl;
}
}  // namespace

// The other side renamed Пётр and gave him a new password in one edit. In the run this side read
// he is still Пётр by his number: a change made here goes to him, a change of the same value is
// asked about as that value (never as a user deleted there), and no answer brings back the
// password the other side replaced. A list read before runs were kept counts as the run's
// beginning.
TEST(RavlAclNumbers, AUserRenamedAndGivenANewPasswordThereIsTheSameUser) {
    using What = AclConflict::What;
    struct Case {
        const char* name;
        std::function<void(CRavlUser& petr)> here;
        std::optional<What> asked;
        std::string merged, mine, stored;   // Users(): unanswered, after Да, after Нет
        std::u16string passwordMine;        // his password after Да (after Нет: the one set there)
    };
    const Case cases[] = {
        {"a right given here", [](CRavlUser& p) { p.m_mapRights[kRightPlu] = 1; }, std::nullopt,
         "1 Анна-;3 Пётр Иванович-Сидоренко+;", "", "", u"$argon2id$new"},
        {"the password changed here too", [](CRavlUser& p) { p.m_strPassword = u"своё"; }, What::Password,
         "1 Анна-;3 Пётр Иванович-Сидоренко-;", "1 Анна-;3 Пётр Иванович-Сидоренко-;",
         "1 Анна-;3 Пётр Иванович-Сидоренко-;", u"своё"},
        {"renamed here too", [](CRavlUser& p) { p.m_strName = u"Пётр С."; }, What::Name,
         "1 Анна-;3 Пётр Иванович-Сидоренко-;", "1 Анна-;3 Пётр С.-;", "1 Анна-;3 Пётр Иванович-Сидоренко-;",
         u"$argon2id$new"},
        {"deleted here", [](CRavlUser& p) { p.m_bDeleted = 1; }, What::User, "1 Анна-;3 Пётр Иванович-Сидоренко-;",
         "1 Анна-;", "1 Анна-;3 Пётр Иванович-Сидоренко-;", u""},
    };
    for (bool beganMarked : {true, false}) {
        for (const Case& c : cases) {
            for (bool takeMine : {true, false}) {
                const std::string name = std::string(c.name) + (beganMarked ? "" : ", read before runs");
                const std::vector<CRavlUser> users = {MakeUser(1, u"Анна", u"$argon2id$a", {{kRightUsers, 1}}),
                                                      MakeUser(3, u"Пётр", u"$argon2id$old", {})};
                CRavlAcl began = beganMarked ? Marked(users, 77) : List(users);
                CRavlAcl stored = Marked(users, 77);
                stored.m_arrUsers[1].m_strName = u"Пётр Иванович-Сидоренко";
                stored.m_arrUsers[1].m_strPassword = u"$argon2id$new";
                CRavlAcl mine = began;
                c.here(mine.m_arrUsers[1]);
                const AclMerge merge = MergeAcl(began, mine, stored);
                EXPECT_EQ(Users(merge.merged), c.merged) << name;
                for (const CRavlUser& u : merge.merged.m_arrUsers) EXPECT_NE(u.m_strPassword, u"$argon2id$old") << name;
                if (!c.asked) {
                    EXPECT_TRUE(merge.conflicts.empty()) << name;
                    EXPECT_EQ(merge.merged.m_arrUsers[1].m_strPassword, c.passwordMine) << name;
                    break;
                }
                ASSERT_EQ(merge.conflicts.size(), 1u) << name;
                EXPECT_EQ(merge.conflicts[0].what, *c.asked) << name;
                // Asked about the stored user, as he is stored now.
                ASSERT_NE(StoredUserOf(merge.conflicts[0], stored), nullptr) << name;
                EXPECT_EQ(StoredUserOf(merge.conflicts[0], stored)->m_strName, u"Пётр Иванович-Сидоренко") << name;
                Answer(merge.conflicts[0], takeMine, began, mine, stored);
                const AclMerge answered = MergeAcl(began, mine, stored);
                EXPECT_TRUE(answered.conflicts.empty()) << name;
                EXPECT_EQ(Users(answered.merged), takeMine ? c.mine : c.stored) << name << (takeMine ? " Да" : " Нет");
                for (const CRavlUser& u : answered.merged.m_arrUsers) {
                    EXPECT_NE(u.m_strPassword, u"$argon2id$old") << name;
                    if (u.m_nNumber == 3) {
                        EXPECT_EQ(u.m_strPassword, takeMine ? c.passwordMine : u"$argon2id$new") << name;
                    }
                }
            }
        }
    }
}

// Numbers tell users apart only where nobody can have given a number twice: a stored list of
// another run (begun anew after every user was deleted), a stored user without the run's mark
// (added by a manager that reuses numbers), a run past 255 numbers. There the user renamed and
// re-passworded is somebody else: a change made here is asked about as the user deleted there.
TEST(RavlAclNumbers, NumbersTellUsersApartOnlyWithinOneRun) {
    struct Case {
        const char* name;
        std::function<void(CRavlAcl& stored)> there;
        bool same;
    };
    const Case cases[] = {
        {"the same run", [](CRavlAcl&) {}, true},
        {"the list begun anew", [](CRavlAcl& s) { SetMark(s, {78, 3}); }, false},
        {"no mark on him", [](CRavlAcl& s) { s.m_arrUsers[1].m_mapRights.erase(kNumberMarkKey); }, false},
        {"past 255 numbers", [](CRavlAcl& s) { SetMark(s, {77, 300}); }, false},
        {"no mark stored", [](CRavlAcl& s) { for (CRavlUser& u : s.m_arrUsers) u.m_mapRights.erase(kNumberMarkKey); },
         false},
    };
    for (const Case& c : cases) {
        const CRavlAcl began = Marked({MakeUser(1, u"Анна", u"$argon2id$a", {}), MakeUser(3, u"Пётр", u"$argon2id$p", {})}, 77);
        CRavlAcl stored = began;
        stored.m_arrUsers[1] = MakeUser(3, u"Яков", u"$argon2id$y", {});
        stored.m_arrUsers[1].m_mapRights[kNumberMarkKey] = began.m_arrUsers[0].m_mapRights.at(kNumberMarkKey);
        c.there(stored);
        CRavlAcl mine = began;
        mine.m_arrUsers[1].m_mapRights[kRightPlu] = 1;
        const AclMerge merge = MergeAcl(began, mine, stored);
        EXPECT_EQ(Users(merge.merged), c.same ? "1 Анна-;3 Яков+;" : "1 Анна-;3 Яков-;") << c.name;
        EXPECT_EQ(merge.conflicts.size(), c.same ? 0u : 1u) << c.name;
    }
}

// A number is taken in the stored list before the dialog shows it: no workplace gives it again,
// not after the user holding the highest number is deleted and the list read anew, not while
// another workplace adds users too; the save stores it as taken, whatever higher numbers were
// stored meanwhile. A number not used is given back while nothing was given after it.
TEST(RavlAclNumbers, ANumberTakenIsNeverGivenAgain) {
    MemoryStorage storage;
    // Written by a manager that kept no run: the run begins with the highest number held.
    ASSERT_TRUE(List({MakeUser(1, u"Анна", u"", {{kRightUsers, 1}}), MakeUser(2, u"Борис", u"", {}),
                      MakeUser(3, u"Вера", u"", {})}).SaveAcl(storage));
    const auto take = [&](const std::vector<uint8_t>& known) {
        NewNumber n;
        EXPECT_TRUE(TakeNewNumber(storage, known, n));
        EXPECT_TRUE(n.stamp);
        return n;
    };
    // Saves as the users dialog does: the stored list with what this edit changed.
    const auto save = [&](const CRavlAcl& began, const CRavlAcl& mine) {
        const CRavlAcl stored = *CRavlAcl::LoadAcl(storage);
        AclMerge merge = MergeAcl(began, mine, stored);
        EXPECT_TRUE(merge.conflicts.empty());
        EXPECT_TRUE(merge.merged.SaveAcl(storage));
        return merge;
    };
    const auto numbers = [&] {
        std::vector<uint8_t> out;
        const std::unique_ptr<CRavlAcl> list = CRavlAcl::LoadAcl(storage);
        for (const CRavlUser& u : list->m_arrUsers) out.push_back(u.m_nNumber);
        return out;
    };

    // Vera (no. 3, the highest) is deleted and the list read anew: the next user is no. 4.
    CRavlAcl began = *CRavlAcl::LoadAcl(storage);
    CRavlAcl mine = began;
    mine.m_arrUsers[2].m_bDeleted = 1;
    save(began, mine);
    began = *CRavlAcl::LoadAcl(storage);
    EXPECT_EQ(take({1, 2}).number, 4);

    // Two workplaces add at once (each knows only 1 and 2): 5 here, 6 there; 6 is stored first,
    // 5 stays 5, and nothing is renumbered.
    const NewNumber here = take({1, 2});
    const NewNumber there = take({1, 2});
    EXPECT_EQ(here.number, 5);
    EXPECT_EQ(there.number, 6);
    const auto added = [&](const NewNumber& n, const char16_t* name) {
        CRavlAcl edit = began;
        CRavlUser u = MakeUser(n.number, name, u"", {});
        u.m_mapRights[kNumberMarkKey] = *n.stamp;
        edit.m_arrUsers.push_back(u);
        return edit;
    };
    EXPECT_TRUE(save(began, added(there, u"Глеб")).renumbered.empty());
    EXPECT_TRUE(save(began, added(here, u"Дарья")).renumbered.empty());
    EXPECT_EQ(numbers(), (std::vector<uint8_t>{1, 2, 6, 5}));

    // Given back while the last: taken again. Given back after another was taken: never again.
    const NewNumber left = take({});
    EXPECT_EQ(left.number, 7);
    EXPECT_TRUE(GiveBackNumber(storage, left));
    EXPECT_EQ(take({}).number, 7);
    const NewNumber first = take({}), second = take({});
    EXPECT_TRUE(GiveBackNumber(storage, first));
    EXPECT_EQ(take({}).number, 10);
    EXPECT_EQ(numbers(), (std::vector<uint8_t>{1, 2, 6, 5}));
    EXPECT_EQ(second.number, 9);

    // A list with no user carries no run: the number rests on what this workplace knows, nothing
    // is written, and the save gives another one, saying so, when it was given meanwhile.
    MemoryStorage empty;
    NewNumber n;
    ASSERT_TRUE(TakeNewNumber(empty, {}, n));
    EXPECT_EQ(n.number, 1);
    EXPECT_FALSE(n.stamp);
    EXPECT_FALSE(empty.stored);
    CRavlAcl fresh = List({MakeUser(1, u"Новый", u"", {})});
    const AclMerge merge = MergeAcl(CRavlAcl(), fresh, Marked({MakeUser(1, u"Другой", u"", {})}, 5));
    EXPECT_EQ(Users(merge.merged), "1 Другой-;2 Новый-;");
    ASSERT_EQ(merge.renumbered.size(), 1u);
    EXPECT_EQ(merge.renumbered[0].place, 1u);
    EXPECT_EQ(merge.renumbered[0].shown, 1);
}

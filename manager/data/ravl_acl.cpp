#include "manager/data/ravl_acl.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"

const std::array<const char16_t*, 3> kRightGroups = {u"Редактирование данных", u"Инструменты",
                                                     u"Администрирование"};

const std::array<RightInfo, 10> kRights = {{
    {kRightConfig, 0, u"Изменение конфигурации"},
    {kRightEquipment, 0, u"Изменение оборудования"},
    {kRightPlu, 0, u"Изменение товаров"},
    {kRightPluDiscount, 0, u"Изменение скидок товаров"},
    {kRightHistory, 0, u"Изменение истории продаж"},
    {kRightClient, 0, u"Изменение клиентов"},
    {kRightClientDiscount, 0, u"Изменение скидок клиентов"},
    {kRightClearData, 1, u"Очистка данных"},
    {kRightRestoreDb, 1, u"Восстановление базы данных"},
    {kRightUsers, 2, u"Локальные пользователи"},
}};

namespace {
constexpr char kHashPrefix[] = "$argon2";

bool IsBlank(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x3000; }

char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') return char16_t(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    if (c >= 0x0410 && c <= 0x042F) return char16_t(c + 32);
    if (c >= 0x0400 && c <= 0x040F) return char16_t(c + 80);
    return c;
}

std::u16string Trim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Object stream pieces: little-endian integers and the class library's text forms.
class Writer {
public:
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v) { U8(uint8_t(v)); U8(uint8_t(v >> 8)); }
    void I32(int32_t v) { U16(uint16_t(uint32_t(v))); U16(uint16_t(uint32_t(v) >> 16)); }
    void Text(const std::u16string& s) {
        U8(0xFF); U16(0xFFFE);  // the wide-text mark FF FE FF
        size_t n = s.size();
        if (n < 0xFF) {
            U8(uint8_t(n));
        } else if (n < 0xFFFE) {
            U8(0xFF); U16(uint16_t(n));
        } else {
            U8(0xFF); U16(0xFFFF); I32(int32_t(n));
        }
        for (char16_t c : s) U16(c);
    }
    std::vector<uint8_t> Take() { return std::move(m_out); }

private:
    std::vector<uint8_t> m_out;
};

class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& in) : m_in(in) {}
    bool U8(uint8_t& v) {
        if (m_pos >= m_in.size()) return false;
        v = m_in[m_pos++];
        return true;
    }
    bool U16(uint16_t& v) {
        uint8_t a, b;
        if (!U8(a) || !U8(b)) return false;
        v = uint16_t(a | (b << 8));
        return true;
    }
    bool I32(int32_t& v) {
        uint16_t a, b;
        if (!U16(a) || !U16(b)) return false;
        v = int32_t(uint32_t(a) | (uint32_t(b) << 16));
        return true;
    }
    bool Text(std::u16string& out) {
        bool wide = false;
        uint32_t n = 0;
        if (!Length(n, wide)) return false;
        out.clear();
        if (wide) {
            for (uint32_t i = 0; i < n; ++i) {
                uint16_t c;
                if (!U16(c)) return false;
                out += char16_t(c);
            }
            return true;
        }
        // 8-bit form of older writers: code page 1251.
        if (m_in.size() - m_pos < n) return false;
        std::string bytes(reinterpret_cast<const char*>(m_in.data() + m_pos), n);
        m_pos += n;
        out = Utf8ToUtf16(Cp1251ToUtf8(bytes));
        return true;
    }

private:
    // Length prefix; the mark FF FE FF announces UTF-16 and is followed by a length of its own.
    bool Length(uint32_t& n, bool& wide) {
        uint8_t b;
        if (!U8(b)) return false;
        if (b < 0xFF) { n = b; return true; }
        uint16_t w;
        if (!U16(w)) return false;
        if (w == 0xFFFE) {
            if (wide) return false;
            wide = true;
            return Length(n, wide);
        }
        if (w < 0xFFFF) { n = w; return true; }
        int32_t d;
        if (!I32(d) || d < 0) return false;
        n = uint32_t(d);
        return true;
    }

    const std::vector<uint8_t>& m_in;
    size_t m_pos = 0;
};

std::optional<std::string> HashPassword(const std::u16string& clear) {
    if (!SodiumReady()) return std::nullopt;
    std::string utf8 = Utf16ToUtf8(NormalizePassword(clear));
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, utf8.data(), utf8.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(out);
}
}  // namespace

std::u16string NormalizePassword(const std::u16string& text) {
    std::u16string s = Trim(text);
    for (char16_t& c : s) c = FoldCase(c);
    return s;
}

CRavlUser::CRavlUser() : m_strName(u"Гость") {
    for (const auto& r : kRights) m_mapRights[r.key] = 0;
}

CRavlUser& CRavlUser::operator=(const CRavlUser& other) {
    if (this == &other) return *this;
    m_nNumber = other.m_nNumber;
    m_strName = other.m_strName;
    m_strPassword = other.m_strPassword;
    m_mapRights = other.m_mapRights;
    return *this;
}

bool CRavlUser::HasRight(int32_t key) const {
    auto it = m_mapRights.find(key);
    return it != m_mapRights.end() && it->second != 0;
}

bool CRavlUser::PasswordIsHashed() const {
    return m_strPassword.rfind(Utf8ToUtf16(kHashPrefix), 0) == 0;
}

bool CRavlUser::CheckPassword(const std::u16string& typed) const {
    if (!PasswordIsHashed()) return NormalizePassword(m_strPassword) == NormalizePassword(typed);
    if (!SodiumReady()) return false;
    std::string hash = Utf16ToUtf8(m_strPassword);
    std::string utf8 = Utf16ToUtf8(NormalizePassword(typed));
    return crypto_pwhash_str_verify(hash.c_str(), utf8.data(), utf8.size()) == 0;
}

std::vector<uint8_t> CRavlAcl::Serialize() const {
    Writer w;
    w.U16(0xFFFF);  // a class description follows
    w.U16(1);       // schema
    w.U16(8);
    for (char c : std::string("CRavlAcl")) w.U8(uint8_t(c));
    w.I32(int32_t(m_arrUsers.size()));
    for (const auto& u : m_arrUsers) {
        w.U8(u.m_nNumber);
        w.Text(u.m_strName);
        w.Text(u.m_strPassword);
        w.I32(int32_t(u.m_mapRights.size()));
        for (const auto& [key, value] : u.m_mapRights) {
            w.I32(key);
            w.I32(value);
        }
    }
    return w.Take();
}

std::optional<CRavlAcl> CRavlAcl::Deserialize(const std::vector<uint8_t>& bytes) {
    Reader r(bytes);
    uint16_t tag, schema, nameLen;
    if (!r.U16(tag) || tag != 0xFFFF || !r.U16(schema) || schema != 1 || !r.U16(nameLen) || nameLen != 8)
        return std::nullopt;
    std::string name;
    for (int i = 0; i < 8; ++i) {
        uint8_t c;
        if (!r.U8(c)) return std::nullopt;
        name += char(c);
    }
    int32_t count;
    if (name != "CRavlAcl" || !r.I32(count) || count < 0) return std::nullopt;
    CRavlAcl acl;
    for (int32_t i = 0; i < count; ++i) {
        CRavlUser u;
        int32_t rights;
        if (!r.U8(u.m_nNumber) || !r.Text(u.m_strName) || !r.Text(u.m_strPassword) || !r.I32(rights) || rights < 0)
            return std::nullopt;
        for (int32_t k = 0; k < rights; ++k) {
            int32_t key, value;
            if (!r.I32(key) || !r.I32(value)) return std::nullopt;
            u.m_mapRights[key] = value;
        }
        acl.m_arrUsers.push_back(u);
    }
    return acl;
}

bool CRavlAcl::HashPasswords() {
    for (auto& u : m_arrUsers) {
        // Empty (or blank) passwords stay as they are: there is nothing to hide, and a blank
        // login must still find them.
        if (u.PasswordIsHashed() || NormalizePassword(u.m_strPassword).empty()) continue;
        auto hash = HashPassword(u.m_strPassword);
        if (!hash) return false;
        u.m_strPassword = Utf8ToUtf16(*hash);
    }
    return true;
}

std::unique_ptr<CRavlAcl> CRavlAcl::LoadAcl(IAclStorage& storage) {
    auto bytes = storage.ReadAcl();
    if (!bytes || bytes->empty()) return nullptr;
    auto acl = Deserialize(*bytes);
    if (!acl) return nullptr;
    return std::make_unique<CRavlAcl>(std::move(*acl));
}

bool CRavlAcl::SaveAcl(IAclStorage& storage) {
    if (!HashPasswords()) return false;
    return storage.WriteAcl(Serialize());
}

bool CRavlAcl::Login(const std::u16string& key, CRavlUser& current) {
    if (m_arrUsers.empty()) {
        for (auto& [k, v] : current.m_mapRights) v = 1;
        for (const auto& r : kRights) current.m_mapRights[r.key] = 1;
        current.m_strName = u"Тарвис";
        return true;
    }
    if (key.empty()) return false;
    for (auto& u : m_arrUsers) {
        if (!u.PasswordIsHashed()) u.m_strPassword = Trim(u.m_strPassword);
        if (u.CheckPassword(key)) {
            current = u;
            return true;
        }
    }
    return false;
}

bool CRavlAcl::SaveAclIf(IAclStorage& storage, const std::optional<std::vector<uint8_t>>& expected, bool& kept) {
    kept = true;
    if (!HashPasswords()) return false;
    return storage.WriteAclIf(expected, Serialize(), kept);
}

// ---------------------------------------------------------------- merging two workplaces' edits

namespace {

int32_t RightOf(const CRavlUser& user, int32_t key) {
    auto it = user.m_mapRights.find(key);
    return it == user.m_mapRights.end() ? 0 : it->second;
}

// Every right key any of the users holds, in order.
std::vector<int32_t> RightKeys(std::initializer_list<const CRavlUser*> users) {
    std::map<int32_t, bool> keys;
    for (const CRavlUser* u : users)
        for (const auto& [key, value] : u->m_mapRights)
            if (key != kNumberMarkKey) keys[key] = true;
    std::vector<int32_t> out;
    for (const auto& [key, unused] : keys) out.push_back(key);
    return out;
}

bool SameUser(const CRavlUser& a, const CRavlUser& b) {
    if (a.m_strName != b.m_strName || !SamePassword(a, b)) return false;
    for (int32_t key : RightKeys({&a, &b}))
        if (RightOf(a, key) != RightOf(b, key)) return false;
    return true;
}

// The place of a user in a list by number; -1 when none (number 0 is nobody's).
int PlaceOf(const std::vector<CRavlUser>& users, uint8_t number) {
    if (number == 0) return -1;
    for (size_t i = 0; i < users.size(); ++i)
        if (users[i].m_nNumber == number) return static_cast<int>(i);
    return -1;
}

}  // namespace

const CRavlUser* StoredUserOf(const AclConflict& conflict, const CRavlAcl& stored) {
    const int at = conflict.storedAt;
    return at < 0 || static_cast<size_t>(at) >= stored.m_arrUsers.size() ? nullptr : &stored.m_arrUsers[at];
}

bool PlausiblySameUser(const CRavlUser& read, const CRavlUser& stored) {
    if (read.m_strName == stored.m_strName) return true;
    // An empty password is anybody's.
    if (NormalizePassword(read.m_strPassword).empty() || NormalizePassword(stored.m_strPassword).empty()) return false;
    // Two hashes are one only as the same string: each has a salt of its own.
    if (read.PasswordIsHashed() && stored.PasswordIsHashed()) return read.m_strPassword == stored.m_strPassword;
    // A clear text (an older manager's), or the hash a later save made of it.
    return SamePassword(read, stored);
}

uint8_t NextNumber(unsigned given, const std::vector<uint8_t>& taken) {
    for (uint8_t n : taken) given = std::max<unsigned>(given, n);
    if (given < 255) return static_cast<uint8_t>(given + 1);
    for (unsigned n = 1; n <= 255; ++n)
        if (std::find(taken.begin(), taken.end(), static_cast<uint8_t>(n)) == taken.end()) return static_cast<uint8_t>(n);
    return 0;
}

namespace {

NumberMark MarkFromValue(int32_t value) {
    return {static_cast<uint16_t>(uint32_t(value) >> 16), static_cast<uint16_t>(uint32_t(value) & 0xFFFF)};
}

std::optional<NumberMark> StampOf(const CRavlUser& user) {
    auto it = user.m_mapRights.find(kNumberMarkKey);
    if (it == user.m_mapRights.end() || MarkFromValue(it->second).run == 0) return std::nullopt;
    return MarkFromValue(it->second);
}

// A run of its own for a list begun with nobody to carry the old one's mark. Kept below 0x8000
// so that the stored value reads as a positive number.
uint16_t NewRun() {
    return SodiumReady() ? static_cast<uint16_t>(randombytes_uniform(0x7FFF) + 1) : uint16_t(1);
}

uint8_t HighestNumber(const std::vector<CRavlUser>& users) {
    uint8_t top = 0;
    for (const CRavlUser& u : users) top = std::max(top, u.m_nNumber);
    return top;
}

uint16_t Counted(unsigned given) { return static_cast<uint16_t>(std::min(given, 0xFFFFu)); }

}  // namespace

NumberMark MarkOf(const CRavlAcl& acl) {
    NumberMark mark;
    for (const CRavlUser& u : acl.m_arrUsers) {
        const std::optional<NumberMark> stamp = StampOf(u);
        if (!stamp || (mark.run && stamp->run != mark.run)) continue;
        mark.run = stamp->run;
        mark.given = std::max(mark.given, stamp->given);
    }
    mark.given = std::max<uint16_t>(mark.given, HighestNumber(acl.m_arrUsers));
    return mark;
}

bool CarriesRun(const CRavlUser& user, uint16_t run) {
    const std::optional<NumberMark> stamp = StampOf(user);
    return run != 0 && stamp && stamp->run == run;
}

void SetMark(CRavlAcl& acl, NumberMark mark) {
    for (CRavlUser& u : acl.m_arrUsers) u.m_mapRights[kNumberMarkKey] = mark.Value();
}

bool NumbersTellUsersApart(const CRavlAcl& began, const CRavlAcl& stored) {
    const NumberMark was = MarkOf(began), now = MarkOf(stored);
    if (now.run == 0 || now.given > 255) return false;
    // A number given back (an addition not made) lowers the count within a run: the run alone
    // counts. A list read before runs were kept is trusted while the run covers its numbers.
    return was.run ? was.run == now.run : now.given >= was.given;
}

namespace {

// The stored list as read, or none when it holds no user to carry a mark (no row, no value, a
// value that is no list, or an empty list).
std::optional<CRavlAcl> StoredUsers(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->empty()) return std::nullopt;
    std::optional<CRavlAcl> list = CRavlAcl::Deserialize(*bytes);
    if (!list || list->m_arrUsers.empty()) return std::nullopt;
    return list;
}

}  // namespace

bool TakeNewNumber(IAclStorage& storage, const std::vector<uint8_t>& known, NewNumber& out) {
    for (;;) {
        const std::optional<std::vector<uint8_t>> bytes = storage.ReadAcl();
        std::optional<CRavlAcl> stored = StoredUsers(bytes);
        std::vector<uint8_t> taken = known;
        out = {};
        if (!stored) {
            out.number = NextNumber(0, taken);
            return true;
        }
        for (const CRavlUser& u : stored->m_arrUsers) taken.push_back(u.m_nNumber);
        NumberMark mark = MarkOf(*stored);
        if (mark.run == 0) mark.run = NewRun();
        for (uint8_t n : taken) mark.given = std::max<uint16_t>(mark.given, n);
        out.number = NextNumber(mark.given, taken);
        if (out.number == 0) return true;   // every number is held
        mark.given = Counted(mark.given + 1u);
        SetMark(*stored, mark);
        bool kept = true;
        if (!storage.WriteAclIf(bytes, stored->Serialize(), kept)) return false;
        if (kept) {
            out.stamp = mark.Value();
            return true;
        }
    }
}

bool GiveBackNumber(IAclStorage& storage, const NewNumber& taken) {
    if (!taken.stamp) return true;
    for (;;) {
        const std::optional<std::vector<uint8_t>> bytes = storage.ReadAcl();
        std::optional<CRavlAcl> stored = StoredUsers(bytes);
        // Another number given since, or the list begun anew: this one stays given.
        if (!stored || MarkOf(*stored).Value() != *taken.stamp) return true;
        NumberMark mark = MarkOf(*stored);
        --mark.given;
        SetMark(*stored, mark);
        bool kept = true;
        if (!storage.WriteAclIf(bytes, stored->Serialize(), kept)) return false;
        if (kept) return true;
    }
}

bool SamePassword(const CRavlUser& a, const CRavlUser& b) {
    if (a.m_strPassword == b.m_strPassword) return true;
    if (a.PasswordIsHashed() && b.PasswordIsHashed()) return false;
    if (a.PasswordIsHashed()) return a.CheckPassword(b.m_strPassword);
    return b.CheckPassword(a.m_strPassword);
}

AclMerge MergeAcl(const CRavlAcl& began, const CRavlAcl& mine, const CRavlAcl& stored) {
    const std::vector<CRavlUser>& b = began.m_arrUsers;
    const std::vector<CRavlUser>& m = mine.m_arrUsers;
    AclMerge out;
    std::vector<CRavlUser>& merged = out.merged.m_arrUsers;
    std::vector<bool> found(b.size(), false);
    const NumberMark storedMark = MarkOf(stored);
    const bool byNumber = NumbersTellUsersApart(began, stored);
    for (size_t at = 0; at < stored.m_arrUsers.size(); ++at) {
        const CRavlUser& s = stored.m_arrUsers[at];
        const int i = PlaceOf(b, s.m_nNumber);
        // Another workplace's new user (with the number of one deleted, when a manager that
        // reuses numbers gave it), or one this edit does not hold.
        if (i < 0 || static_cast<size_t>(i) >= m.size() ||
            !((byNumber && CarriesRun(s, storedMark.run)) || PlausiblySameUser(b[i], s))) {
            merged.push_back(s);
            continue;
        }
        found[i] = true;
        const CRavlUser& was = b[i];
        const CRavlUser& now = m[i];
        auto conflict = [&](AclConflict::What what, int32_t right = 0) {
            out.conflicts.push_back({what, was.m_nNumber, right, static_cast<int>(at)});
        };
        if (now.m_bDeleted) {
            if (!SameUser(s, was)) {
                conflict(AclConflict::What::User);
                merged.push_back(s);
            }
            continue;
        }
        CRavlUser u = s;
        if (now.m_strName != was.m_strName) {
            if (s.m_strName == was.m_strName || s.m_strName == now.m_strName)
                u.m_strName = now.m_strName;
            else
                conflict(AclConflict::What::Name);
        }
        bool typed = false;
        if (!SamePassword(now, was)) {
            if (SamePassword(s, was) || SamePassword(s, now)) {
                u.m_strPassword = now.m_strPassword;
                typed = true;
            } else {
                conflict(AclConflict::What::Password);
            }
        }
        for (int32_t key : RightKeys({&was, &now, &s})) {
            const int32_t old = RightOf(was, key), edited = RightOf(now, key), kept = RightOf(s, key);
            if (edited == old) continue;
            if (kept == old || kept == edited)
                u.m_mapRights[key] = edited;
            else
                conflict(AclConflict::What::Right, key);
        }
        if (typed) out.typed.push_back(merged.size());
        merged.push_back(std::move(u));
    }
    // Users another workplace deleted: gone, unless this edit changed them.
    for (size_t i = 0; i < b.size() && i < m.size(); ++i)
        if (!found[i] && b[i].m_nNumber != 0 && !m[i].m_bDeleted && !SameUser(m[i], b[i]))
            out.conflicts.push_back({AclConflict::What::User, b[i].m_nNumber, 0, -1});
    // The users this edit added (a place whose user the edit began without counts as added).
    const auto added = [&](size_t i) { return i >= b.size() || b[i].m_nNumber == 0; };
    // Every number this workplace knows of: a number read here may still be another workplace's
    // user, deleted here or there since (a user deleted there and added anew here included).
    std::vector<uint8_t> known;
    for (const CRavlUser& u : b) known.push_back(u.m_nNumber);
    for (size_t i = 0; i < m.size() && i < b.size(); ++i) known.push_back(m[i].m_nNumber);
    for (const CRavlUser& u : stored.m_arrUsers) known.push_back(u.m_nNumber);
    // The stored run goes on; a list stored with nobody to carry a mark begins a run of its own.
    NumberMark mark = storedMark.run ? storedMark : NumberMark{NewRun(), 0};
    unsigned given = mark.given;
    for (uint8_t n : known) given = std::max<unsigned>(given, n);
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].m_bDeleted || !added(i)) continue;
        CRavlUser u = m[i];
        // A number taken in the stored run for this user is his; any other stays only while it
        // is above every number given. A user deleted there and added anew here gets a new one.
        const bool takenForHim = i >= b.size() && CarriesRun(u, storedMark.run);
        const bool held = std::find(known.begin(), known.end(), u.m_nNumber) != known.end();
        if (u.m_nNumber == 0 || held || !(takenForHim || u.m_nNumber > given)) {
            const uint8_t shown = u.m_nNumber;
            u.m_nNumber = NextNumber(given, known);
            if (u.m_nNumber != 0) given = std::max<unsigned>(given + 1, u.m_nNumber);
            if (i >= b.size() && u.m_nNumber != shown) out.renumbered.push_back({merged.size(), shown});
        }
        given = std::max<unsigned>(given, u.m_nNumber);
        known.push_back(u.m_nNumber);
        out.typed.push_back(merged.size());
        merged.push_back(std::move(u));
    }
    mark.given = Counted(given);
    SetMark(out.merged, mark);
    return out;
}

void TakeMine(const AclConflict& c, CRavlAcl& began, const CRavlAcl& stored) {
    const int i = PlaceOf(began.m_arrUsers, c.number);
    if (i < 0) return;
    CRavlUser& was = began.m_arrUsers[i];
    const CRavlUser* s = StoredUserOf(c, stored);
    switch (c.what) {
    case AclConflict::What::Name:
        if (s) was.m_strName = s->m_strName;
        break;
    case AclConflict::What::Password:
        if (s) was.m_strPassword = s->m_strPassword;
        break;
    case AclConflict::What::Right:
        if (s) was.m_mapRights[c.right] = RightOf(*s, c.right);
        break;
    case AclConflict::What::User:
        // Deleted here: the deletion of the user as stored. Deleted elsewhere: this edit's user
        // is added anew.
        if (s)
            was = *s;
        else
            was.m_nNumber = 0;
        break;
    }
}

void TakeStored(const AclConflict& c, CRavlAcl& began, CRavlAcl& mine, const CRavlAcl& stored) {
    const int i = PlaceOf(began.m_arrUsers, c.number);
    if (i < 0 || static_cast<size_t>(i) >= mine.m_arrUsers.size()) return;
    CRavlUser& now = mine.m_arrUsers[i];
    const CRavlUser* s = StoredUserOf(c, stored);
    if (c.what == AclConflict::What::User && !s) {
        now.m_bDeleted = 1;   // deleted elsewhere: this edit's changes go with it
        return;
    }
    TakeMine(c, began, stored);
    if (!s) return;
    switch (c.what) {
    case AclConflict::What::Name: now.m_strName = s->m_strName; break;
    case AclConflict::What::Password: now.m_strPassword = s->m_strPassword; break;
    case AclConflict::What::Right: now.m_mapRights[c.right] = RightOf(*s, c.right); break;
    case AclConflict::What::User:
        now = *s;
        now.m_bDeleted = 0;
        break;
    }
}

#include "manager/data/ravl_acl.h"

#include <sodium.h>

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

#include "common/registry.h"

#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

// Hive file format (UTF-8):
//   ; comment
//   [SOFTWARE\Kormin\Ravlen]
//   "ServerId"="1"
//   "DBFCommandLog"=dword:00000001
// Inside quotes, '\' escapes '\', '"', and writes CR and LF as \r and \n; any other escape is
// refused with its line (a path typed as "C:\data" must not be read as "C:data"). A UTF-8 byte
// order mark that an editor put before the first line is skipped; the file is written without.

namespace {

struct Value {
    std::string name;  // 8-bit, as given
    bool isDword = false;
    std::string text;
    uint32_t number = 0;
};

struct Key {
    std::string path;  // 8-bit, as first created
    std::vector<Value> values;
};

// Keys by their lower-case path; the root ("") exists always and is not stored.
using Hive = std::map<std::string, Key>;

// Names compare as the system compared them: case-insensitive, Cyrillic included.
std::string Folded(const std::string& s) { return Lower1251(s); }

// "\\A\\\\B\\" -> "A\\B": empty components are dropped.
std::string NormalizePath(const std::string& key) {
    std::string out;
    size_t pos = 0;
    while (pos <= key.size()) {
        size_t end = key.find('\\', pos);
        if (end == std::string::npos) end = key.size();
        if (end > pos) {
            if (!out.empty()) out += '\\';
            out.append(key, pos, end - pos);
        }
        pos = end + 1;
    }
    return out;
}

std::string ParentPath(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool IsDirectChild(const std::string& lowerParent, const std::string& lowerChild) {
    if (lowerParent.empty()) return !lowerChild.empty() && lowerChild.find('\\') == std::string::npos;
    if (lowerChild.size() <= lowerParent.size() + 1) return false;
    if (lowerChild.compare(0, lowerParent.size(), lowerParent) != 0 || lowerChild[lowerParent.size()] != '\\')
        return false;
    return lowerChild.find('\\', lowerParent.size() + 1) == std::string::npos;
}

std::string HiveDir(RegHive hive) {
    return hive == RegHive::LocalMachine ? RavlenEtcDir() : RavlenUserConfigDir();
}

std::string HiveName(RegHive hive) { return hive == RegHive::LocalMachine ? "hklm.reg" : "hkcu.reg"; }

// ---- text form ----

std::string Quote(const std::string& text8) {
    std::string out = "\"";
    for (char c : Cp1251ToUtf8(text8)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Reads a quoted text at pos (pointing at the opening quote); pos ends past the closing quote.
// An escape of no meaning is given in `badEscape` (the backslash and the character after it).
bool Unquote(const std::string& line, size_t& pos, std::string& text8, std::string* badEscape) {
    if (pos >= line.size() || line[pos] != '"') return false;
    std::string utf8;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            text8 = Utf8ToCp1251(utf8);
            return true;
        }
        if (c == '\\') {
            if (++pos >= line.size()) return false;
            const char e = line[pos];
            if (e != 'r' && e != 'n' && e != '\\' && e != '"') {
                if (badEscape) {
                    // The whole character after it (UTF-8), as the person sees it in the file.
                    size_t end = pos + 1;
                    while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
                    *badEscape = "\\" + line.substr(pos, end - pos);
                }
                return false;
            }
            utf8 += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
        } else {
            utf8 += c;
        }
    }
    return false;
}

bool ParseValueLine(const std::string& line, Value& v, std::string* badEscape) {
    size_t pos = 0;
    if (!Unquote(line, pos, v.name, badEscape) || pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    if (line.compare(pos, 6, "dword:") == 0) {
        std::string hex = line.substr(pos + 6);
        if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        v.isDword = true;
        v.number = uint32_t(std::stoul(hex, nullptr, 16));
        return true;
    }
    return Unquote(line, pos, v.text, badEscape) && pos == line.size();
}

// Any line that does not parse makes the whole file unreadable: a rewrite must never drop data.
// `badLine` gets the number (from 1) of the line that does not parse, `badEscape` the escape of
// no meaning that stopped it (empty for another fault).
bool ParseHive(const std::string& data, Hive& hive, int* badLine = nullptr, std::string* badEscape = nullptr) {
    Key* current = nullptr;
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    size_t pos = data.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    for (int number = 1; pos < data.size(); ++number) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (badLine) *badLine = number;
        if (line[0] == '[') {
            if (line.back() != ']') return false;
            std::string path = NormalizePath(Utf8ToCp1251(line.substr(1, line.size() - 2)));
            Key& k = hive[Folded(path)];
            k.path = path;
            current = &k;
            continue;
        }
        Value v;
        if (!current || !ParseValueLine(line, v, badEscape)) return false;
        current->values.push_back(std::move(v));
    }
    return true;
}

std::string FormatHive(const Hive& hive) {
    std::string out = "; Ravlen registry hive\n";
    for (const auto& [lower, key] : hive) {
        out += "\n[" + Cp1251ToUtf8(key.path) + "]\n";
        for (const auto& v : key.values) {
            out += Quote(v.name) + "=";
            if (v.isDword) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "dword:%08x", v.number);
                out += hex;
            } else {
                out += Quote(v.text);
            }
            out += '\n';
        }
    }
    return out;
}

// ---- files ----

// Readers take no lock: the file is only ever replaced whole by rename. Only a regular file is
// read: a link, a folder or a FIFO in its place is refused (`error`), never followed or waited on.
RegFileState ReadHiveFile(RegHive which, Hive& hive, int* badLine, int* error, std::string* badEscape) {
    std::string data;
    int failure = 0;
    switch (ReadRegularFile(RegHiveFile(which), data, failure)) {
    case FileRead::Read:
        break;
    case FileRead::Missing:
        if (error) *error = ENOENT;
        return RegFileState::Missing;
    case FileRead::Refused:
    case FileRead::Failed:
        if (error) *error = failure;
        return RegFileState::Unreadable;
    }
    std::string escape;
    if (ParseHive(data, hive, badLine, &escape)) return RegFileState::Readable;
    if (badEscape) *badEscape = escape;
    return escape.empty() ? RegFileState::BadLine : RegFileState::BadEscape;
}

RegStatus ReadHiveFile(RegHive which, Hive& hive) {
    switch (ReadHiveFile(which, hive, nullptr, nullptr, nullptr)) {
    case RegFileState::Readable:
    case RegFileState::Missing:   // an empty store
        return RegStatus::Ok;
    default:
        return RegStatus::IoError;
    }
}

}  // namespace

struct CRegReadScope::Copy {
    std::mutex mutex;  // a copy carried to another thread is shared with it
    RegStatus status = RegStatus::Ok;
    Hive hive;
};

namespace {

// The read scope of each hive on this thread, if any.
thread_local std::shared_ptr<CRegReadScope::Copy> t_copies[2];

std::shared_ptr<CRegReadScope::Copy>& ThreadCopy(RegHive which) { return t_copies[which == RegHive::LocalMachine ? 0 : 1]; }

RegStatus ReadHive(RegHive which, Hive& hive) {
    if (const auto& copy = ThreadCopy(which)) {
        std::lock_guard lock(copy->mutex);
        if (copy->status == RegStatus::Ok) hive = copy->hive;
        return copy->status;
    }
    return ReadHiveFile(which, hive);
}

// What was just written becomes this thread's copy of the hive.
void KeepWritten(RegHive which, const Hive& hive) {
    if (const auto& copy = ThreadCopy(which)) {
        std::lock_guard lock(copy->mutex);
        copy->status = RegStatus::Ok;
        copy->hive = hive;
    }
}

// Read-modify-write of a hive under an exclusive lock on its companion lock file (the hive file
// itself is replaced, so it cannot carry the lock). The file is rewritten only when change()
// returns Ok.
template <class F>
RegStatus ModifyHive(RegHive which, F change) {
    if (!MakeDirs(HiveDir(which))) return RegStatus::IoError;
    int error = 0;
    UniqueFd lock = OpenRegularFile(RegHiveFile(which) + ".lock", O_RDWR | O_CREAT, 0600, error);
    if (lock.Get() < 0) return RegStatus::IoError;
    while (::flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR) return RegStatus::IoError;
    // Always the file: a change is made to what is stored now, not to an older copy.
    Hive hive;
    RegStatus st = ReadHiveFile(which, hive);
    if (st != RegStatus::Ok) return st;
    st = change(hive);
    if (st != RegStatus::Ok) return st;
    if (!WriteFileAtomically(RegHiveFile(which), FormatHive(hive), 0600)) return RegStatus::IoError;
    KeepWritten(which, hive);
    return RegStatus::Ok;
}

// ---- lookups ----

Key* FindKey(Hive& hive, const std::string& key) {
    auto it = hive.find(Folded(NormalizePath(key)));
    return it == hive.end() ? nullptr : &it->second;
}

Value* FindValue(Key& key, const std::string& name) {
    const std::string lower = Folded(name);
    for (auto& v : key.values)
        if (Folded(v.name) == lower) return &v;
    return nullptr;
}

// Creates the key and every missing parent.
Key& EnsureKey(Hive& hive, const std::string& key) {
    const std::string path = NormalizePath(key);
    for (std::string p = ParentPath(path); !p.empty(); p = ParentPath(p)) {
        Key& parent = hive[Folded(p)];
        if (parent.path.empty()) parent.path = p;
    }
    Key& k = hive[Folded(path)];
    if (k.path.empty()) k.path = path;
    return k;
}

bool IsRoot(const std::string& key) { return NormalizePath(key).empty(); }

// Looks a value up for reading; the root key holds no values.
RegStatus ReadValue(RegHive which, const std::string& key, const std::string& name, Value& out) {
    Hive hive;
    RegStatus st = ReadHive(which, hive);
    if (st != RegStatus::Ok) return st;
    if (IsRoot(key)) return RegStatus::ValueMissing;
    Key* k = FindKey(hive, key);
    if (!k) return RegStatus::KeyMissing;
    Value* v = FindValue(*k, name);
    if (!v) return RegStatus::ValueMissing;
    out = *v;
    return RegStatus::Ok;
}

RegStatus SetValue(RegHive which, const std::string& key, Value value) {
    if (IsRoot(key)) return RegStatus::KeyMissing;
    return ModifyHive(which, [&](Hive& hive) {
        Key& k = EnsureKey(hive, key);
        if (Value* v = FindValue(k, value.name)) {
            value.name = v->name;  // keep the spelling it was created with
            *v = std::move(value);
        } else {
            k.values.push_back(std::move(value));
        }
        return RegStatus::Ok;
    });
}

}  // namespace

CRegReadScope::CRegReadScope(RegHive hive) : m_hive(hive), m_outer(ThreadCopy(hive)) {
    if (m_outer) {
        m_copy = m_outer;
        return;
    }
    m_copy = std::make_shared<Copy>();
    m_copy->status = ReadHiveFile(hive, m_copy->hive);
    ThreadCopy(hive) = m_copy;
}

CRegReadScope::CRegReadScope(RegHive hive, std::shared_ptr<Copy> copy)
    : m_hive(hive), m_copy(std::move(copy)), m_outer(ThreadCopy(hive)) {
    if (!m_copy) {
        m_copy = std::make_shared<Copy>();
        m_copy->status = ReadHiveFile(hive, m_copy->hive);
    }
    ThreadCopy(m_hive) = m_copy;
}

CRegReadScope::~CRegReadScope() { ThreadCopy(m_hive) = m_outer; }

bool CRegReadScope::Refresh(RegHive hive) {
    const auto& copy = ThreadCopy(hive);
    Hive read;
    if (!copy || ReadHiveFile(hive, read, nullptr, nullptr, nullptr) != RegFileState::Readable) return false;
    std::lock_guard lock(copy->mutex);
    copy->status = RegStatus::Ok;
    copy->hive = std::move(read);
    return true;
}

RegFileState RegHiveFileState(RegHive hive, int& badLine, std::string& error) {
    Hive read;
    badLine = 0;
    int code = 0;
    std::string escape;
    const RegFileState state = ReadHiveFile(hive, read, &badLine, &code, &escape);
    error = state == RegFileState::BadEscape ? escape : code ? FileErrorText(code) : std::string();
    return state;
}

const char* RegStatusText(RegStatus s) {
    switch (s) {
    case RegStatus::Ok: return "ok";
    case RegStatus::KeyMissing: return "key missing";
    case RegStatus::ValueMissing: return "value missing";
    case RegStatus::TooLong: return "value too long";
    case RegStatus::WrongType: return "wrong value type";
    case RegStatus::HasSubkeys: return "key has subkeys";
    case RegStatus::IoError: return "hive file error";
    }
    return "unknown";
}

std::string RegHiveFile(RegHive hive) { return HiveDir(hive) + "/" + HiveName(hive); }

RegStatus RegGetString(RegHive hive, const std::string& key, const std::string& name, std::string& out,
                       size_t width) {
    Value v;
    RegStatus st = ReadValue(hive, key, name, v);
    if (st != RegStatus::Ok) return st;
    if (v.isDword) return RegStatus::WrongType;
    if (width != 0 && v.text.size() + 1 > width) return RegStatus::TooLong;
    out = std::move(v.text);
    return RegStatus::Ok;
}

RegStatus RegGetDword(RegHive hive, const std::string& key, const std::string& name, uint32_t& out) {
    Value v;
    RegStatus st = ReadValue(hive, key, name, v);
    if (st != RegStatus::Ok) return st;
    if (!v.isDword) return RegStatus::WrongType;
    out = v.number;
    return RegStatus::Ok;
}

RegStatus RegSetString(RegHive hive, const std::string& key, const std::string& name, const std::string& value) {
    Value v;
    v.name = name;
    v.text = value;
    return SetValue(hive, key, std::move(v));
}

RegStatus RegSetDword(RegHive hive, const std::string& key, const std::string& name, uint32_t value) {
    Value v;
    v.name = name;
    v.isDword = true;
    v.number = value;
    return SetValue(hive, key, std::move(v));
}

RegStatus RegDeleteValue(RegHive hive, const std::string& key, const std::string& name) {
    if (IsRoot(key)) return RegStatus::ValueMissing;
    return ModifyHive(hive, [&](Hive& h) {
        Key* k = FindKey(h, key);
        if (!k) return RegStatus::KeyMissing;
        const std::string lower = Folded(name);
        auto it = std::find_if(k->values.begin(), k->values.end(),
                               [&](const Value& v) { return Folded(v.name) == lower; });
        if (it == k->values.end()) return RegStatus::ValueMissing;
        k->values.erase(it);
        return RegStatus::Ok;
    });
}

RegStatus RegCreateKey(RegHive hive, const std::string& key) {
    if (IsRoot(key)) return RegStatus::Ok;
    return ModifyHive(hive, [&](Hive& h) {
        EnsureKey(h, key);
        return RegStatus::Ok;
    });
}

bool RegKeyExists(RegHive which, const std::string& key) {
    if (IsRoot(key)) return true;
    Hive hive;
    return ReadHive(which, hive) == RegStatus::Ok && FindKey(hive, key) != nullptr;
}

RegStatus RegDeleteKey(RegHive which, const std::string& key) {
    if (IsRoot(key)) return RegStatus::HasSubkeys;
    return ModifyHive(which, [&](Hive& h) {
        const std::string lower = Folded(NormalizePath(key));
        auto it = h.find(lower);
        if (it == h.end()) return RegStatus::KeyMissing;
        for (const auto& [other, k] : h)
            if (IsDirectChild(lower, other)) return RegStatus::HasSubkeys;
        h.erase(it);
        return RegStatus::Ok;
    });
}

std::vector<std::string> RegSubkeys(RegHive which, const std::string& key) {
    std::vector<std::string> out;
    Hive hive;
    if (ReadHive(which, hive) != RegStatus::Ok) return out;
    const std::string lower = Folded(NormalizePath(key));
    for (const auto& [other, k] : hive)
        if (IsDirectChild(lower, other)) out.push_back(k.path.substr(k.path.rfind('\\') + 1));
    return out;
}

std::vector<std::string> RegValueNames(RegHive which, const std::string& key) {
    std::vector<std::string> out;
    Hive hive;
    if (ReadHive(which, hive) != RegStatus::Ok) return out;
    if (Key* k = FindKey(hive, key))
        for (const auto& v : k->values) out.push_back(v.name);
    return out;
}

/*
 * Turns INI text into an ordered list of sections with their raw lines, and back. Load fills the
 * list through Parse; Get, Set, Remove and SectionLines look a section up with Find, the first
 * three pick lines with KeyOf, and Save writes what Text builds. Blank lines and lines starting
 * with ';' are not stored, so a saved file lacks them. Where a section name occurs twice, lookups
 * reach the first one.
 */
#include "common/ini_file.h"

#include <cctype>

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

namespace {
std::string_view TrimView(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

bool CIniFile::Load(const std::string& path, int* error) {
    // Cleared before the read, so a failed Load leaves no sections of an earlier file behind.
    m_sections.clear();
    std::string text;
    int failure = 0;
    if (ReadRegularFile(path, text, failure) != FileRead::Read) {
        if (error) *error = failure;
        return false;
    }
    Parse(text);
    return true;
}

void CIniFile::Parse(std::string_view text) {
    m_sections.clear();
    m_sections.push_back({});   // lines before the first section header
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Lines are stored without their ending and Text adds "\r\n" to each, so a file with bare
        // "\n" endings is saved with "\r\n".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = TrimView(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            m_sections.push_back({std::string(TrimView(t.substr(1, t.size() - 2))), {}});
            continue;
        }
        if (t.empty() || t.front() == ';') continue;
        // The line goes in untrimmed; the trimmed view only serves to recognise headers, comments
        // and blank lines.
        m_sections.back().lines.emplace_back(line);
    }
}

std::string CIniFile::Text() const {
    std::string out;
    for (const Section& s : m_sections) {
        if (s.name.empty() && s.lines.empty()) continue;
        if (!s.name.empty()) out += "[" + s.name + "]\r\n";
        for (const std::string& l : s.lines) out += l + "\r\n";
    }
    return out;
}

bool CIniFile::Save(const std::string& path, unsigned mode) const { return WriteFileAtomically(path, Text(), mode); }

bool CIniFile::SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter for code page 1251 letters: tolower is undefined for a negative char.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool CIniFile::KeyOf(const std::string& line, std::string_view key) {
    // Blanks around the key do not count, so "Port = 80" matches "port"; a line without '='
    // matches no key.
    size_t eq = line.find('=');
    return eq != std::string::npos && SameName(TrimView(std::string_view(line).substr(0, eq)), key);
}

CIniFile::Section* CIniFile::Find(std::string_view name) {
    // Nameless sections are passed over: lines before the first header are kept by Text but cannot
    // be reached by name.
    for (Section& s : m_sections)
        if (!s.name.empty() && SameName(s.name, name)) return &s;
    return nullptr;
}

const CIniFile::Section* CIniFile::Find(std::string_view name) const {
    return const_cast<CIniFile*>(this)->Find(name);
}

std::vector<std::string> CIniFile::SectionLines(std::string_view section) const {
    const Section* s = Find(section);
    return s ? s->lines : std::vector<std::string>{};
}

// The value starts after the first '=', so "a = b=c" gives "b=c".
std::string CIniFile::Get(std::string_view section, std::string_view key, std::string_view def) const {
    if (const Section* s = Find(section))
        for (const std::string& l : s->lines)
            if (KeyOf(l, key)) return std::string(TrimView(std::string_view(l).substr(l.find('=') + 1)));
    return std::string(def);
}

void CIniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
    Section* s = Find(section);
    if (!s) {
        m_sections.push_back({std::string(section), {}});
        s = &m_sections.back();
    }
    for (std::string& l : s->lines)
        if (KeyOf(l, key)) {
            // Everything up to the '=' stays: "Port = 80" set to 81 becomes "Port =81".
            l = l.substr(0, l.find('=') + 1) + std::string(value);   // the key keeps its spelling
            return;
        }
    s->lines.push_back(std::string(key) + "=" + std::string(value));
}

void CIniFile::Remove(std::string_view section, std::string_view key) {
    if (Section* s = Find(section)) std::erase_if(s->lines, [&](const std::string& l) { return KeyOf(l, key); });
}

#pragma once
// A small INI file of sections and "key=value" lines, as the manager's and the devices' settings
// files use them. Text is kept byte for byte (8-bit, code page 1251 by convention); section and
// key names compare without regard to ASCII letter case. Saving replaces the file atomically.
#include <string>
#include <string_view>
#include <vector>

class CIniFile {
public:
    // Reads the file; false (and an empty object) when it cannot be read: `error` then tells why
    // (ENOENT: there is none; a link, a folder or a FIFO in its place is refused, see regular_file.h).
    bool Load(const std::string& path, int* error = nullptr);
    void Parse(std::string_view text);
    // mode: files holding secrets are saved 0600.
    bool Save(const std::string& path, unsigned mode = 0644) const;
    std::string Text() const;

    // The raw lines of a section (blank lines and comments left out), as the profile
    // functions return a whole section; empty when the section is missing.
    std::vector<std::string> SectionLines(std::string_view section) const;
    // The value of the first line "key=value" of the section (trimmed), or def.
    std::string Get(std::string_view section, std::string_view key, std::string_view def = {}) const;
    // Replaces the key's value, or appends the line (and the section) when missing.
    void Set(std::string_view section, std::string_view key, std::string_view value);
    // Deletes every line of the key in the section.
    void Remove(std::string_view section, std::string_view key);

private:
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };
    Section* Find(std::string_view name);
    const Section* Find(std::string_view name) const;
    static bool SameName(std::string_view a, std::string_view b);
    static bool KeyOf(const std::string& line, std::string_view key);

    std::vector<Section> m_sections;
};

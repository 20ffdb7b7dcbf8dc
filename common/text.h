#pragma once
// Text kit: the two 8-bit code pages of the system (1251 for the server, the protocol and most
// devices; 866 for devices and DBF files that need OEM text) and UTF-8, which the database, the
// log files and the manager's user interface use.
#include <string>
#include <string_view>
#include <vector>

enum class CodePage { Cp1251, Cp866 };

// 8-bit text to UTF-8. Every byte maps to one character, so the conversion never fails.
std::string ToUtf8(std::string_view text, CodePage cp = CodePage::Cp1251);
// UTF-8 to 8-bit text; characters the code page lacks (and broken UTF-8) become '?'.
std::string FromUtf8(std::string_view utf8, CodePage cp = CodePage::Cp1251);

inline std::string Cp1251ToUtf8(std::string_view s) { return ToUtf8(s, CodePage::Cp1251); }
inline std::string Utf8ToCp1251(std::string_view s) { return FromUtf8(s, CodePage::Cp1251); }

// UTF-16 (the manager's stored texts) and UTF-8; broken input becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Between the two 8-bit pages (what a device or a DBF file in 866 needs).
std::string Cp1251ToCp866(std::string_view text);
std::string Cp866ToCp1251(std::string_view text);
// The same, in place.
void Cp866ToCp1251InPlace(std::string& text);

// Case mapping of 1251 text, Cyrillic included (Ё/ё too); other bytes pass unchanged.
char Upper1251(char c);
char Lower1251(char c);
std::string Upper1251(std::string_view text);
std::string Lower1251(std::string_view text);
// Case-insensitive comparison of 1251 texts, as the database's default collation compares.
bool EqualsNoCase1251(std::string_view a, std::string_view b);

// The text without blanks (space, tab, line breaks, vertical tab, form feed) at either end.
std::string TrimBlanks(std::string_view text);

// The text between two `quote` characters, a quote or backslash inside escaped with a backslash
// (systemd unit values, libpq connection values).
std::string BackslashQuoted(std::string_view text, char quote);

// A field of a line-and-tab file of the server's: blanks, control bytes and '%' as %XX, so it never
// holds a tab or a line's end; and back (false for a '%' not followed by two hex digits).
std::string PercentEscaped(std::string_view text);
bool PercentUnescaped(std::string_view text, std::string& out);
// The fields of a line between `separator`s (one field for a line without one).
std::vector<std::string_view> SplitFields(std::string_view line, char separator);

// Byte-wise cut to at most n bytes (the designed fixed-width rules count 8-bit bytes).
inline std::string_view CutTo(std::string_view text, size_t n) { return text.substr(0, std::min(text.size(), n)); }
// The length of a UTF-8 text's 8-bit form, for widths checked on UTF-8 input.
size_t Cp1251Length(std::string_view utf8);
// "N символ", "N символа" or "N символов" as Russian counts them after "длиннее" (8-bit): "длиннее
// 20 символов", "длиннее 21 символа".
std::string CharsAfterLonger(size_t n);

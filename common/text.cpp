/*
 * Converts text between the 8-bit pages 1251 and 866, UTF-8 and UTF-16, and holds the 1251 case
 * rules and the small escaping, quoting, splitting and trimming helpers. Each 8-bit page becomes a
 * Page on first use, and conversions then read its tables without a lock. UTF-8 goes in through
 * NextUtf8 and out through AppendUtf8, or through the ready-made bytes in a Page. Page to page
 * goes through a 256-byte map derived from two Pages, so such a conversion keeps the text's length
 * and can be done in place.
 */
#include "common/text.h"

#include <algorithm>
#include <array>

#include "common/format.h"

namespace {
#include "common/codepage_tables.inc"

// The tables of one code page, filled by MakePage and only read afterwards. toUnicode and utf8 are
// indexed by the byte itself; fromUnicode covers just bytes 0x80 to 0xFF, since ToByte answers
// ASCII without it.
struct Page {
    std::array<char16_t, 256> toUnicode{};
    // Reverse map over the BMP is too big; the upper halves use only a few Unicode blocks,
    // so a small sorted table searched by binary search serves.
    std::array<std::pair<char16_t, unsigned char>, 128> fromUnicode{};
    // Each byte's UTF-8 form (length, then up to 3 bytes): the bulk loads convert every text.
    std::array<std::array<char, 4>, 256> utf8{};
};

void AppendUtf8(std::string& out, char32_t c);

// Takes the characters of bytes 0x80 to 0xFF, where a zero entry means unassigned; the lower half
// is plain ASCII in either page.
Page MakePage(const char16_t (&upper)[128]) {
    Page p;
    for (int i = 0; i < 128; ++i) p.toUnicode[i] = char16_t(i);
    for (int i = 0; i < 128; ++i) {
        // An unassigned byte keeps a C1 control of the same value, so every byte round-trips.
        char16_t u = upper[i] ? upper[i] : char16_t(0x80 + i);
        p.toUnicode[0x80 + i] = u;
        p.fromUnicode[i] = {u, static_cast<unsigned char>(0x80 + i)};
    }
    // ToByte searches this array with lower_bound, which needs it ordered by character; it was
    // filled in byte order.
    std::sort(p.fromUnicode.begin(), p.fromUnicode.end());
    for (int i = 0; i < 256; ++i) {
        std::string bytes;
        AppendUtf8(bytes, p.toUnicode[i]);
        // Slot 0 holds the length and slots 1 to 3 the bytes. A char16_t is below 0x10000, so
        // AppendUtf8 gives at most three bytes and the four slots suffice.
        p.utf8[i][0] = char(bytes.size());
        std::copy(bytes.begin(), bytes.end(), p.utf8[i].begin() + 1);
    }
    return p;
}

// The first call builds both pages, whichever is asked for, and C++ makes that initialisation
// happen once even with several threads. The reference stays valid for later calls.
const Page& GetPage(CodePage cp) {
    static const Page p1251 = MakePage(kCp1251);
    static const Page p866 = MakePage(kCp866);
    return cp == CodePage::Cp866 ? p866 : p1251;
}

// Appends the shortest UTF-8 form of the character. For example U+042F lies below 0x800, so it
// becomes 0xC0 | 0x10 and 0x80 | 0x2F, the bytes D0 AF.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at s[i]; returns U+FFFD (and moves one byte) on broken input.
char32_t NextUtf8(std::string_view s, size_t& i) {
    unsigned char b = s[i];
    if (b < 0x80) { ++i; return b; }
    // The number of continuation bytes, from the lead byte's top bits: 110 gives 1, 1110 gives 2,
    // 11110 gives 3. Zero marks a byte that cannot start a character, such as a stray continuation
    // byte.
    int n = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 0;
    // i + n is the index of the character's last byte, so a sequence cut off by the end of the
    // text is broken too. Moving one byte lets decoding resume at the next byte, and callers'
    // loops always advance.
    if (n == 0 || i + n >= s.size()) { ++i; return 0xFFFD; }
    // The mask keeps the lead byte's payload: 5 bits for n = 1, 4 for n = 2, 3 for n = 3. D0 AF
    // gives 0x10, then (0x10 << 6) | 0x2F = 0x42F.
    char32_t c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        unsigned char cb = s[i + k];
        if ((cb & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        c = (c << 6) | (cb & 0x3F);
    }
    i += n + 1;
    return c;
}

// Finds the page's byte for a character, or '?' when the page has none. A character above 0xFFFF
// is searched as 0xFFFF only to keep the key within 16 bits; the test after the search turns it
// away.
unsigned char ToByte(const Page& p, char32_t c) {
    if (c < 0x80) return static_cast<unsigned char>(c);
    auto it = std::lower_bound(p.fromUnicode.begin(), p.fromUnicode.end(),
                               std::pair<char16_t, unsigned char>{char16_t(c <= 0xFFFF ? c : 0xFFFF), 0});
    if (c <= 0xFFFF && it != p.fromUnicode.end() && it->first == c) return it->second;
    return '?';
}
}  // namespace

std::string ToUtf8(std::string_view text, CodePage cp) {
    const Page& p = GetPage(cp);
    // Sized for the longest form, three bytes per input byte, so the loop can copy three bytes
    // each time without looking at the length. n moves only by the real length, the next character
    // overwrites the surplus, and the final resize drops what is left.
    std::string out(text.size() * 3, '\0');
    size_t n = 0;
    for (unsigned char b : text) {
        const std::array<char, 4>& u = p.utf8[b];
        out[n] = u[1], out[n + 1] = u[2], out[n + 2] = u[3];
        n += size_t(u[0]);
    }
    out.resize(n);
    return out;
}

std::string FromUtf8(std::string_view utf8, CodePage cp) {
    const Page& p = GetPage(cp);
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out += char(ToByte(p, NextUtf8(utf8, i)));
    return out;
}

namespace {
// Byte to byte between two pages, through Unicode, built once.
using ByteMap = std::array<char, 256>;
// A character the target page lacks maps to '?', so a text converted there and back may differ
// from the original.
ByteMap MakeByteMap(CodePage fromPage, CodePage toPage) {
    const Page& from = GetPage(fromPage);
    const Page& to = GetPage(toPage);
    ByteMap map{};
    for (int i = 0; i < 256; ++i) map[size_t(i)] = char(ToByte(to, from.toUnicode[size_t(i)]));
    return map;
}
// The cast to unsigned char matters: where char is signed, a Cyrillic byte would otherwise be a
// negative index.
std::string Mapped(std::string_view text, const ByteMap& map) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) out[i] = map[(unsigned char)text[i]];
    return out;
}
// One map shared by the copying and the in-place conversion from 866.
const ByteMap& Cp866To1251Map() {
    static const ByteMap map = MakeByteMap(CodePage::Cp866, CodePage::Cp1251);
    return map;
}
}  // namespace

std::string Cp1251ToCp866(std::string_view text) {
    static const ByteMap map = MakeByteMap(CodePage::Cp1251, CodePage::Cp866);
    return Mapped(text, map);
}

std::string Cp866ToCp1251(std::string_view text) { return Mapped(text, Cp866To1251Map()); }

void Cp866ToCp1251InPlace(std::string& text) {
    const ByteMap& map = Cp866To1251Map();
    for (char& c : text) c = map[(unsigned char)c];
}

// Lower-case Cyrillic fills 0xE0 to 0xFF, exactly 32 above its capitals, as in ASCII. Ё and ё
// stand outside that run and need their own case.
char Upper1251(char c) {
    unsigned char b = c;
    if (b >= 'a' && b <= 'z') return char(b - 32);
    if (b >= 0xE0) return char(b - 32);  // а..я -> А..Я
    if (b == 0xB8) return char(0xA8);    // ё -> Ё
    return c;
}

char Lower1251(char c) {
    unsigned char b = c;
    if (b >= 'A' && b <= 'Z') return char(b + 32);
    if (b >= 0xC0 && b <= 0xDF) return char(b + 32);
    if (b == 0xA8) return char(0xB8);
    return c;
}

std::string Upper1251(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Upper1251(c);
    return out;
}

std::string Lower1251(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower1251(c);
    return out;
}

// Bytes are compared after Upper1251, which maps one byte to one byte, so texts of different
// length can never be equal.
bool EqualsNoCase1251(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper1251(a[i]) != Upper1251(b[i])) return false;
    return true;
}

// Counts decoded characters, the number of bytes FromUtf8 would produce: a broken byte counts as
// one, just as it becomes one there.
size_t Cp1251Length(std::string_view utf8) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size(); ++n) NextUtf8(utf8, i);
    return n;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        bool highSurrogate = c >= 0xD800 && c < 0xDC00;
        // A pair carries 10 bits in each half above 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. The ++i consumes the low half.
        if (highSurrogate && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = NextUtf8(text, i);
        if (c >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
            // and lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

std::string PercentEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // Escaping '%' itself keeps the way back unambiguous: "a b%" becomes "a%20b%25". The
        // comparison is on the unsigned byte, so Cyrillic bytes pass as they are.
        if (b <= 0x20 || b == 0x7F || c == '%') out += Format("%%%02X", b);
        else out += c;
    }
    return out;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

// Accepts hex digits of either case. After false, `out` holds what was decoded before the bad
// escape, so the caller must not use it.
bool PercentUnescaped(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused here, while "%41" passes.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += char(high * 16 + low);
        i += 2;
    }
    return true;
}

// Empty fields are kept: "a,,b" gives three fields, a separator at the end adds an empty last one,
// and an empty line gives one empty field. The fields are views into `line`, whose storage must
// outlive them.
std::vector<std::string_view> SplitFields(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (size_t at = 0;;) {
        const size_t end = line.find(separator, at);
        fields.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return fields;
        at = end + 1;
    }
}

// The backslash is escaped as well as the quote; otherwise a text ending in a backslash would
// escape the closing quote.
std::string BackslashQuoted(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote || c == '\\') out += '\\';
        out += c;
    }
    return out + quote;
}

// Counts ending in 11 take the second form although they end in 1: 21 and 101 get the first, 11
// and 111 the second.
std::string CharsAfterLonger(size_t n) {
    // The genitive after "длиннее": one form for 1, 21, 31 ..., another for every other count.
    return std::to_string(n) + (n % 10 == 1 && n % 100 != 11 ? " символа" : " символов");
}

std::string TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // A non-blank character exists at this point, so find_last_not_of cannot fail and the length
    // is at least 1.
    return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

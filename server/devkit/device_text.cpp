/*
 * Prepares text for devices and XML: converts between code pages 1251 and 866, fits text to fixed
 * widths, and escapes or decodes XML characters. XmlPlainText undoes what XmlText writes and also
 * takes numeric references, which CharacterReference turns into 1251 by way of UTF-8. A reference
 * it does not recognise is copied as it stands.
 */
#include "server/devkit/device_text.h"

#include "common/text.h"

namespace devkit {

std::string ToOem(std::string_view text) { return Cp1251ToCp866(text); }
std::string FromOem(std::string_view text) { return Cp866ToCp1251(text); }

std::string FitText(std::string_view text, size_t width, char pad) {
    std::string s(CutTo(text, width));
    s.resize(width, pad);
    return s;
}

std::string OneOrTwoLines(std::string_view text, size_t lineWidth) {
    // With a line of 20, a text of 20 characters fills one line, 21 are padded to 40, and anything
    // longer is cut to 40.
    return FitText(text, text.size() <= lineWidth ? lineWidth : 2 * lineWidth);
}

std::string FieldText(std::string_view field) {
    size_t zero = field.find('\0');
    // Without a zero byte, find gives npos and substr then takes the whole field.
    return std::string(field.substr(0, zero));
}

std::string XmlText(std::string_view text, bool quotes) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += quotes ? "&quot;" : "\""; break;
        case '\'': out += quotes ? "&apos;" : "'"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

namespace {

// The character of a reference "#65" or "#x41" (the text between '&' and ';'), as 1251 text.
bool CharacterReference(std::string_view ref, std::string& out) {
    if (ref.size() < 2 || ref[0] != '#') return false;
    const bool hex = ref[1] == 'x' || ref[1] == 'X';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    // Six digits are enough for 10FFFF and for 1114111 cut short, and they keep code from
    // overflowing; leading zeros count towards the six.
    if (digits.empty() || digits.size() > 6) return false;
    char32_t code = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return false;
        code = code * (hex ? 16 : 10) + char32_t(d);
    }
    // Zero, values above the Unicode range and surrogate halves are no characters, so the
    // reference is refused and out stays as it was.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    std::string utf8;
    if (code < 0x80) {
        utf8 = char(code);
    } else if (code < 0x800) {
        // Reference "#1046" is 0x416 and becomes the bytes D0 96.
        utf8 = {char(0xC0 | (code >> 6)), char(0x80 | (code & 0x3F))};
    } else if (code < 0x10000) {
        utf8 = {char(0xE0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3F)), char(0x80 | (code & 0x3F))};
    } else {
        utf8 = {char(0xF0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3F)), char(0x80 | ((code >> 6) & 0x3F)),
                char(0x80 | (code & 0x3F))};
    }
    out += Utf8ToCp1251(utf8);
    return true;
}

}  // namespace

std::string XmlPlainText(std::string_view text) {
    static constexpr struct {
        std::string_view name;
        char c;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t semicolon = text[i] == '&' ? text.find(';', i + 1) : std::string_view::npos;
        // At most nine characters may stand between the ampersand and the semicolon, so a lone
        // ampersand in running text is not paired with a distant semicolon.
        if (semicolon != std::string_view::npos && semicolon - i <= 10) {
            const std::string_view ref = text.substr(i + 1, semicolon - i - 1);
            bool known = CharacterReference(ref, out);
            for (const auto& e : kNamed)
                if (!known && ref == e.name) {
                    out += e.c;
                    known = true;
                }
            if (known) {
                // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
                i = semicolon + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace devkit

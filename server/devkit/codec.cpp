/*
 * Builds and reads the raw bytes of device frames. Nothing here keeps state: the Put functions
 * append to the caller's string, so a frame grows field by field in wire order, while the readers
 * take a view and a position. The scaled pair goes through the big-endian pair, and SumFrame
 * closes a frame with Sum8.
 */
#include "server/devkit/codec.h"

#include <cmath>

namespace devkit {

uint8_t Sum8(std::string_view bytes, uint8_t init) {
    unsigned sum = init;
    for (char c : bytes) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

uint8_t Xor8(std::string_view bytes, uint8_t init) {
    uint8_t x = init;
    for (char c : bytes) x ^= static_cast<uint8_t>(c);
    return x;
}

uint64_t ReadBigEndian(std::string_view bytes, size_t pos, size_t width) {
    uint64_t v = 0;
    // Bytes past the end are not counted as zeros: with width 4 and only 01 02 left the result is
    // 0x0102, not 0x01020000.
    for (size_t i = 0; i < width && pos + i < bytes.size(); ++i) v = (v << 8) | Byte(bytes, pos + i);
    return v;
}

uint64_t ReadLittleEndian(std::string_view bytes, size_t pos, size_t width) {
    uint64_t v = 0;
    // Goes from the most significant byte down, so 34 12 gives 0x1234; missing high bytes simply
    // add nothing.
    for (size_t i = width; i-- > 0;)
        if (pos + i < bytes.size()) v = (v << 8) | Byte(bytes, pos + i);
    return v;
}

void PutBigEndian(std::string& out, uint64_t value, size_t width) {
    // Width must stay within 8, since a shift by 64 bits or more is undefined.
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutLittleEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

namespace {
char Digit(unsigned nibble) { return nibble <= 9 ? static_cast<char>('0' + nibble) : '?'; }
}  // namespace

std::string BcdDigits(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        s.push_back(Digit(b >> 4));
        s.push_back(Digit(b & 0x0F));
    }
    return s;
}

std::string BcdDigitsReversed(std::string_view bytes) {
    if (bytes.empty()) return "0";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (size_t i = bytes.size(); i-- > 0;) {
        // Bytes 21 43 give "3412": the last byte comes first, and its low nibble before its high
        // one.
        auto b = static_cast<uint8_t>(bytes[i]);
        s.push_back(Digit(b & 0x0F));
        s.push_back(Digit(b >> 4));
    }
    return s;
}

double ScaledNumber(std::string_view bytes, size_t pos, size_t width) {
    // The test is >= because the decimals byte at pos + width must be there too. With width 2, 04
    // D2 02 reads as 1234 / 100 = 12.34.
    if (pos + width >= bytes.size()) return 0;
    return static_cast<double>(ReadBigEndian(bytes, pos, width)) / std::pow(10.0, Byte(bytes, pos + width));
}

void PutScaled(std::string& out, double value, uint8_t decimals, size_t width) {
    PutBigEndian(out, static_cast<uint64_t>(std::llround(value * std::pow(10.0, decimals))), width);
    out.push_back(static_cast<char>(decimals));
}

std::string SumFrame(std::string_view header, std::string_view data) {
    // The 2 counts the length byte itself and the closing sum. The length is a single byte, so
    // header and data together may take at most 253 bytes.
    std::string f(1, static_cast<char>(header.size() + data.size() + 2));
    f += header;
    f += data;
    f.push_back(static_cast<char>(Sum8(f)));
    return f;
}

std::string NumberToPackedBcd(uint64_t value, size_t width) {
    std::string out(width, '\0');
    // Fills from the last byte back: 12345 at width 2 gives 45, then 23, and the leading 1 is
    // dropped.
    for (size_t i = width; i-- > 0;) {
        unsigned low = value % 10;
        value /= 10;
        unsigned high = value % 10;
        value /= 10;
        out[i] = static_cast<char>((high << 4) | low);
    }
    return out;
}

std::string FixedDigits(uint64_t value, size_t width) {
    std::string s(width, '0');
    for (size_t i = width; i-- > 0 && value;) {
        s[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return s;
}

bool ParseDigits(std::string_view text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, as an unsigned product would wrap unnoticed; the caller's
        // value stays untouched on every refusal.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (!digits) return false;
    value = v;
    return true;
}

}  // namespace devkit

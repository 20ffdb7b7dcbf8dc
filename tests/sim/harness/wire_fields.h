#pragma once
// Field readers and writers of the simulators' own encoders: little-endian numbers and
// zero-ended texts in fixed fields.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

inline uint32_t Le(const std::string& s, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

inline void AppendLe(std::string& s, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The text of a fixed field, up to its first zero byte.
inline std::string FieldText(const std::string& s, size_t at, size_t width) {
    std::string field = s.substr(at, width);
    return field.substr(0, field.find('\0'));
}

// A text in a fixed field, cut or zero-padded.
inline std::string Padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, '\0');
    return s;
}

}  // namespace sim

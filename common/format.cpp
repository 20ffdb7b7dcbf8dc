/*
 * Formats into a 512-byte stack buffer and runs a second pass only for longer text; a formatting
 * error gives an empty string.
 */
#include "common/format.h"

#include <cstdio>

std::string VFormat(const char* fmt, va_list ap) {
    va_list copy;
    // The first pass uses up its va_list, so it gets a copy and ap stays fresh for the second.
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(size_t(n));
    return out;
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = VFormat(fmt, ap);
    va_end(ap);
    return s;
}

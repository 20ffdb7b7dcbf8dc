#include "common/format.h"

#include <cstdio>

#include "common/logger.h"

const char* const kCrtErrorText =
    "[Ravlen] Ошибка CRT Runtime. Неверные параметры функции или переполнение буфера.";

std::string VFormat(const char* fmt, va_list ap) {
    va_list copy;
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

bool VFormatBounded(std::string& out, size_t cap, const char* fmt, va_list ap) {
    std::string s = VFormat(fmt, ap);
    if (cap == 0 || s.size() >= cap) {
        out.clear();
        WriteLog(kCrtErrorText);
        return false;
    }
    out = std::move(s);
    return true;
}

bool FormatBounded(std::string& out, size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = VFormatBounded(out, cap, fmt, ap);
    va_end(ap);
    return ok;
}

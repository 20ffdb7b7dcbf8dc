#pragma once
// printf-style formatting into std::string (the bounded form, which logs, is in logger.h).
#include <cstdarg>
#include <string>

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap);

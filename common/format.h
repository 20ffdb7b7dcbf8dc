#pragma once
// printf-style formatting into std::string. The bounded form keeps the designed fixed-buffer
// rule: a text that does not fit its buffer is not cut but fails (empty result), and the failure
// is logged, as the system's runtime did for its bounded calls.
#include <cstdarg>
#include <string>

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap);

// Formats into at most cap bytes including the terminating zero of the designed buffer.
// Returns false, leaves out empty and logs the runtime error line when it does not fit.
bool FormatBounded(std::string& out, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool VFormatBounded(std::string& out, size_t cap, const char* fmt, va_list ap);

// The log line of a bounded call that did not fit.
extern const char* const kCrtErrorText;

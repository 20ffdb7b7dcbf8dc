/*
 * Turns an errno value into text, giving an empty string for unknown or non-positive codes.
 */
#include "platform/system_error.h"

#include <cstring>

std::string SystemErrorText(int error) {
    if (error <= 0) return {};
    char buf[256];
    const char* text = strerror_r(error, buf, sizeof buf);
    if (!text || std::strncmp(text, "Unknown error", 13) == 0) return {};
    return text;
}

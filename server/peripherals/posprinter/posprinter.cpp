/*
 * Builds finished receipt lines as byte strings; each carries its own alignment prefix, so no line
 * inherits the alignment of the one before.
 */
#include "server/peripherals/posprinter/posprinter.h"

#include "server/devkit/device_text.h"

namespace posprinter {

namespace {

constexpr std::string_view kLeft = "\x1B\x61\x30";
constexpr std::string_view kCentre = "\x1B\x61\x31";

}  // namespace

std::string Text(std::string_view text, size_t width) {
    std::string out(text.substr(0, width));
    // Without the cast, Cyrillic bytes would be negative where char is signed and would turn into
    // spaces.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return devkit::ToOem(out);
}

std::string Left(std::string_view text, size_t width) { return std::string(kLeft) + Text(text, width) + "\n"; }

std::string Centred(std::string_view text, size_t width) { return std::string(kCentre) + Text(text, width) + "\n"; }

std::string WithAmount(std::string_view text, const std::string& amount, size_t width) {
    std::string body = Text(text, width);
    // At width 30, "ИТОГО:" (6) and "125.00" (6) get 18 spaces between them.
    if (body.size() + amount.size() < width) body += std::string(width - body.size() - amount.size(), ' ');
    return std::string(kLeft) + body + Text(amount, width) + "\n";
}

}  // namespace posprinter

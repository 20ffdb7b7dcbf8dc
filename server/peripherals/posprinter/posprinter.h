#pragma once
// The receipt printer's lines: an alignment prefix, OEM text of at most the paper's width, LF.
// Text from the database never carries a control byte to the printer: it would be a command.
#include <string>
#include <string_view>

namespace posprinter {

inline constexpr std::string_view kReset = "\x1B\x40";
inline constexpr std::string_view kCut = std::string_view("\n\n\x1B\x6D\x00", 5);
inline constexpr std::string_view kSignal = std::string_view("\x1B\x70\x30\xFF\xFF", 5);

// Text cut to width, control bytes as spaces, in the OEM code page.
std::string Text(std::string_view text, size_t width);
// A left-aligned line; a centred one.
std::string Left(std::string_view text, size_t width);
std::string Centred(std::string_view text, size_t width);
// Text on the left and an amount at the right end of the line.
std::string WithAmount(std::string_view text, const std::string& amount, size_t width);

}  // namespace posprinter

#pragma once
// Text for device fields: server text is 8-bit code page 1251; some devices want 866 (OEM).
// Fields are fixed byte widths, cut or padded as the device expects.
#include <cstddef>
#include <string>
#include <string_view>

namespace devkit {

// 1251 text in the device's OEM page (866) and back.
std::string ToOem(std::string_view text);
std::string FromOem(std::string_view text);
// Exactly `width` bytes: cut, or padded on the right with `pad`.
std::string FitText(std::string_view text, size_t width, char pad = ' ');
// A name on one line of `lineWidth` bytes when it fits, else on two (cut to 2 × lineWidth),
// padded with blanks to the line it ends on.
std::string OneOrTwoLines(std::string_view text, size_t lineWidth);
// The text of a fixed field: up to the first zero byte, trailing blanks kept.
std::string FieldText(std::string_view field);
// Text inside an XML element: <, > and & as entities; with `quotes`, " and ' too.
std::string XmlText(std::string_view text, bool quotes = false);
// The text an XML element holds: the five named entities and character references decoded (a
// character outside code page 1251 becomes '?'); anything else that starts with '&' stays.
std::string XmlPlainText(std::string_view text);

}  // namespace devkit

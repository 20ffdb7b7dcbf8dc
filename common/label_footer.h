#pragma once
// How wide a label printer prints the two bottom lines of its label (its settings' texts,
// "footer1" and "footer2"): the server prints them so, and the manager refuses a text that would
// be cut to them where the text is set.
#include <cstddef>
#include <string_view>

// No layout or template prints more of a bottom line.
inline constexpr size_t kLabelFooterWidth = 30;
// Zebra and Argox layout 25 prints the first bottom line in this many characters, and not the
// second one.
inline constexpr int kLabelLayout25 = 25;
inline constexpr size_t kLabelFooter25Width = 22;

// A template field's width as written after its name: empty is 0; anything but a signed decimal
// number is refused (false).
bool LabelFieldWidth(std::string_view text, long& width);

// The narrowest width a template of `open`name,width`close` fields gives the field `name` (lower
// case; the template's names are matched case aside): 0 when no such field has one.
size_t LabelTemplateFieldWidth(std::string_view tpl, char open, char close, std::string_view name);

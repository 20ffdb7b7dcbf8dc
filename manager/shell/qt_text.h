#pragma once
// Between the data layer's 8-bit text (code page 1251) and the QStrings of the user interface.
#include <QString>

#include <string>

QString FromCp1251(const std::string& text);
// Characters the code page lacks become '?'.
std::string ToCp1251(const QString& text);
// The first character of the text that code page 1251 lacks (one that ToCp1251 would make '?'),
// whole even outside the 16-bit plane; empty when the page holds every one.
QString FirstCharOutsideCp1251(const QString& text);
// A character as a message names it: «x» when its glyph reads alone, else its code point
// (U+0301 for a combining accent, and so for format and control characters and blanks).
QString CharName(const QString& ch);
// The text a reader sees for a value: each character whose glyph does not read alone named by
// its code point.
QString ReadableText(const QString& text);

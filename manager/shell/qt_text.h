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

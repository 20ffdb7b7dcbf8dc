#pragma once
// Between the data layer's 8-bit text (code page 1251) and the QStrings of the user interface.
#include <QString>

#include <string>

QString FromCp1251(const std::string& text);
// Characters the code page lacks become '?'.
std::string ToCp1251(const QString& text);

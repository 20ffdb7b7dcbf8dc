#include "manager/shell/qt_text.h"

#include "common/text.h"

QString FromCp1251(const std::string& text) { return QString::fromStdString(Cp1251ToUtf8(text)); }

std::string ToCp1251(const QString& text) { return Utf8ToCp1251(text.toStdString()); }

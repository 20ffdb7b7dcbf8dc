#include "manager/shell/qt_text.h"

#include <QList>

#include "common/text.h"

QString FromCp1251(const std::string& text) { return QString::fromStdString(Cp1251ToUtf8(text)); }

std::string ToCp1251(const QString& text) { return Utf8ToCp1251(text.toStdString()); }

QString FirstCharOutsideCp1251(const QString& text) {
    for (const char32_t code : text.toUcs4()) {
        const QString one = QString::fromUcs4(&code, 1);
        if (one != QLatin1String("?") && ToCp1251(one) == "?") return one;
    }
    return {};
}

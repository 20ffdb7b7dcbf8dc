/*
 * Converts between code page 1251 bytes and QString, by way of UTF-8 in both directions, and names
 * characters for messages. The search for a character the page lacks relies on the conversion to
 * 1251. Both naming functions share one test of what reads alone and one code point format.
 */
#include "manager/shell/qt_text.h"

#include <QList>

#include "common/text.h"

QString FromCp1251(const std::string& text) { return QString::fromStdString(Cp1251ToUtf8(text)); }

std::string ToCp1251(const QString& text) { return Utf8ToCp1251(text.toStdString()); }

QString FirstCharOutsideCp1251(const QString& text) {
    for (const char32_t code : text.toUcs4()) {
        const QString one = QString::fromUcs4(&code, 1);
        // A lacking character converts to "?", so a real "?" is let through first, or it would be
        // reported itself.
        if (one != QLatin1String("?") && ToCp1251(one) == "?") return one;
    }
    return {};
}

namespace {

bool ReadsAlone(char32_t code)
{
    switch (QChar::category(code)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned: return false;
    default: return true;
    }
}

// Padded to four digits, longer codes kept whole: 0xA0 gives U+00A0, 0x1F600 gives U+1F600.
QString CodePoint(char32_t code) { return QStringLiteral("U+%1").arg(uint(code), 4, 16, QLatin1Char('0')).toUpper(); }

}  // namespace

QString CharName(const QString& ch)
{
    const QList<uint> codes = ch.toUcs4();
    // A lone space gives U+0020; several code points are quoted together, even with a combining
    // mark among them.
    if (codes.size() == 1 && !ReadsAlone(codes.first()))
        return CodePoint(codes.first());
    return QStringLiteral("«%1»").arg(ch);
}

QString ReadableText(const QString& text)
{
    QString out;
    for (const char32_t code : text.toUcs4()) {
        // The plain space is excepted, or every gap between words would turn into [U+0020]; a tab
        // still becomes [U+0009].
        if (code == U' ' || ReadsAlone(code))
            out += QString::fromUcs4(&code, 1);
        else
            out += QStringLiteral("[%1]").arg(CodePoint(code));
    }
    return out;
}

#include "manager/shell/number_field.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/money.h"
#include "manager/data/column_limits.h"
#include "manager/shell/dlg_edit.h"
#include "manager/shell/field_label.h"
#include "manager/shell/grid.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shown_value.h"

namespace {

// What a number field keeps on its widget: its bounds, and what it was filled with.
const char* const kLowest = "numberLowest";
const char* const kHighest = "numberHighest";
const char* const kDecimals = "numberDecimals";
const char* const kShownValue = "numberShownValue";

// A typed number rounded to `decimals` places with halves away from zero, worked out on its
// decimal digits, not on a double: a double keeps 15 of them, and the half of a 15-digit amount
// (9999999999999.995) is the 16th. False when the text is no number.
bool RoundTypedNumber(QString text, int decimals, double& value) {
    bool ok = false;
    const double read = text.toDouble(&ok);
    if (!ok || !std::isfinite(read)) return false;
    static const QRegularExpression plain(QStringLiteral("^[+-]?(\\d*)(?:\\.(\\d*))?$"));
    QRegularExpressionMatch digits = plain.match(text);
    if (!digits.hasMatch()) {   // an exponent (1e3): the digits of the number it reads as
        text = QString::number(read, 'f', 20);
        digits = plain.match(text);
    }
    QString whole = digits.captured(1);
    while (whole.startsWith(QLatin1Char('0'))) whole.remove(0, 1);
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (whole.size() > 30) {   // beyond every column; the bounds refuse it
        value = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    // The digit after the last one kept decides the rounding; those after it do not.
    const QString fraction = digits.captured(2).left(decimals + 1);
    __int128 units = 0;
    for (const QChar c : whole + fraction) units = units * 10 + c.digitValue();
    value = FormatUnits(negative ? -units : units, static_cast<int>(fraction.size()), decimals, QChar(), false, false)
                .toDouble();
    return true;
}

struct FieldBounds {
    double lowest = 0;
    double highest = 0;
    int decimals = 0;
};

FieldBounds BoundsOf(const char* table, const char* column, double lowest, double highest) {
    constexpr double kOpen = std::numeric_limits<double>::max();
    const ColumnLimits stored = NumberColumnLimits(table, column);
    const ColumnLimits sent = SendableNumberLimits(table, column);
    return {lowest == -kOpen ? sent.lowest : std::max(lowest, stored.lowest),
            highest == kOpen ? sent.highest : std::min(highest, stored.highest), stored.scale};
}

QString RangeMessage(const FieldBounds& b) {
    return CDlgEdit::NumberRangeMessage(b.decimals == 0, b.lowest, b.highest);
}

FieldBounds BoundsOf(const QLineEdit* edit) {
    const QVariant decimals = edit->property(kDecimals);
    if (!decimals.isValid()) throw std::logic_error("ReadNumber of a field that is no number field");
    return {edit->property(kLowest).toDouble(), edit->property(kHighest).toDouble(), decimals.toInt()};
}

void MakeNumberField(QLineEdit* edit, const FieldBounds& b) {
    const QString sign = b.lowest < 0 ? QStringLiteral("-?") : QString();
    const QString pattern = sign + (b.decimals == 0 ? QStringLiteral("[0-9]*") : QStringLiteral("[0-9]*([.,][0-9]*)?"));
    SetOwnValidator(edit, new QRegularExpressionValidator(QRegularExpression(pattern), edit));
    TellRejectedInput(edit, RangeMessage(b));
    MarkNumberField(edit);
    edit->setProperty(kLowest, b.lowest);
    edit->setProperty(kHighest, b.highest);
    edit->setProperty(kDecimals, b.decimals);
}

}  // namespace

void NumberOnly(QLineEdit* edit, double lowest, double highest, int decimals) {
    MakeNumberField(edit, {lowest, highest, std::max(decimals, 0)});
}

void NumberOnly(QLineEdit* edit, const char* table, const char* column, double lowest, double highest) {
    MakeNumberField(edit, BoundsOf(table, column, lowest, highest));
}

QString NumberFieldMessage(const char* table, const char* column, double lowest, double highest) {
    return RangeMessage(BoundsOf(table, column, lowest, highest));
}

bool ReadNumber(QWidget* dialog, QLineEdit* edit, double& value) {
    const FieldBounds b = BoundsOf(edit);
    double read = 0;
    bool ok = false;
    const bool leftAsShown = edit->property(kShownValue).isValid() && LeftAsShown(edit);
    if (leftAsShown) {
        // Left as shown: the value as stored, every decimal kept.
        read = edit->property(kShownValue).toDouble();
        ok = true;
    } else {
        QString text = edit->text().trimmed();
        text.replace(QLatin1Char(','), QLatin1Char('.'));
        static const QRegularExpression decimal(QStringLiteral("^[+-]?(?=\\.?[0-9])[0-9]*(\\.[0-9]*)?$"));
        ok = decimal.match(text).hasMatch();
        const double typed = ok ? text.toDouble(&ok) : 0;
        // Whole numbers only for an integer field; then the value as the field keeps it.
        ok = ok && (b.decimals > 0 || typed == std::trunc(typed)) && RoundTypedNumber(text, b.decimals, read);
    }
    // A stored value left as shown is not held to today's bounds: a value stored before a bound
    // narrowed is no reason to refuse the rest of the edit.
    if (ok && (leftAsShown || (read >= b.lowest && read <= b.highest))) {
        value = read;
        return true;
    }
    QMessageBox::warning(dialog, QStringLiteral("Ошибка"), FieldRefusal(edit, RangeMessage(b)));
    edit->setFocus();
    edit->selectAll();
    return false;
}

void ShowNumber(QLineEdit* edit, double value) {
    const QString text = NumberText(value);
    // A stored value the field would not take as typed (a sign, a bound narrowed since) is shown
    // without leaving the field unjudged for what is typed next.
    SetShownText(edit, text);
    edit->setCursorPosition(0);
    MarkShown(edit);
    edit->setProperty(kShownValue, value);
}

QString NumberText(double value) {
    return QString::fromStdString(MoneyText(value, DecimalPlaces(value)));
}

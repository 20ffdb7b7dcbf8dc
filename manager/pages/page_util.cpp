#include "manager/pages/page_util.h"

#include <QDateEdit>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimeEdit>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/text.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/column_limits.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_edit.h"
#include "manager/shell/grid.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

ISqlDbLib& AppDatabase() {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    ISqlDbLib* db = app ? app->Database() : nullptr;
    if (!db) throw CDBException("No database connection");
    return *db;
}

CRavlConfig& AppConfig() { return CRavlManagerApp::Instance()->Config(); }

bool AppHasRight(int key) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app && app->HasRight(key);
}

QString RowText(const FieldValue& value) {
    return value.null ? QString() : QString::fromStdString(Cp1251ToUtf8(value.s)).trimmed();
}

void SetRowText(FieldValue& value, const QString& text, int width) {
    value.null = false;
    value.s = ToCp1251(text.trimmed().left(width - 1));
}

void SetRowNumber(FieldValue& value, double number) {
    value.null = false;
    value.d = number;
    value.i = static_cast<long long>(number);
}

void SetRowInteger(FieldValue& value, long long number) {
    value.null = false;
    value.i = number;
    value.d = static_cast<double>(number);
}

void SetRowDate(FieldValue& value, const QDateTime& when) {
    value.ts = {};
    value.null = !when.isValid();
    if (!when.isValid()) return;
    const QDate d = when.date();
    const QTime t = when.time();
    value.ts.year = static_cast<int16_t>(d.year());
    value.ts.month = static_cast<uint16_t>(d.month());
    value.ts.day = static_cast<uint16_t>(d.day());
    value.ts.hour = static_cast<uint16_t>(t.hour());
    value.ts.minute = static_cast<uint16_t>(t.minute());
    value.ts.second = static_cast<uint16_t>(t.second());
}

QDateTime RowDateTime(const FieldValue& value) {
    if (value.null || value.ts.year == 0) return {};
    const SqlTimestamp& ts = value.ts;
    return QDateTime(QDate(ts.year, ts.month, ts.day), QTime(ts.hour, ts.minute, ts.second));
}

bool SameText(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

void AddColumns(CGrid& grid, std::span<const ColumnDef> columns) {
    for (const ColumnDef& def : columns) {
        tagColumn& c = grid.AddColumn(grid.ColumnCount(), QString::fromUtf8(def.header), Align::Centre, def.width,
                                      def.align);
        c.type = def.type;
        c.field = def.field;
        c.decimals = def.decimals;
        c.dateStyle = def.dateStyle;
        if (def.code) c.elide = Qt::ElideMiddle;
        if (def.type == tagColumn::Type::Real)
            c.separator = QLatin1Char(' ');
    }
}

void NameFields(CGrid& grid, std::span<const ColumnDef> fields) {
    for (const ColumnDef& def : fields) {
        tagColumn c;
        c.type = def.type;
        c.field = def.field;
        c.decimals = def.decimals;
        c.dateStyle = def.dateStyle;
        grid.NameField(QString::fromUtf8(def.header), c);
    }
}

void ShowFoundRow(CGrid* grid, int row) {
    if (row < 0) return;
    grid->SelectRow(row);
    grid->setFocus();
}

QString FilterTitle(const char* title, bool filtered, const char* gap) {
    QString text = QString::fromUtf8(title);
    if (filtered) text += QString::fromUtf8(gap) + QStringLiteral("(ФИЛЬТР)");
    return text;
}

QString FilterFieldMessage(const char* label, bool numeric, const char* table, const char* column) {
    const QString head = QStringLiteral("Условие в поле «%1» не понято.\n").arg(QString::fromUtf8(label).trimmed());
    if (!numeric)
        return head + QStringLiteral("Условие — значение, или >=А, А-М, А,Б,В, А% (начало), ^% (пусто).");
    QString range;
    std::string_view name = column, owner = table ? table : "";
    if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
        owner = name.substr(0, dot);
        name = name.substr(dot + 1);
    }
    try {
        const ColumnLimits limits = NumberColumnLimits(owner, name);
        const QString form = limits.scale == 0 ? QStringLiteral("целое число от %1 до %2")
                                               : QStringLiteral("число от %1 до %2, не более трёх знаков после точки");
        range = form.arg(FormatNumber(limits.lowest, 3, QChar(), true, false),
                         FormatNumber(limits.highest, 3, QChar(), true, false));
    } catch (const std::logic_error&) {
        range = QStringLiteral("число, не более трёх знаков после точки");
    }
    return head + QStringLiteral("Здесь — %1; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто).").arg(range);
}

QString DateTimeText(const QDate& date, const QTime& time, const char* dateFormat, const char* timeFormat) {
    return date.toString(QString::fromLatin1(dateFormat)) + time.toString(QString::fromLatin1(timeFormat));
}

namespace {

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
    bool integer = false;
    double lowest = 0;
    double highest = 0;
};

FieldBounds BoundsOf(const char* table, const char* column, double lowest, double highest) {
    constexpr double kOpen = std::numeric_limits<double>::max();
    const ColumnLimits stored = NumberColumnLimits(table, column);
    const ColumnLimits sent = SendableNumberLimits(table, column);
    return {stored.scale == 0, lowest == -kOpen ? sent.lowest : std::max(lowest, stored.lowest),
            highest == kOpen ? sent.highest : std::min(highest, stored.highest)};
}

}  // namespace

QString NumberFieldMessage(const char* table, const char* column, double lowest, double highest) {
    const FieldBounds b = BoundsOf(table, column, lowest, highest);
    return CDlgEdit::NumberRangeMessage(b.integer, b.lowest, b.highest);
}

bool ReadNumber(QWidget* dialog, QLineEdit* edit, double& value, const char* table, const char* column, double lowest,
                double highest) {
    const FieldBounds b = BoundsOf(table, column, lowest, highest);
    QString text = edit->text().trimmed();
    text.replace(QLatin1Char(','), QLatin1Char('.'));
    static const QRegularExpression decimal(QStringLiteral("^[+-]?(?=\\.?[0-9])[0-9]*(\\.[0-9]*)?$"));
    bool ok = decimal.match(text).hasMatch();
    const double typed = ok ? text.toDouble(&ok) : 0;
    double read = 0;
    // A value the user did not touch is not held to today's bounds: a value stored before a
    // bound narrowed is no reason to refuse the rest of the edit.
    const bool untouched = !edit->isModified();
    // Whole numbers only for an integer column; then the value as the column keeps it.
    ok = ok && (!b.integer || typed == std::trunc(typed)) &&
         RoundTypedNumber(text, NumberColumnLimits(table, column).scale, read) &&
         (untouched || (read >= b.lowest && read <= b.highest));
    if (ok) {
        value = read;
        return true;
    }
    QMessageBox::warning(dialog, QStringLiteral("Ошибка"), CDlgEdit::NumberRangeMessage(b.integer, b.lowest, b.highest));
    edit->setFocus();
    edit->selectAll();
    return false;
}

namespace {
const char* const kNumberTable = "numberTable";
const char* const kNumberColumn = "numberColumn";
const char* const kNumberLowest = "numberLowest";
const char* const kNumberHighest = "numberHighest";
}  // namespace

void NumberOnly(QLineEdit* edit, const char* table, const char* column, double lowest, double highest) {
    const FieldBounds b = BoundsOf(table, column, lowest, highest);
    const QString sign = b.lowest < 0 ? QStringLiteral("-?") : QString();
    const QString pattern = sign + (b.integer ? QStringLiteral("[0-9]*") : QStringLiteral("[0-9]*([.,][0-9]*)?"));
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
    TellRejectedInput(edit, NumberFieldMessage(table, column, lowest, highest));
    MarkNumberField(edit);
    edit->setProperty(kNumberTable, QByteArray(table));
    edit->setProperty(kNumberColumn, QByteArray(column));
    edit->setProperty(kNumberLowest, lowest);
    edit->setProperty(kNumberHighest, highest);
}

bool ReadNumber(QWidget* dialog, QLineEdit* edit, double& value) {
    const QByteArray table = edit->property(kNumberTable).toByteArray(),
                     column = edit->property(kNumberColumn).toByteArray();
    if (table.isEmpty()) throw std::logic_error("ReadNumber of a field that is no number field");
    return ReadNumber(dialog, edit, value, table.constData(), column.constData(),
                      edit->property(kNumberLowest).toDouble(), edit->property(kNumberHighest).toDouble());
}

QString NumberText(double value) { return QString::number(value, 'f', 3).remove(QRegularExpression("\\.?0+$")); }

QLineEdit* MakeEdit(QWidget* parent, const char* id, int maxLength, bool number) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    if (maxLength > 0) {
        edit->setMaxLength(maxLength);
        TellTooLong(edit);
    }
    if (number) edit->setAlignment(Qt::AlignRight);
    return edit;
}

void ShowText(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    edit->setCursorPosition(0);
}

QDateEdit* MakeDateEdit(QWidget* parent, const char* id) {
    auto* edit = new QDateEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setCalendarPopup(true);
    return edit;
}

QTimeEdit* MakeTimeEdit(QWidget* parent, const char* id) {
    auto* edit = new QTimeEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    return edit;
}

CButtonCtrl* MakeDialogButton(QWidget* parent, const char* text, const char* id, int icon) {
    auto* b = new CButtonCtrl(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(id));
    b->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
    b->setMinimumWidth(120);
    return b;
}

std::pair<CButtonCtrl*, CButtonCtrl*> MakeFilterButtons(QWidget* dialog) {
    CButtonCtrl* set = MakeDialogButton(dialog, "Установить", "button1015", IDI_OK);
    CButtonCtrl* reset = MakeDialogButton(dialog, "Отменить", "button1102", 152);
    return {set, reset};
}

QHBoxLayout* FilterButtonRow(CButtonCtrl* set, CButtonCtrl* reset, bool apart) {
    auto* buttons = new QHBoxLayout;
    if (!apart) buttons->addStretch();
    buttons->addWidget(set);
    if (apart) buttons->addStretch();
    buttons->addWidget(reset);
    return buttons;
}

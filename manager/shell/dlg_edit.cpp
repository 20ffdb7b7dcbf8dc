#include "manager/shell/dlg_edit.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <array>
#include <charconv>
#include <cmath>

#include "manager/data/sql_fragment.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"
#include "manager/shell/refused_input.h"

CDlgEdit::CDlgEdit(QWidget* parent) : QDialog(parent)
{
    // Keys must be seen before the focused control handles them (a closed combo box would
    // otherwise change its selection with the arrows), so the dialog watches the application.
    qApp->installEventFilter(this);
}

CDlgEdit::~CDlgEdit()
{
    qApp->removeEventFilter(this);
}

void CDlgEdit::done(int result)
{
    if (result == QDialog::Accepted && !TextsFitCodePage(this))
        return;
    QDialog::done(result);
}

void CDlgEdit::showEvent(QShowEvent* event)
{
    // The line edits inside spin boxes, date fields and combo boxes are theirs to check; a field
    // only shown is filled by the program alone.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        if (!edit->isReadOnly() && !qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) &&
            !qobject_cast<QComboBox*>(edit->parentWidget()))
            OneLineOnly(edit);
    QDialog::showEvent(event);
}

bool CDlgEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !isVisible())
        return QDialog::eventFilter(watched, event);
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* focus = QApplication::focusWidget();
    // Only the key's first delivery counts (it bubbles up through the parents afterwards), and
    // only inside this dialog's own window (an open combo list is a window of its own).
    if (!widget || widget != focus || !isAncestorOf(focus))
        return QDialog::eventFilter(watched, event);
    return PreTranslateMessage(focus, static_cast<QKeyEvent*>(event)) || QDialog::eventFilter(watched, event);
}

namespace {

bool IsMultiLine(const QWidget* w)
{
    return qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QTextEdit*>(w);
}

bool IsComboWithOpenList(const QWidget* w)
{
    auto* combo = qobject_cast<const QComboBox*>(w);
    return combo && combo->view() && combo->view()->isVisible();
}

} // namespace

bool CDlgEdit::PreTranslateMessage(QWidget* focus, QKeyEvent* key)
{
    // Alt combinations are system keys (Alt+Down opens a combo list itself).
    if (key->modifiers() & Qt::AltModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A focused button is pressed and a multi-line edit gets its new line as usual.
        if (focus && !qobject_cast<CButtonCtrl*>(focus) && !IsMultiLine(focus)) {
            focusNextPrevChild(true);
            return true;
        }
        return false;
    case Qt::Key_Escape:
        reject();
        return true;
    case Qt::Key_Space:
        if (auto* combo = qobject_cast<QComboBox*>(focus)) {
            combo->showPopup();
            return true;
        }
        return false;
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (focus && !IsMultiLine(focus) && !IsComboWithOpenList(focus)) {
            focusNextPrevChild(key->key() == Qt::Key_Down);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// ---- filter language ----

namespace {

QString Cut(const QString& s)
{
    return s.trimmed();
}

std::string Utf8(const QString& s)
{
    return s.toStdString();
}

// The tokeniser of the filter language: skips leading delimiters, returns the piece up to the
// next delimiter and moves `pos` past that delimiter; an empty piece and pos -1 at the end.
QString Tokenize(const QString& text, const QString& delims, int& pos)
{
    if (pos < 0)
        return {};
    int from = pos;
    while (from < text.size() && delims.contains(text[from]))
        ++from;
    if (from >= text.size()) {
        pos = -1;
        return {};
    }
    int to = from;
    while (to < text.size() && !delims.contains(text[to]))
        ++to;
    pos = to + 1;
    return text.mid(from, to - from);
}

bool HasAny(const QString& text, const char* chars)
{
    for (const char* c = chars; *c; ++c)
        if (text.contains(QLatin1Char(*c)))
            return true;
    return false;
}

// The comparison operators SQL knows; anything else the user's text left before the value is a
// grammar error rather than text for the statement.
bool IsComparisonOperator(const QString& op)
{
    static const std::array<const char*, 6> known{"=", "<", ">", "<=", ">=", "<>"};
    for (const char* k : known)
        if (op == QLatin1String(k))
            return true;
    return false;
}

// Value and condition text of one operand: a number as typed, or a bound text parameter.
bool AddOperand(CSqlCondition& cond, const QString& value, bool numeric)
{
    if (numeric) {
        if (!CDlgEdit::IsFilterNumber(value))
            return false;
        cond.text += Utf8(value);
        return true;
    }
    cond.text += "?";
    cond.params.push_back(Utf8(value));
    return true;
}

bool BuildList(CSqlCondition& cond, const std::string& col, const QString& text, bool numeric)
{
    if (HasAny(text, "<>="))
        return false;
    cond.text = col + " IN (";
    int pos = 0;
    bool first = true;
    for (;;) {
        QString item = Cut(Tokenize(text, QStringLiteral(","), pos));
        if (item.isEmpty())
            break;
        if (!first)
            cond.text += ",";
        first = false;
        if (!AddOperand(cond, item, numeric))
            return false;
    }
    cond.text += ")";
    return true;
}

bool BuildComparison(CSqlCondition& cond, const std::string& col, const QString& text, bool numeric)
{
    int pos = 0;
    const QString piece = Tokenize(text, QStringLiteral("<>="), pos);
    const QString value = Cut(piece);
    if (value.isEmpty())
        return false;
    // The operator is what precedes the value (pos lies past the piece and its delimiter).
    const QString op = Cut(text.left(pos - int(value.size()) - 1));
    if (!IsComparisonOperator(op))
        return false;
    // A missing number counts as smaller than any; a missing text (NULL in older rows) as the
    // empty text, which is smaller than any typed value.
    const bool missingPasses = text.contains(QLatin1Char('<'));
    if (numeric || missingPasses) {
        cond.text = "(" + col + Utf8(op);
        if (!AddOperand(cond, value, numeric))
            return false;
        cond.text += missingPasses ? " OR " + col + " IS NULL)" : ")";
        return true;
    }
    cond.text = col + Utf8(op);
    return AddOperand(cond, value, false);
}

// The range separator: the first '-', or the second when the text begins with the lower bound's sign.
int RangeSeparator(const QString& text)
{
    const int first = int(text.indexOf(QLatin1Char('-')));
    if (first == 0)
        return int(text.indexOf(QLatin1Char('-'), 1));
    return first;
}

bool BuildRange(CSqlCondition& cond, const std::string& col, const QString& text, int sep, bool numeric)
{
    const QString lower = Cut(text.left(sep));
    const QString upper = Cut(text.mid(sep + 1));
    if (lower.isEmpty() || upper.isEmpty())
        return false;
    cond.text = col + " BETWEEN ";
    if (!AddOperand(cond, lower, numeric))
        return false;
    cond.text += " AND ";
    return AddOperand(cond, upper, numeric);
}

bool BuildCondition(CSqlCondition& cond, const ISqlDialect& dialect, const std::string& col, const QString& text,
                    bool numeric)
{
    if (text.contains(QLatin1Char(',')))
        return BuildList(cond, col, text, numeric);
    if (HasAny(text, "<>="))
        return BuildComparison(cond, col, text, numeric);
    if (text.compare(QLatin1String("^%"), Qt::CaseInsensitive) == 0) {
        cond.text = numeric ? "(" + col + " IS NULL )" : "(" + col + " IS NULL OR " + col + " = '' )";
        return true;
    }
    if (text.contains(QLatin1Char('%'))) {
        if (numeric)
            return false;
        // The user's % and _ keep their pattern meaning.
        cond = TextMatchOn(dialect, col, Utf8(text));
        return true;
    }
    if (const int sep = RangeSeparator(text); sep >= 0)
        return BuildRange(cond, col, text, sep, numeric);
    cond.text = col + "=";
    return AddOperand(cond, text, numeric);
}

} // namespace

bool CDlgEdit::IsFilterNumber(const QString& value)
{
    const std::string typed = Utf8(value);
    const char* begin = typed.data();
    const char* end = begin + typed.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    double reading = 0;
    if (std::from_chars(begin, end, reading).ec != std::errc())
        reading = 0;
    // "inf" and "nan" would read back as themselves and reach SQL as names.
    if (!std::isfinite(reading))
        return false;
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, reading, std::chars_format::fixed, 3);
    if (res.ec != std::errc())
        return false;
    return !typed.empty() && std::string_view(buf, res.ptr - buf).find(typed) != std::string_view::npos;
}

bool CDlgEdit::AppendFilterCondition(CSqlCondition& where, const ISqlDialect& dialect, const QString& column,
                                     const QString& text, bool numeric)
{
    const QString typed = Cut(text);
    if (typed.isEmpty())
        return true;
    CSqlCondition cond;
    if (!BuildCondition(cond, dialect, Utf8(column), typed, numeric))
        return false;
    where.And(cond);
    return true;
}

QString CDlgEdit::NumberRangeMessage(bool integer, double lowest, double highest)
{
    const QString form = integer ? QStringLiteral("Введите целое число от %1 до %2.")
                                 : QStringLiteral("Введите число от %1 до %2.");
    return form.arg(FormatNumber(lowest, 3, QChar(), true, false), FormatNumber(highest, 3, QChar(), true, false));
}

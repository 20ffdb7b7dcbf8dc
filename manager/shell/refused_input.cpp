#include "manager/shell/refused_input.h"

#include <algorithm>
#include <optional>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTextCursor>
#include <QTextEdit>
#include <QWindow>
#include <QToolTip>
#include <QValidator>

#include "manager/shell/field_label.h"
#include "manager/shell/qt_text.h"

namespace {

const char* const kNumberField = "numberField";
const char* const kUnicodeField = "unicodeField";

bool IsControl(QChar c) { return c.category() == QChar::Other_Control; }

// Refuses a search text with a control character (a one-line field's refusal) or a character the
// code page lacks, and keeps that character for the tip.
class CSearchTextValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        m_input = input;
        m_control = false;
        m_refused.clear();
        for (const QChar c : input)
            if (IsControl(c)) {
                m_control = true;
                m_refused = c;
                return Invalid;
            }
        m_refused = FirstCharOutsideCp1251(input);
        return m_refused.isEmpty() ? Acceptable : Invalid;
    }
    // What the tip says of the refusal being told; empty when it was not for a character (the
    // field tells a refusal while it still holds the text refused, as CFieldValidator).
    QString Message(const QLineEdit* edit) const
    {
        if (m_refused.isEmpty() || edit->text() != m_input)
            return {};
        return m_control ? ControlCharMessage(m_refused) : CodePageSearchMessage(m_refused);
    }

private:
    mutable bool m_control = false;
    mutable QString m_input, m_refused;
};

// The validator of every field of ours: a text with a control character (a one-line field), and a
// text longer than the field's limit, are refused whole, and why is kept for the tip; then the
// field's own validator (a number field's) has its say. Qt's own maximum length would keep the
// part of a paste that fits, a value nobody typed; the field's maximum is lifted and the limit is
// held here instead. A text already longer (set by the program: another program stored it) may
// still be shortened, never lengthened.
class CFieldValidator : public QValidator {
public:
    explicit CFieldValidator(QLineEdit* edit) : QValidator(edit), m_previous(edit->text())
    {
        QObject::connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { m_previous = text; });
    }
    enum class Why { None, Control, Length, Own };
    bool oneLine = false;
    int limit = 0;   // 0: none
    QPointer<QValidator> own;
    // Set while the program shows a text of its own (SetShownText).
    bool showing = false;

    State validate(QString& input, int& pos) const override
    {
        m_input = input;
        m_refused.clear();
        m_why = Why::None;
        // What the program shows is never a refusal: Qt would take the field for one holding a
        // refused text, and then let every later key and paste in unjudged.
        if (showing)
            return Intermediate;
        // A control character is told first: it is what the field can never hold.
        for (const QChar c : input)
            if (oneLine && IsControl(c)) {
                m_refused = c;
                m_why = Why::Control;
                return Invalid;
            }
        if (limit > 0 && input.size() > limit && input.size() > m_previous.size()) {
            m_why = Why::Length;
            return Invalid;
        }
        const State state = own ? own->validate(input, pos) : Acceptable;
        if (state == Invalid)
            m_why = Why::Own;
        return state;
    }
    void fixup(QString& input) const override
    {
        if (own)
            own->fixup(input);
    }
    // Why the refusal being told was made, and the character it was for. The field tells a
    // refusal while it still holds the text refused (it undoes it afterwards).
    Why Refusal(const QLineEdit* edit) const { return edit->text() == m_input ? m_why : Why::None; }
    QString Refused(const QLineEdit* edit) const { return Refusal(edit) == Why::Control ? m_refused : QString(); }

private:
    QString m_previous;
    mutable QString m_input, m_refused;
    mutable Why m_why = Why::None;
};

// Ours, made when the field has no validator; null when it has one of another kind.
CFieldValidator* FieldValidator(QLineEdit* edit)
{
    if (auto* ours = dynamic_cast<CFieldValidator*>(const_cast<QValidator*>(edit->validator())))
        return ours;
    if (edit->validator())
        return nullptr;
    auto* made = new CFieldValidator(edit);
    edit->setValidator(made);
    return made;
}

const CFieldValidator* FieldValidatorOf(const QLineEdit* edit)
{
    return dynamic_cast<const CFieldValidator*>(edit->validator());
}

CFieldValidator::Why RefusalOf(const QLineEdit* edit)
{
    const CFieldValidator* v = FieldValidatorOf(edit);
    return v ? v->Refusal(edit) : CFieldValidator::Why::None;
}

// Shows the refusal in a box over the dialog, the field focused and the character selected.
template <class Select>
bool Refuse(QWidget* dialog, QWidget* field, const QString& message, Select select)
{
    QMessageBox::warning(dialog, QStringLiteral("Ошибка"), message);
    field->setFocus();
    select();
    return false;
}

}  // namespace

namespace {

bool TakesInput(const QWidget* w)
{
    return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QComboBox*>(w) || qobject_cast<const QPlainTextEdit*>(w) ||
           qobject_cast<const QTextEdit*>(w) || qobject_cast<const QAbstractButton*>(w);
}

// The list view the field edits a row of, and that row's band (global); null when the field
// edits no row.
const QAbstractItemView* RowOf(const QWidget* field, QRect& band)
{
    for (const QWidget* up = field->parentWidget(); up; up = up->parentWidget()) {
        const auto* view = qobject_cast<const QAbstractItemView*>(up);
        if (!view)
            continue;
        const QWidget* rows = view->viewport();
        const QPoint centre = field->mapTo(rows, field->rect().center());
        const QRect row = view->visualRect(view->indexAt(centre));
        const QRect own = row.isValid() ? row : QRect(field->mapTo(rows, QPoint()), field->size());
        band = QRect(rows->mapToGlobal(QPoint(0, own.top())), QSize(rows->width(), own.height()));
        return view;
    }
    return nullptr;
}

// Whether a tip at `tip` (global) would lie over another field than `field`: a control of its
// window, or another row of the list the field edits in.
bool CoversAnotherField(const QWidget* field, const QRect& tip)
{
    for (const QWidget* w : field->window()->findChildren<QWidget*>()) {
        if (w == field || !w->isVisible() || !TakesInput(w) || w->isAncestorOf(field) || field->isAncestorOf(w))
            continue;
        if (QRect(w->mapToGlobal(QPoint()), w->size()).intersects(tip))
            return true;
    }
    QRect band;
    if (const QAbstractItemView* view = RowOf(field, band)) {
        // Rows are bands across the list: a tip no higher than two of them touches another one
        // at one of its corners (the empty space below the last row is no field).
        const QWidget* rows = view->viewport();
        for (const QPoint& corner : {tip.topLeft(), tip.topRight(), tip.bottomLeft(), tip.bottomRight()}) {
            const QPoint at = rows->mapFromGlobal(corner);
            if (rows->rect().contains(at) && !band.contains(corner) && view->indexAt(at).isValid())
                return true;
        }
    }
    return false;
}

// Which labels of the field's window a tip at `tip` (global) would hide: none, only the field's
// own (whose name the tip repeats), or another's.
enum class LabelsHidden { None, Own, Another };
LabelsHidden CoveredLabels(const QWidget* field, const QRect& tip)
{
    const QString own = FieldLabel(field);
    LabelsHidden hidden = LabelsHidden::None;
    for (const QLabel* label : field->window()->findChildren<const QLabel*>()) {
        // A window of its own (a tip) lies over the dialog, not in it.
        if (!label->isVisible() || label->isWindow() || label->text().trimmed().isEmpty())
            continue;
        if (!QRect(label->mapToGlobal(QPoint()), label->size()).intersects(tip))
            continue;
        QString text = label->text().remove(QLatin1Char('&')).trimmed();
        while (text.endsWith(QLatin1Char(':')))
            text.chop(1);
        if (own.isEmpty() || text.trimmed() != own)
            return LabelsHidden::Another;
        hidden = LabelsHidden::Own;
    }
    return hidden;
}

// What the tip leaves in sight: the field, and for a row's editor the row's height at it (the
// editor may stand inside its row, and the tip would cover the row's value above or below it).
QRect OwnPlace(const QWidget* field)
{
    const QRect own(field->mapToGlobal(QPoint()), field->size());
    QRect band;
    if (!RowOf(field, band))
        return own;
    return QRect(QPoint(own.left(), std::min(own.top(), band.top())),
                 QPoint(own.right(), std::max(own.bottom(), band.bottom())));
}

// Where the tip goes: under the field, else over it, else beside it (after it, else before it),
// so that it hides no other field and no label, and never over the field itself: what was typed
// there stays in sight. Where every such place on the screen would hide a label (a packed dialog
// on a small screen), the first that hides only the field's own label is taken (the tip says its
// name), else the first that hides no other field; where every one would hide another field (a
// row of a packed list, with rows above and below), the first of them: the tip names the field it
// is for, and the field keeps its text in sight.
QRect TipPlace(const QWidget* field, const QString& text)
{
    const QFontMetrics fm(QToolTip::font());
    const QSize size = fm.size(0, text) + QSize(12, 8);
    const QRect screen = field->screen() ? field->screen()->availableVirtualGeometry() : QRect();
    const QRect own = OwnPlace(field);
    const QPoint topLeft = own.topLeft();
    // Beside the field, no higher than it: a list's row is lower than a tip, and a tip as high as
    // the row leaves the rows above and below it alone.
    const QSize beside(size.width(), std::min(size.height(), own.height()));
    const QRect candidates[] = {QRect(topLeft + QPoint(0, own.height()), size),
                                QRect(topLeft - QPoint(0, size.height()), size),
                                QRect(topLeft + QPoint(own.width() + 4, 0), beside),
                                QRect(topLeft - QPoint(size.width() + 4, 0), beside)};
    std::optional<QRect> overOwnLabel, overLabel, overAnother;
    for (QRect at : candidates) {
        // Kept on the screen: moved along it, a tip beside the field may come over the field itself.
        if (!screen.isEmpty() && at.width() <= screen.width()) {
            at.moveLeft(std::clamp(at.left(), screen.left(), screen.right() + 1 - at.width()));
            if (!screen.contains(at))
                continue;
        }
        if (at.intersects(own))
            continue;
        if (CoversAnotherField(field, at)) {
            if (!overAnother)
                overAnother = at;
            continue;
        }
        switch (CoveredLabels(field, at)) {
        case LabelsHidden::None: return at;
        case LabelsHidden::Own:
            if (!overOwnLabel)
                overOwnLabel = at;
            break;
        case LabelsHidden::Another:
            if (!overLabel)
                overLabel = at;
            break;
        }
    }
    if (overOwnLabel)
        return *overOwnLabel;
    return overLabel ? *overLabel : overAnother ? *overAnother : candidates[0];
}

// The tip label Qt shows (QToolTip keeps one at a time); null when none is shown.
QWidget* ShownTip()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible())
            return w;
    return nullptr;
}

// How long a refusal tip stays: until the user types, clicks (anywhere: the tip lets a click
// through to what lies under it), moves the focus to another control or leaves the window, or
// until its time runs out (Qt's own, some ten seconds). Qt's tip would also go 0.3 s after any
// Leave event, and the tip coming up under a resting pointer makes one: the field's window is
// left for the tip's. So Qt's own watch is taken off the tip while it tells a refusal, and given
// back once another text takes the tip over.
class CRefusalTipWatch : public QObject {
public:
    static void Watch(QWidget* tip, QWidget* field)
    {
        static CRefusalTipWatch* watch = new CRefusalTipWatch(qApp);
        if (watch->m_tip && watch->m_tip != tip)
            watch->Release();
        qApp->removeEventFilter(tip);
        watch->m_tip = tip;
        watch->m_field = field;
        watch->m_text = QToolTip::text();
        qApp->removeEventFilter(watch);
        qApp->installEventFilter(watch);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!m_tip || !m_tip->isVisible() || QToolTip::text() != m_text) {
            Release();
            return false;
        }
        switch (event->type()) {
        case QEvent::KeyPress: {
            // A modifier alone (the Ctrl of a paste about to come) is no typing yet.
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key < Qt::Key_Shift || key > Qt::Key_ScrollLock)
                Hide();
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            Hide();
            break;
        case QEvent::FocusIn:
            if (watched != m_field && watched->isWidgetType())
                Hide();
            break;
        case QEvent::WindowDeactivate:
        case QEvent::Hide:
        case QEvent::Close:
            if (m_field && watched == m_field->window() && !QApplication::activePopupWidget())
                Hide();
            break;
        default:
            break;
        }
        return false;
    }

private:
    using QObject::QObject;

    // At once, as Qt's own tip goes at a key or a click (QToolTip::hideText would wait 0.3 s).
    // Closing the tip sends its own close and hide events through this filter, which lets go of
    // the tip there; so the watch lets go first (Qt's own watch stays off a tip that goes), and
    // the tip is closed and deleted through a pointer of its own.
    void Hide()
    {
        const QPointer<QWidget> tip = m_tip;
        m_tip = nullptr;
        Release();
        if (tip)
            tip->close();
        if (tip)
            tip->deleteLater();
    }
    // Qt's own watch back on a tip that still shows (another text took it over), ours off.
    void Release()
    {
        if (m_tip && m_tip->isVisible())
            qApp->installEventFilter(m_tip);
        m_tip = nullptr;
        m_field = nullptr;
        qApp->removeEventFilter(this);
    }

    QPointer<QWidget> m_tip;
    QPointer<QWidget> m_field;
    QString m_text;
};

// Qt puts a tip a cursor's height below the point it is given: it goes where it was placed.
// The tip is a window of its own: a click where it stands goes to the field under it (the tip
// closes at that click), never only to the tip.
void SettleTip(const QRect& at)
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->inherits("QTipLabel") || !w->isVisible())
            continue;
        w->setGeometry(QRect(at.topLeft(), QSize(w->width(), std::min(w->height(), at.height()))));
        if (w->windowHandle())
            w->windowHandle()->setFlag(Qt::WindowTransparentForInput, true);
    }
}

}  // namespace

void TellRefusedInput(QWidget* field, const QString& takes) {
    QApplication::beep();
    const QRect at = TipPlace(field, takes);
    QToolTip::showText(at.topLeft(), takes, field);
    SettleTip(at);
    if (QWidget* tip = ShownTip())
        CRefusalTipWatch::Watch(tip, field);
}

void TellRejectedInput(QLineEdit* edit, const QString& takes) {
    // Told with the field's name: the tip may stand over another field, and says which it is for.
    QObject::connect(edit, &QLineEdit::inputRejected, edit, [edit, takes] { TellRefusedInput(edit, FieldRefusal(edit, takes)); });
}

namespace {
// "Введите не более N <unit>.", the unit in the form its number takes.
QString UpToMessage(int n, const QString& one, const QString& many)
{
    return QStringLiteral("Введите не более %1 %2.").arg(n).arg(n % 10 == 1 && n % 100 != 11 ? one : many);
}
}  // namespace

QString LengthMessage(int maxLength)
{
    return UpToMessage(maxLength, QStringLiteral("символа"), QStringLiteral("символов"));
}

QString DigitsMessage(int maxLength) { return UpToMessage(maxLength, QStringLiteral("цифры"), QStringLiteral("цифр")); }

void TellTooLong(QLineEdit* edit)
{
    SetLengthLimit(edit, edit->maxLength());
    QObject::connect(edit, &QLineEdit::inputRejected, edit, [edit] {
        // A number field tells its refusals with its own message (TellRejectedInput).
        const CFieldValidator* v = FieldValidatorOf(edit);
        if (v && !v->own && v->Refusal(edit) == CFieldValidator::Why::Length)
            TellRefusedInput(edit, FieldRefusal(edit, LengthMessage(LengthLimit(edit))));
    });
}

void SetLengthLimit(QLineEdit* edit, int limit)
{
    CFieldValidator* v = FieldValidator(edit);
    if (!v) {
        edit->setMaxLength(limit);
        return;
    }
    v->limit = limit;
    edit->setMaxLength(kNoLengthLimit);
}

void SetOwnValidator(QLineEdit* edit, QValidator* validator)
{
    const int maximum = edit->maxLength();
    auto* ours = dynamic_cast<CFieldValidator*>(const_cast<QValidator*>(edit->validator()));
    if (!ours) {
        ours = new CFieldValidator(edit);
        edit->setValidator(ours);
        // A maximum set on the field alone becomes its limit, as every field's.
        if (maximum < kNoLengthLimit)
            ours->limit = maximum;
    }
    // Its own validator says what it takes, control characters included.
    ours->oneLine = false;
    ours->own = validator;
    edit->setMaxLength(kNoLengthLimit);
}

void SetShownText(QLineEdit* edit, const QString& text)
{
    auto* ours = dynamic_cast<CFieldValidator*>(const_cast<QValidator*>(edit->validator()));
    if (ours)
        ours->showing = true;
    edit->setText(text);
    if (ours)
        ours->showing = false;
}

int LengthLimit(const QLineEdit* edit)
{
    const CFieldValidator* v = FieldValidatorOf(edit);
    return v && v->limit > 0 ? v->limit : edit->maxLength();
}

bool RefusedControlChar(const QLineEdit* edit) { return RefusalOf(edit) == CFieldValidator::Why::Control; }

QString ControlCharMessage(const QString& ch)
{
    QString name = CharName(ch);
    if (ch == QLatin1String("\t"))
        name = QStringLiteral("TAB (табуляция)");
    else if (ch == QLatin1String("\r"))
        name = QStringLiteral("CR (возврат каретки)");
    else if (ch == QLatin1String("\n"))
        name = QStringLiteral("LF (перевод строки)");
    return QStringLiteral("Символ %1 нельзя сохранить в однострочном поле.").arg(name);
}

void OneLineOnly(QLineEdit* edit)
{
    const int maximum = edit->maxLength();
    CFieldValidator* validator = FieldValidator(edit);
    if (!validator || validator->oneLine || validator->own)
        return;
    validator->oneLine = true;
    // A maximum set on the field alone becomes its limit: a paste past it is refused whole.
    if (validator->limit == 0 && maximum < kNoLengthLimit)
        SetLengthLimit(edit, maximum);
    QObject::connect(edit, &QLineEdit::inputRejected, edit, [edit, validator] {
        const QString refused = validator->Refused(edit);
        if (!refused.isEmpty())
            TellRefusedInput(edit, FieldRefusal(edit, ControlCharMessage(refused)));
    });
}

namespace {
// "Символ X нельзя <what>: его нет в кодовой странице <whose> (1251)." and what to do.
QString CodePageRefusal(const QString& ch, const QString& what, const QString& whose)
{
    return QStringLiteral("Символ %1 нельзя %2: его нет в кодовой странице %3 (1251).\nУдалите или замените его.")
        .arg(CharName(ch), what, whose);
}
}  // namespace

QString CodePageMessage(const QString& ch)
{
    return CodePageRefusal(ch, QStringLiteral("сохранить"), QStringLiteral("базы данных"));
}

QString CodePageSearchMessage(const QString& ch)
{
    return CodePageRefusal(ch, QStringLiteral("искать"), QStringLiteral("базы данных"));
}

QString CodePageSettingsMessage(const QString& ch)
{
    return CodePageRefusal(ch, QStringLiteral("сохранить"), QStringLiteral("настроек сервера"));
}

void MarkNumberField(QLineEdit* edit) { edit->setProperty(kNumberField, true); }

void MarkUnicodeField(QLineEdit* edit) { edit->setProperty(kUnicodeField, true); }

bool TextsFitCodePage(QWidget* dialog, QString (*message)(const QString&))
{
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) {
        if (!edit->isEnabled() || edit->isReadOnly() || edit->property(kNumberField).toBool() ||
            edit->property(kUnicodeField).toBool())
            continue;
        const QString text = edit->text();
        const QString foreign = FirstCharOutsideCp1251(text);
        if (!foreign.isEmpty())
            return Refuse(dialog, edit, message(foreign), [&] {
                edit->setSelection(static_cast<int>(text.indexOf(foreign)), static_cast<int>(foreign.size()));
            });
    }
    for (QPlainTextEdit* edit : dialog->findChildren<QPlainTextEdit*>()) {
        if (!edit->isEnabled() || edit->isReadOnly())
            continue;
        const QString text = edit->toPlainText();
        const QString foreign = FirstCharOutsideCp1251(text);
        if (!foreign.isEmpty())
            return Refuse(dialog, edit, message(foreign), [&] {
                QTextCursor at = edit->textCursor();
                at.setPosition(static_cast<int>(text.indexOf(foreign)));
                at.setPosition(static_cast<int>(text.indexOf(foreign) + foreign.size()), QTextCursor::KeepAnchor);
                edit->setTextCursor(at);
            });
    }
    return true;
}

bool TextFitsCodePage(QWidget* parent, const QString& text, QString (*message)(const QString&))
{
    const QString foreign = FirstCharOutsideCp1251(text);
    if (foreign.isEmpty())
        return true;
    QMessageBox::warning(parent, QStringLiteral("Ошибка"), message(foreign));
    return false;
}

void SearchTextOnly(QLineEdit* edit)
{
    auto* validator = new CSearchTextValidator(edit);
    SetOwnValidator(edit, validator);
    QObject::connect(edit, &QLineEdit::inputRejected, edit, [edit, validator] {
        const QString refused = validator->Message(edit);
        if (RefusalOf(edit) == CFieldValidator::Why::Length)
            TellRefusedInput(edit, FieldRefusal(edit, LengthMessage(LengthLimit(edit))));
        else if (!refused.isEmpty())
            TellRefusedInput(edit, FieldRefusal(edit, refused));
    });
}

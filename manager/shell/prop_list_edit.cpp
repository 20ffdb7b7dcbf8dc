#include "manager/shell/prop_list_edit.h"

#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QValidator>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "manager/shell/field_label.h"
#include "manager/shell/prop_list_box.h"
#include "manager/shell/refused_input.h"

namespace {

bool IsAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool HasDigit(const QString& s)
{
    return std::any_of(s.begin(), s.end(), IsAsciiDigit);
}

// A choice row: light blue when selected, white otherwise, the text 5 pixels in.
class CPropListPopupDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        p->fillRect(option.rect, selected ? QColor(150, 200, 255) : QColor(Qt::white));
        p->setPen(Qt::black);
        p->drawText(option.rect.adjusted(5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    index.data().toString());
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return {0, CPropListPopup::kRowHeight};
    }
};

} // namespace

// ---- edit box ----

CPropListEdit::CPropListEdit(CPropListBox* list) : QLineEdit(list->viewport()), m_list(list)
{
    setObjectName(QStringLiteral("propListEdit"));
    setFrame(false);
    // A key or a paste past the item's length is refused whole and told with the row's name (the
    // edit is named after the row it edits); a control character pasted is told by OneLineOnly.
    connect(this, &QLineEdit::inputRejected, this, [this] {
        if (!RefusedControlChar(this))
            TellRefusedInput(this, m_strTakes.isEmpty() ? FieldRefusal(this, LengthMessage(LengthLimit(this)))
                                                        : m_strTakes);
    });
    OneLineOnly(this);
    // A password item shows '*' for every character.
    setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    hide();
}

bool CPropListEdit::AcceptsChar(QChar ch, const QString& candidate) const
{
    const int room = m_nMaxLength - m_nDecimals;
    auto digits = [&] { return IsAsciiDigit(ch) && candidate.size() < room; };
    auto decimal = [&] {
        const qsizetype dot = candidate.indexOf(QLatin1Char('.'));
        if (ch == QLatin1Char('.'))
            return !candidate.isEmpty() && HasDigit(candidate) && dot < 0;
        if (!IsAsciiDigit(ch))
            return false;
        return dot < 0 ? candidate.size() < room : candidate.size() - dot - 1 < m_nDecimals;
    };
    switch (m_nType) {
    case PLV_INT:
    case PLV_INT64: return ch == QLatin1Char('-') ? candidate.isEmpty() : digits();
    case PLV_UINT:
    case PLV_BYTE:
    case PLV_UINT64: return digits();
    case PLV_DOUBLE: return ch == QLatin1Char('-') ? candidate.isEmpty() : decimal();
    case PLV_UDOUBLE: return decimal();
    default: return true;
    }
}

// True when the key goes on to the edit box.
bool CPropListEdit::OnChar(QKeyEvent* event)
{
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return true;
    const QString typed = event->text();
    if (typed.size() != 1 || !typed[0].isPrint())
        return true; // Backspace, navigation and the like
    const QChar ch = typed[0];
    if (ch == QLatin1Char(',') && (m_nType == PLV_DOUBLE || m_nType == PLV_UDOUBLE)) {
        // A decimal comma becomes the point, which then goes through the filter itself.
        QCoreApplication::postEvent(this, new QKeyEvent(QEvent::KeyPress, Qt::Key_Period, Qt::NoModifier,
                                                        QStringLiteral(".")));
        return false;
    }
    QString candidate = text();
    if (hasSelectedText())
        candidate.remove(selectionStart(), selectedText().size());
    if (AcceptsChar(ch, candidate))
        return true;
    if (!m_strTakes.isEmpty())
        TellRefusedInput(this, m_strTakes);
    return false;
}

void CPropListEdit::keyPressEvent(QKeyEvent* event)
{
    if (m_list->EditorKey(event->key()))
        return;
    if (!OnChar(event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CPropListEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // The box's own context menu is part of the edit.
    if (event->reason() == Qt::PopupFocusReason || !isVisible() || !m_list->m_bCommitOnFocusLoss)
        return;
    const CPropListItem* item = m_list->Item(m_list->EditedRow());
    if (item && (item->m_nKind == PLK_EDIT || item->m_nKind == PLK_PASSWORD))
        m_list->EndEdit();
}

// ---- choice list ----

CPropListPopup::CPropListPopup(CPropListBox* list) : QListWidget(list->viewport()), m_list(list)
{
    setObjectName(QStringLiteral("propListPopup"));
    setItemDelegate(new CPropListPopupDelegate(this));
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setMouseTracking(true);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    hide();
}

void CPropListPopup::keyPressEvent(QKeyEvent* event)
{
    if (m_list->EditorKey(event->key()))
        return;
    QListWidget::keyPressEvent(event);
}

void CPropListPopup::mouseMoveEvent(QMouseEvent* event)
{
    if (QListWidgetItem* it = itemAt(event->position().toPoint()))
        setCurrentItem(it);
    QListWidget::mouseMoveEvent(event);
}

void CPropListPopup::mousePressEvent(QMouseEvent* event)
{
    QListWidgetItem* it = itemAt(event->position().toPoint());
    if (!it) {
        QListWidget::mousePressEvent(event);
        return;
    }
    setCurrentItem(it);
    m_list->EndEdit();
}

void CPropListPopup::mouseDoubleClickEvent(QMouseEvent* event)
{
    mousePressEvent(event);
}

void CPropListPopup::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (delta != 0)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + (delta < 0 ? 1 : -1));
    event->accept();
}

void CPropListPopup::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    if (!isVisible() || !m_list->m_bCommitOnFocusLoss)
        return;
    const CPropListItem* item = m_list->Item(m_list->EditedRow());
    if (item && item->m_nKind == PLK_CHOICE)
        m_list->CancelEdit();
}

// ---- IP address ----

namespace {

// One part of an address: up to three digits worth at most 255. Anything else is refused as it
// is typed, so a value over 255 never stands in a field.
class CAddressPartValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Intermediate;
        if (input.size() > 3 || !std::all_of(input.begin(), input.end(), IsAsciiDigit))
            return Invalid;
        return input.toUInt() <= 255 ? Acceptable : Invalid;
    }
};

bool IsAddressPart(const QString& text)
{
    QString copy = text;
    int pos = 0;
    return CAddressPartValidator().validate(copy, pos) == QValidator::Acceptable;
}

}  // namespace

CPropListIPEdit::CPropListIPEdit(CPropListBox* list) : QFrame(list->viewport()), m_list(list)
{
    setObjectName(QStringLiteral("propListIPEdit"));
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i > 0)
            layout->addWidget(new QLabel(QStringLiteral("."), this));
        auto* field = new QLineEdit(this);
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setValidator(new CAddressPartValidator(field));
        // The fields are not tab stops of their own: Tab leaves the control.
        field->setFocusPolicy(Qt::ClickFocus);
        field->setContextMenuPolicy(Qt::DefaultContextMenu);
        field->installEventFilter(this);
        connect(field, &QLineEdit::textEdited, this, [this, i](const QString& t) {
            m_modified[i] = true;
            if (t.size() == 3 && m_fields[i]->cursorPosition() == 3 && i + 1 < m_fields.size()) {
                Enter(i + 1);
                m_advancedTo = int(i + 1);
            }
        });
        field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 4);
        m_fields[i] = field;
        layout->addWidget(field);
    }
    layout->addStretch(1);
    hide();
}

void CPropListIPEdit::SetAddress(const std::array<unsigned char, 4>& bytes)
{
    for (size_t i = 0; i < m_fields.size(); ++i)
        m_fields[i]->setText(QString::number(bytes[i]));
    m_modified.fill(false);
    m_advancedTo = -1;
}

std::array<unsigned, 4> CPropListIPEdit::Address() const
{
    std::array<unsigned, 4> a{};
    for (size_t i = 0; i < m_fields.size(); ++i)
        a[i] = std::min(m_fields[i]->text().toUInt(), 255u);
    return a;
}

void CPropListIPEdit::FocusFirst()
{
    Enter(0);
}

void CPropListIPEdit::Enter(size_t i, bool atEnd, bool selectAll)
{
    QLineEdit* field = m_fields[std::min(i, m_fields.size() - 1)];
    field->setFocus();
    if (selectAll)
        field->selectAll();
    else
        field->setCursorPosition(atEnd ? int(field->text().size()) : 0);
}

bool CPropListIPEdit::HasFocusInside() const
{
    const QWidget* f = QApplication::focusWidget();
    return f && (f == this || isAncestorOf(f));
}

void CPropListIPEdit::OnFieldChanged()
{
    const CPropListItem* item = m_list->Item(m_list->EditedRow());
    if (isVisible() && item && item->m_nKind == PLK_IPADDRESS && !HasFocusInside())
        m_list->CancelEdit();
}

bool CPropListIPEdit::Paste(size_t i, QClipboard::Mode mode)
{
    const QString text = QApplication::clipboard()->text(mode).trimmed();
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() == int(m_fields.size()) && std::all_of(parts.begin(), parts.end(), IsAddressPart)) {
        for (size_t f = 0; f < m_fields.size(); ++f)
            m_fields[f]->setText(QString::number(parts[int(f)].toUInt()));
        m_modified.fill(true);
        Enter(m_fields.size() - 1, true, false);
        return true;
    }
    if (text.isEmpty())
        return false;
    // A single number goes where the cursor is when the field can take it whole; anything else
    // (a number past 255 or past three digits) is refused whole and told, the field as it was.
    QLineEdit* field = m_fields[i];
    const int from = field->hasSelectedText() ? field->selectionStart() : field->cursorPosition();
    const QString after = QString(field->text()).replace(from, field->selectedText().size(), text);
    if (parts.size() != 1 || !IsAddressPart(after)) {
        const CPropListItem* item = m_list->Item(m_list->EditedRow());
        TellRefusedInput(field, NamedRefusal(item ? item->m_strName : QString(),
                                             QStringLiteral("Введите адрес вида 192.168.0.10 или число от 0 до 255.")));
        return false;
    }
    field->insert(text);
    m_modified[i] = true;
    return true;
}

bool CPropListIPEdit::OnKey(size_t i, const QKeyEvent& key)
{
    QLineEdit* field = m_fields[i];
    const bool justAdvanced = m_advancedTo == int(i);
    m_advancedTo = -1;
    if (key.matches(QKeySequence::Paste)) {
        Paste(i);
        return true;
    }
    const int k = key.key();
    if (k == Qt::Key_Period || key.text() == QLatin1String(".")) {
        // The point closes a field that holds a number, and is never typed itself; the one that
        // follows a third digit closes that same field, so it is taken without a move.
        if (!justAdvanced && !field->text().isEmpty() && i + 1 < m_fields.size())
            Enter(i + 1);
        return true;
    }
    const bool noSelection = !field->hasSelectedText();
    if (k == Qt::Key_Backspace && field->text().isEmpty() && i > 0) {
        Enter(i - 1, true, false);
        return true;
    }
    if (k == Qt::Key_Left && noSelection && field->cursorPosition() == 0 && i > 0) {
        Enter(i - 1, true, false);
        return true;
    }
    if (k == Qt::Key_Right && noSelection && field->cursorPosition() == field->text().size() &&
        i + 1 < m_fields.size()) {
        Enter(i + 1, false, false);
        return true;
    }
    return false;
}

namespace {

// The paste entry of a line edit's standard menu. Qt 6.4 names none of the menu's actions, so
// the entry is known by the text Qt gives it, in whatever language Qt's catalogue speaks; later
// versions name it.
bool IsPasteAction(const QAction& action)
{
    return action.objectName() == QLatin1String("edit-paste") ||
           action.text().section(QLatin1Char('\t'), 0, 0) == QLineEdit::tr("&Paste");
}

}  // namespace

void CPropListIPEdit::ShowContextMenu(size_t i, const QPoint& where)
{
    // The field's own menu, with its Paste going through the address rules.
    std::unique_ptr<QMenu> menu(m_fields[i]->createStandardContextMenu());
    for (QAction* action : menu->actions()) {
        if (!IsPasteAction(*action))
            continue;
        QObject::disconnect(action, nullptr, m_fields[i], nullptr);
        connect(action, &QAction::triggered, this, [this, i] { Paste(i); });
    }
    menu->exec(where);
}

bool CPropListIPEdit::eventFilter(QObject* watched, QEvent* event)
{
    const auto it = std::find(m_fields.begin(), m_fields.end(), watched);
    if (it == m_fields.end())
        return QFrame::eventFilter(watched, event);
    const size_t i = size_t(it - m_fields.begin());
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* keyEvent = static_cast<QKeyEvent*>(event);
        if (m_list->EditorKey(keyEvent->key()))
            return true;
        if (OnKey(i, *keyEvent))
            return true;
        break;
    }
    case QEvent::ContextMenu:
        ShowContextMenu(i, static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    case QEvent::MouseButtonRelease:
        // The middle button pastes the selection where the platform keeps one; the press has
        // already put the cursor under the pointer.
        if (static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton &&
            QApplication::clipboard()->supportsSelection()) {
            m_fields[i]->deselect();
            Paste(i, QClipboard::Selection);
            return true;
        }
        break;
    case QEvent::FocusIn:
        m_modified[i] = false;
        break;
    case QEvent::FocusOut:
        // A changed field reports its change when it loses the focus.
        if (m_modified[i]) {
            m_modified[i] = false;
            OnFieldChanged();
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

// ---- date and time ----

CPropListDTEdit::CPropListDTEdit(CPropListBox* list) : QDateTimeEdit(list->viewport()), m_list(list)
{
    setObjectName(QStringLiteral("propListDTEdit"));
    hide();
}

void CPropListDTEdit::Show(const QDateTime& value)
{
    setDateTime(value);
    m_shown = dateTime();
}

void CPropListDTEdit::keyPressEvent(QKeyEvent* event)
{
    if (m_list->EditorKey(event->key()))
        return;
    QDateTimeEdit::keyPressEvent(event);
}

#include "manager/shell/dlg_find.h"

#include <QLayout>
#include <QScreen>
#include <QStyle>

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "common/text.h"
#include "manager/data/grid_rowset.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/field_label.h"
#include "manager/shell/grid.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

namespace {

constexpr int kRowHeight = 20;
// The pattern is bound as a text of at most 255 characters, "%" included.
constexpr int kMaxSearchText = 254;

// The same key again, for another widget.
void ForwardKey(QWidget* target, const QKeyEvent* key)
{
    QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(),
                   static_cast<ushort>(key->count()));
    QCoreApplication::sendEvent(target, &copy);
}

} // namespace

CDlgFind::CDlgFind(bool showButton, QWidget* parent) : QDialog(parent), m_bShowButton(showButton)
{
    m_grid = new CGrid(this);
    m_grid->setObjectName(QStringLiteral("grid1136"));
    m_grid->SetRowHeight(kRowHeight);

    m_searchBox = new QGroupBox(QStringLiteral("По ..."), this);
    m_searchBox->setObjectName(QStringLiteral("group1140"));
    m_edit = new QLineEdit(m_searchBox);
    m_edit->setObjectName(QStringLiteral("edit1051"));
    m_edit->setMaxLength(kMaxSearchText);
    // A character the code page lacks would be searched as '?' and find what it is not.
    SearchTextOnly(m_edit);
    m_selectAll = new CButtonCtrl(QStringLiteral("Выбрать все"), m_searchBox);
    m_selectAll->setObjectName(QStringLiteral("button1194"));
    m_selectAll->setAutoDefault(false);
    m_selectAll->hide();

    auto* search = new QHBoxLayout(m_searchBox);
    search->setContentsMargins(8, 4, 8, 8);
    search->addWidget(m_edit, 1);
    search->addWidget(m_selectAll);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(m_grid, 1);
    layout->addWidget(m_searchBox);
    resize(560, 420);

    for (QWidget* w : {static_cast<QWidget*>(m_grid), static_cast<QWidget*>(m_edit), static_cast<QWidget*>(m_selectAll)})
        w->installEventFilter(this);
    connect(m_edit, &QLineEdit::textChanged, this, &CDlgFind::OnSearchTextChanged);
    connect(m_selectAll, &QPushButton::clicked, this, [this] { OnSelectAll(); });
}

CDlgFind::~CDlgFind() = default;

void CDlgFind::OnInitDialog()
{
    setWindowIcon(ShellIcon(IDI_FIND));
    setWindowTitle(m_strCaption);
    m_selectAll->setVisible(m_bShowButton);
    m_edit->setFocus();
    InitList();
}

void CDlgFind::InitList() {}

void CDlgFind::OnSearchColumnChanged(int, int) {}

void CDlgFind::OnSelectAll() {}

void CDlgFind::setVisible(bool visible)
{
    if (visible && !m_initialised) {
        m_initialised = true;
        try {
            OnInitDialog();
        } catch (...) {
            ReportCurrentException(this);
            QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        }
    }
    QDialog::setVisible(visible);
}

void CDlgFind::BindRowset(std::unique_ptr<CGridRowset> rowset)
{
    rowset->m_strBaseFilter = m_strBaseFilter;
    if (!rowset->m_arrCaption.empty())
        ShowChoiceCaption(rowset->SelectSort(0));
    // The grid has shown why it could not open the list; an empty find dialog is of no use.
    if (!m_grid->SetRowset(std::move(rowset))) {
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    // Wide enough for every fitted column, as far as the screen allows.
    int columns = 0;
    for (int c = 0; c < m_grid->ColumnCount(); ++c)
        columns += m_grid->FittedWidth(c);
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    const int chrome = margins.left() + margins.right() + 2 * m_grid->frameWidth() +
                       m_grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_grid);
    int wanted = columns + chrome;
    if (const QScreen* s = screen())
        wanted = std::min(wanted, s->availableGeometry().width() * 9 / 10);
    if (wanted > width())
        resize(wanted, height());
}

void CDlgFind::ShowChoiceCaption(const std::string& caption)
{
    m_searchBox->setTitle(FromCp1251(caption));
    // The box's refusals name it by what it searches.
    SetFieldLabel(m_edit, FromCp1251(caption));
}

void CDlgFind::OnSearchTextChanged(const QString& text)
{
    CGridRowset* rowset = m_grid->Rowset();
    if (!rowset)
        return;
    // The pattern is a bound value: quotes need nothing, and "%" and "_" keep their LIKE meaning.
    const std::string before = rowset->m_strPattern;
    const std::string pattern = Utf8ToCp1251(text.toStdString()) + "%";
    // Given up, the list and its current row stay as they were, and so does the text they were
    // read for (before the box says so).
    if (!m_grid->Search([&](CGridRowset& rs) { rs.m_strPattern = pattern; },
                        [&](CGridRowset& rs) {
                            rs.m_strPattern = before;
                            const QSignalBlocker quiet(m_edit);
                            m_edit->setText(m_searched);
                        }))
        return;
    m_searched = text;
    m_grid->SelectRow(0);
    m_grid->scrollToTop();
}

void CDlgFind::SwitchSearchColumn(bool backward)
{
    CGridRowset* rowset = m_grid->Rowset();
    if (!rowset || rowset->m_arrCaption.empty())
        return;
    const int last = static_cast<int>(rowset->m_arrCaption.size()) - 1;
    const int old = rowset->m_nSearchColumn;
    const int choice = backward ? (old < 1 ? last : old - 1) : (old >= last ? 0 : old + 1);
    m_grid->Search(
        [&](CGridRowset& rs) {
            ShowChoiceCaption(rs.SelectSort(choice));
            OnSearchColumnChanged(old, choice);
        },
        [&](CGridRowset& rs) {
            ShowChoiceCaption(rs.SelectSort(old));
            OnSearchColumnChanged(choice, old);
        });
}

bool CDlgFind::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress && isVisible())
        if (PreTranslateMessage(static_cast<QWidget*>(watched), static_cast<QKeyEvent*>(event)))
            return true;
    return QDialog::eventFilter(watched, event);
}

bool CDlgFind::PreTranslateMessage(QWidget* target, QKeyEvent* key)
{
    switch (key->key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Tab never moves the focus here: it chooses the search column.
        SwitchSearchColumn(key->key() == Qt::Key_Backtab || (key->modifiers() & Qt::ShiftModifier));
        return true;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (target == m_grid)
            return false;
        m_grid->setFocus();
        ForwardKey(m_grid, key);
        return true;
    default:
        break;
    }
    const QString text = key->text();
    if (target != m_edit && !text.isEmpty() && text.at(0).isPrint()) {
        m_edit->setFocus();
        ForwardKey(m_edit, key);
        return true;
    }
    return false;
}

void CDlgFind::keyPressEvent(QKeyEvent* event)
{
    // Enter (or a double click in the list) ends the dialog with OK, as the dialog's default.
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

const RowValues* CDlgFind::ChosenRow() {
    CGridRowset* rs = m_grid->Rowset();
    const int row = m_grid->CurrentRow();
    if (!rs || row < 0 || m_grid->ItemCount() == 0) return nullptr;
    try {
        // A row the window does not hold is read off the interface thread.
        if (rs->HeldIndex(row) < 0) m_grid->Read(ReadFor::Look, [row](CGridRowset& r) { r.GetRowIndex(row); });
        const int slot = rs->HeldIndex(row);
        return slot < 0 ? nullptr : &rs->Slot(slot);
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return nullptr;
    }
}

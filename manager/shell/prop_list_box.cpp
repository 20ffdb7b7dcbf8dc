/*
 * Paints and edits a list of named values bound to the owner's variables. m_items owns the items;
 * m_rows holds the shown ones in the order of the widget's own rows, and m_nPosition is an item's
 * index there, or -1 while it is hidden. BeginEdit puts a shared editor over the value cell or
 * runs a dialog, EndEdit takes the result into the bound variable, and CancelEdit drops it.
 * m_pEdited is the item under edit and is cleared before an edit is wound up, so that a focus
 * change on the way finds nothing to commit. m_syncing is set while m_rows and the widget's rows
 * may differ.
 */
#include "manager/shell/prop_list_box.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "manager/shell/field_label.h"
#include "manager/shell/file_dialog.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

namespace {

const QColor kGrid(200, 200, 200);
const QColor kHeader(243, 243, 239);
const QColor kHighlight(150, 200, 255);
constexpr int kIcon = 16;

// Rows are painted by the list itself, 20 pixels high.
class CPropListDelegate : public QStyledItemDelegate {
public:
    explicit CPropListDelegate(CPropListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        m_list->DrawItem(*p, option.rect, index.row(), option.state & QStyle::State_Selected,
                         option.state & QStyle::State_HasFocus);
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The width plays no part: painting takes the rectangle the view gives. As the item sizes
        // are uniform, one height serves the whole list.
        return {0, CPropListBox::kRowHeight};
    }

private:
    // Not owned: the list is the delegate's QObject parent and deletes it.
    CPropListBox* m_list;
};

// A 3-D frame: top and left in one colour, bottom and right in the other.
void Draw3dRect(QPainter& p, int x, int y, int cx, int cy, const QColor& topLeft, const QColor& bottomRight)
{
    // The top and left lines stop one pixel short, so both shared corners get the second colour:
    // with x = 0 and cx = 10 the top line covers 0 to 8 and the right line stands at 9.
    p.setPen(topLeft);
    p.drawLine(x, y, x + cx - 2, y);
    p.drawLine(x, y, x, y + cy - 2);
    p.setPen(bottomRight);
    p.drawLine(x + cx - 1, y, x + cx - 1, y + cy - 1);
    p.drawLine(x, y + cy - 1, x + cx - 1, y + cy - 1);
}

// "Name (*.x)|*.x|..." as Qt's name filters.
QStringList NameFilters(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    // Labels and patterns come in pairs; a single part left at the end, such as the empty one
    // after a closing bar, is not reached.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            continue;
        QString pattern = parts[i + 1];
        // Qt separates the patterns of one filter by spaces: "Logs|*.log;*.txt|" becomes "Logs
        // (*.log *.txt)". A label with parentheses of its own is passed on as it is, and its
        // pattern part is ignored.
        pattern.replace(QLatin1Char(';'), QLatin1Char(' '));
        out << (parts[i].contains(QLatin1Char('(')) ? parts[i] : parts[i] + " (" + pattern + ")");
    }
    return out;
}

// Point in a rectangle given by its corners, right and bottom edges excluded.
bool Inside(int x, int y, int left, int top, int right, int bottom)
{
    return x >= left && x < right && y >= top && y < bottom;
}

// The kinds for which a press anywhere in the value cell starts an edit. A check row reacts on its
// box alone, so it is not among them.
bool HasValueEditor(int kind)
{
    switch (kind) {
    case PLK_EDIT:
    case PLK_FOLDER:
    case PLK_FILE:
    case PLK_PASSWORD:
    case PLK_CHOICE:
    case PLK_DIALOG:
    case PLK_IPADDRESS:
    case PLK_DATETIME: return true;
    default: return false;
    }
}

} // namespace

CPropListBox::CPropListBox(QWidget* parent) : QListWidget(parent)
{
    setItemDelegate(new CPropListDelegate(this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // One step of the scroll bar is then one row, which wheelEvent counts on.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Qt's own item editing stays off; edits start in BeginEdit.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Value rows are filled with white, and the area below the last row has to match them under
    // any theme.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);

    // One editor of each sort serves all rows; BeginEdit moves it over the cell being edited.
    m_edit = new CPropListEdit(this);
    m_popup = new CPropListPopup(this);
    m_ipEdit = new CPropListIPEdit(this);
    m_dtEdit = new CPropListDTEdit(this);

    connect(this, &QListWidget::currentRowChanged, this, &CPropListBox::OnSelChange);
    // Lets eventFilter end an open edit before the scroll bar handles a press.
    verticalScrollBar()->installEventFilter(this);
}

CPropListBox::~CPropListBox()
{
    // No edit may commit into the owner's variables while the list goes away.
    m_pEdited = nullptr;
    // With m_pEdited null, EndEdit and CancelEdit return at once, whatever hiding an editor sets
    // off.
    HideEditors();
}

void CPropListBox::LoadIcons()
{
    // The constructor does not call this; rows painted before it has run have no pictures.
    m_iconChecked = ShellIcon(IDI_CHECKED);
    m_iconUnchecked = ShellIcon(IDI_UNCHECKED);
    m_iconEditable = ShellIcon(IDI_EDITABLE);
    m_iconReadOnly = ShellIcon(IDI_READONLY);
}

CPropListItem* CPropListBox::Item(int row) const
{
    // Null for a row outside the list, so a caller may pass currentRow() as it is, also when that
    // is -1.
    return row >= 0 && row < RowCount() ? m_rows[size_t(row)] : nullptr;
}

// ---- rows ----

void CPropListBox::Renumber()
{
    // Has to follow an insertion or removal in the middle of m_rows, since the rows behind it
    // shift by one.
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i]->m_nPosition = int(i);
}

void CPropListBox::InsertRow(int index, CPropListItem* item)
{
    // Changing the widget's rows can emit currentRowChanged while m_rows is out of step; m_syncing
    // makes OnSelChange ignore it. The earlier value is put back rather than false, so that calls
    // may nest. The index must lie between 0 and RowCount().
    const bool wasSyncing = std::exchange(m_syncing, true);
    m_rows.insert(m_rows.begin() + index, item);
    insertItem(index, item->m_strName);
    m_syncing = wasSyncing;
}

void CPropListBox::RemoveRow(int index)
{
    const bool wasSyncing = std::exchange(m_syncing, true);
    m_rows.erase(m_rows.begin() + index);
    // takeItem hands over the widget's row, which is deleted at the end of this method. The
    // CPropListItem itself lives on in m_items and can be shown again.
    std::unique_ptr<QListWidgetItem> row(takeItem(index));
    m_syncing = wasSyncing;
}

void CPropListBox::ShowChildren(CPropListItem* group, bool show)
{
    if (show) {
        // A group that is itself hidden has no row to put children under.
        if (group->m_nPosition < 0)
            return;
        for (size_t i = 0; i < group->m_children.size(); ++i) {
            CPropListItem* child = group->m_children[i];
            if (child->m_nPosition >= 0)
                continue;
            // Child i belongs i + 1 rows below its group: with the group at row 4, child 0 goes to
            // row 5 and child 1 to row 6. The cap keeps the index within the list when fewer rows
            // stand there.
            InsertRow(std::min(group->m_nPosition + 1 + int(i), RowCount()), child);
            // Gives the child its position, until now -1, and moves on those of the rows below.
            Renumber();
        }
    } else {
        for (CPropListItem* child : group->m_children) {
            if (child->m_nPosition < 0)
                continue;
            // Cancelled while the child still has its row, because CancelEdit repaints it by
            // position.
            if (child == m_pEdited)
                CancelEdit();
            RemoveRow(child->m_nPosition);
            Renumber();
            // Renumber no longer reaches an item taken out of m_rows, so the mark for hidden is
            // set by hand.
            child->m_nPosition = -1;
        }
    }
    viewport()->update();
}

CPropListItem* CPropListBox::AddItem(CPropListItem* parent, const QString& name, int kind, int type)
{
    // The pointer handed out stays good until RemoveAll or the end of the list: when m_items
    // grows, the unique_ptr moves and the item does not.
    m_items.push_back(std::make_unique<CPropListItem>(this, -1, name, kind, type));
    CPropListItem* item = m_items.back().get();
    item->m_nNameWidth = m_nNameWidth;
    if (parent)
        parent->m_children.push_back(item);
    if (parent && parent->m_nKind == PLK_CHECKGROUP) {
        // Checking the group now shows its children, the new one included.
        if (!parent->IsChecked() || item->m_nPosition >= 0)
            return item;
    }
    // New rows go to the end of the list, not behind the parent's other children, so the order of
    // the calls is the order of the rows. Nothing behind the new row shifts, hence no Renumber.
    item->m_nPosition = RowCount();
    InsertRow(RowCount(), item);
    return item;
}

CPropListItem* CPropListBox::AddGroup(const QString& name)
{
    return AddItem(nullptr, name, PLK_GROUP, PLV_STRING);
}

CPropListItem* CPropListBox::AddStringItem(CPropListItem* parent, const QString& name, QString* value, int maxLength)
{
    CPropListItem* item = AddItem(parent, name, PLK_EDIT, PLV_STRING);
    item->m_nMaxLength = maxLength;
    item->BindString(value);
    return item;
}

CPropListItem* CPropListBox::AddTextItem(CPropListItem* parent, const QString& name, char* buffer, int maxLength)
{
    CPropListItem* item = AddItem(parent, name, PLK_EDIT, PLV_CHARS);
    item->m_nMaxLength = maxLength;
    // The item keeps the bare pointer: the buffer must outlive it, or RemoveAll must come first.
    item->m_pChars = buffer;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddUIntItem(CPropListItem* parent, const QString& name, unsigned* value, int maxLength)
{
    CPropListItem* item = AddItem(parent, name, PLK_EDIT, PLV_UINT);
    item->m_nMaxLength = maxLength;
    item->m_pUInt = value;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddFileNameItem(CPropListItem* parent, const QString& name, QString* folder,
                                             const QString& fileName, const QString& filter)
{
    CPropListItem* item = AddItem(parent, name, PLK_FOLDER, PLV_STRING);
    item->BindString(folder);
    // Only the folder is bound. The file name merely completes the path the dialog starts from,
    // and BeginFileEdit cuts it off the chosen path again.
    item->m_strFileName = fileName;
    item->m_strFilter = filter;
    return item;
}

CPropListItem* CPropListBox::AddFilePathItem(CPropListItem* parent, const QString& name, QString* path,
                                             const QString& defExt, const QString& filter)
{
    CPropListItem* item = AddItem(parent, name, PLK_FILE, PLV_STRING);
    item->BindString(path);
    item->m_strDefExt = defExt;
    item->m_strFilter = filter;
    return item;
}

CPropListItem* CPropListBox::AddFilePathItemA(CPropListItem* parent, const QString& name, char* buffer,
                                              int maxLength, const QString& defExt, const QString& filter)
{
    CPropListItem* item = AddItem(parent, name, PLK_FILE, PLV_CHARS);
    // This path ends up in a char buffer, so unlike one bound to a QString it has a length, and
    // BeginFileEdit refuses a longer choice.
    item->m_nMaxLength = maxLength;
    item->m_pChars = buffer;
    item->m_strDefExt = defExt;
    item->m_strFilter = filter;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddCheckItem(CPropListItem* parent, const QString& name, int* flag)
{
    CPropListItem* item = AddItem(parent, name, PLK_CHECK, PLV_FLAG);
    item->m_pFlag = flag;
    // Any nonzero flag counts as checked; an item without a flag starts unchecked.
    item->m_nCheck = flag && *flag != 0;
    return item;
}

CPropListItem* CPropListBox::AddTextChoiceItem(CPropListItem* parent, const QString& name, char* buffer, int maxLength)
{
    // The choices are not part of this call and should be in m_arrChoices before the next paint:
    // SyncItems marks a choice item with fewer than two as read-only, and adding more later does
    // not by itself lift that mark.
    CPropListItem* item = AddItem(parent, name, PLK_CHOICE, PLV_CHARS);
    item->m_nMaxLength = maxLength;
    item->m_pChars = buffer;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddByteChoiceItem(CPropListItem* parent, const QString& name, unsigned char* value)
{
    CPropListItem* item = AddItem(parent, name, PLK_CHOICE, PLV_BYTE);
    item->m_pByte = value;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddIntChoiceItem(CPropListItem* parent, const QString& name, int* value)
{
    CPropListItem* item = AddItem(parent, name, PLK_CHOICE, PLV_INT);
    item->m_pInt = value;
    item->FormatValue();
    return item;
}

CPropListItem* CPropListBox::AddDialogItem(CPropListItem* parent, const QString& name, IPropListItemDlg* dialog,
                                           void* value)
{
    CPropListItem* item = AddItem(parent, name, PLK_DIALOG, PLV_DIALOG);
    item->m_pDialog = dialog;
    item->m_pDialogValue = value;
    // The dialog turns the value into text, as the list does not know its type. Without a dialog
    // the row can be selected, but editing it does nothing.
    if (dialog)
        item->m_strText = dialog->GetValueText(value);
    return item;
}

void CPropListBox::SetNameWidth(int width)
{
    // Kept in the list as well, because AddItem hands it to items added later.
    m_nNameWidth = width;
    for (auto& item : m_items)
        item->m_nNameWidth = width;
    viewport()->update();
}

void CPropListBox::FitNameWidth(int least)
{
    // A value row draws its name from x = 40 and leaves 2 pixels before the column line; a few
    // more keep the longest name off the line.
    const QFontMetrics fm(font());
    // Hidden children are measured too, so that checking a group never calls for a wider column;
    // headers draw across the whole row and do not count. A longest name of 120 pixels gives 40 +
    // 120 + 8 = 168.
    int width = least;
    for (const auto& item : m_items)
        if (item->m_nKind != PLK_GROUP && item->m_nKind != PLK_CHECKGROUP)
            width = std::max(width, 40 + fm.horizontalAdvance(item->m_strName) + 8);
    SetNameWidth(width);
}

void CPropListBox::EnableEditing(int flag)
{
    // An editor must not stay open over a row that becomes read-only; what was typed in it is
    // dropped.
    if (!flag)
        CancelEdit();
    // Switching editing on clears the mark on choice rows as well; the next paint sets it again
    // for those with fewer than two choices.
    for (CPropListItem* item : m_rows)
        item->m_bReadOnly = flag ? 0 : 1;
    viewport()->update();
}

void CPropListBox::RemoveAll()
{
    // Hiding the editors must not commit into items about to be deleted. The owner gets no
    // PLN_CANCELEDIT for an edit dropped this way.
    m_pEdited = nullptr;
    HideEditors();
    const bool wasSyncing = std::exchange(m_syncing, true);
    clear();
    m_syncing = wasSyncing;
    // m_rows points at items that m_items owns, so it is emptied before they are deleted.
    m_rows.clear();
    m_items.clear();
    // The old index means nothing in a refilled list, and OnSelChange would go back to it.
    m_nLastSel = -1;
}

// ---- selection, painting state ----

void CPropListBox::OnSelChange(int row)
{
    if (m_syncing)
        return;
    if (row < 0) {
        // The current row was lost: go back to the last one, if the list still has it.
        if (m_nLastSel >= 0 && m_nLastSel < RowCount())
            setCurrentRow(m_nLastSel);
        return;
    }
    if (m_rows[size_t(row)]->m_nKind == PLK_GROUP) {
        // A header is stepped over in the direction of travel: coming up from row 5 to a header at
        // 4 leads to 3, coming down from 3 leads to 5. A header at row 0 has nothing above it, so
        // the step goes down.
        const int next = (m_nLastSel > row && row != 0) ? row - 1 : row + 1;
        if (next >= 0 && next < RowCount()) {
            // This comes back here through currentRowChanged. m_nLastSel still holds the row the
            // move began at, so several headers in a row are crossed in one direction. With no row
            // on that side the header stays current.
            setCurrentRow(next);
            return;
        }
    }
    m_nLastSel = row;
}

// The owner may change bound flags behind the list's back: the next paint picks them up (a check
// group then shows or hides its children), and a choice list with fewer than two choices is
// read-only.
void CPropListBox::SyncItems()
{
    // A copy, because IsChecked can add or remove rows in m_rows while the loop runs.
    const std::vector<CPropListItem*> rows = m_rows;
    for (CPropListItem* item : rows) {
        // A group handled earlier in this pass may have hidden the item since the copy was made.
        if (item->m_nPosition < 0)
            continue;
        // Called for its effect; the result is not needed here.
        if (item->m_nKind == PLK_CHECK || item->m_nKind == PLK_CHECKGROUP)
            item->IsChecked();
        if (item->m_nKind == PLK_CHOICE && item->m_arrChoices.size() < 2)
            item->m_bReadOnly = 1;
    }
}

bool CPropListBox::viewportEvent(QEvent* event)
{
    // Done before the view starts to paint: by the time DrawItem runs, the view is walking its
    // rows, and none may come or go.
    if (event->type() == QEvent::Paint && !m_syncing)
        SyncItems();
    return QListWidget::viewportEvent(event);
}

QRect CPropListBox::RowRect(int row) const
{
    // In viewport coordinates; an empty rectangle for a row the widget does not have, such as -1.
    const QListWidgetItem* it = item(row);
    return it ? visualItemRect(it) : QRect();
}

void CPropListBox::RepaintRow(int row)
{
    // An item hidden in the meantime has position -1 and needs no repaint.
    if (row >= 0 && row < RowCount())
        viewport()->update(RowRect(row));
}

// ---- drawing ----

void CPropListBox::DrawItem(QPainter& p, const QRect& rect, int row, bool selected, bool focused)
{
    CPropListItem* item = Item(row);
    if (!item)
        return;
    // DrawHeader and DrawValueRow take the selection state from the item.
    item->m_bSelected = selected;
    item->m_bFocused = focused;
    if (item->m_nKind == PLK_CHOICE && item->m_arrChoices.size() < 2)
        item->m_bReadOnly = 1;
    p.save();
    // From here on (0, 0) is the row's top left corner, for the two methods called below as well.
    p.translate(rect.topLeft());
    const int w = rect.width(), h = rect.height();
    p.setClipRect(0, 0, w, h);
    p.setFont(font());
    if (item->m_nKind == PLK_GROUP || item->m_nKind == PLK_CHECKGROUP)
        DrawHeader(p, item, w, h);
    else
        DrawValueRow(p, item, w, h);
    // The row is framed as one pixel higher: its bottom line is the next row's top (the last
    // row closes the list).
    p.setPen(kGrid);
    p.setBrush(Qt::NoBrush);
    // The outline of drawRect reaches one pixel beyond its size: with h = 20 the bottom line falls
    // on y = 20, outside the clip, and for the last row on 19, where it shows.
    p.drawRect(0, 0, w - 1, row == RowCount() - 1 ? h - 1 : h);
    p.restore();
}

void CPropListBox::DrawHeader(QPainter& p, CPropListItem* item, int w, int h)
{
    p.fillRect(0, 0, w, h, kHeader);
    // The top and left lines have the fill colour, so only the darker right and bottom lines are
    // seen, as a shadow in two steps.
    Draw3dRect(p, 0, 1, w - 1, h - 2, kHeader, QColor(226, 223, 214));
    Draw3dRect(p, 0, 2, w - 2, h - 4, kHeader, QColor(236, 235, 230));
    int x = 5;
    if (item->m_nKind == PLK_CHECKGROUP) {
        if (item->m_bSelected && item->m_bFocused) {
            p.setPen(kHighlight);
            // With h = 20 the outline runs from (3, 2) to (19, 17), around the box that
            // mousePressEvent reacts to.
            p.drawRect(3, 2, 20 - 3 - 1, h - 2 - 2 - 1);
        }
        p.drawPixmap(4, 3, (item->m_nCheck ? m_iconChecked : m_iconUnchecked).pixmap(kIcon, kIcon));
        x = 23;
    }
    p.setPen(Qt::black);
    p.drawText(QRect(x, 0, w - x, h - 2), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, item->m_strName);
}

void CPropListBox::DrawValueRow(QPainter& p, CPropListItem* item, int w, int h)
{
    const int n = m_nNameWidth;
    p.fillRect(0, 0, w, h, Qt::white);
    p.setPen(kGrid);
    p.drawLine(n, 0, n, h);
    // Both corners belong to the rectangle: with n = 150 the fill covers x = 36 to 147 and leaves
    // the column line at 150 clear.
    if (item->m_bSelected && item->m_bFocused)
        p.fillRect(QRect(QPoint(36, 2), QPoint(n - 3, h - 3)), kHighlight);
    p.setPen(Qt::black);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    p.drawText(QRect(40, 0, std::max(0, n - 42), h), flags, item->m_strName);
    if (item->m_nKind == PLK_CHECK) {
        // The 16 pixels from n + 6 are also the click area in mousePressEvent; move both together.
        p.drawPixmap(n + 6, 3, (item->m_nCheck ? m_iconChecked : m_iconUnchecked).pixmap(kIcon, kIcon));
        p.drawText(QRect(n + 25, 0, std::max(0, w - 30 - n - 25), h), flags,
                   item->m_nCheck ? QStringLiteral("Да") : QStringLiteral("Нет"));
    } else if (item->m_nKind == PLK_PASSWORD) {
        // The same asterisks for any value, so that neither its length nor its being empty shows.
        p.drawText(QRect(n + 6, 0, std::max(0, w - 8 - n - 6), h), flags, QStringLiteral("**********"));
    } else {
        // Never negative, also when the list is narrower than its name column. Only a file path is
        // shortened in the middle; other texts, folders included, lose their end.
        const int width = std::max(0, w - 8 - n - 6);
        p.drawText(QRect(n + 6, 0, width, h), flags, FitValue(item->FormatValue(), width, item->m_nKind == PLK_FILE));
    }
    p.drawPixmap(19, 3, (item->m_bReadOnly ? m_iconReadOnly : m_iconEditable).pixmap(kIcon, kIcon));
}

QString CPropListBox::FitValue(const QString& text, int width, bool path) const
{
    const QFontMetrics fm(font());
    if (fm.horizontalAdvance(text) <= width)
        return text;
    if (path) {
        // The start of the path, a marker and the file name.
        const qsizetype first = text.indexOf(QLatin1Char('/'));
        // "/data/in/list.txt" becomes "/ .../list.txt". The result is not measured again, so a
        // long file name can still be clipped by the cell. A text without a slash is cut at its
        // end below.
        if (first >= 0)
            return text.left(first) + QStringLiteral("/ .../") + text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    }
    int fit = 0;
    while (fit < text.size() && fm.horizontalAdvance(text.left(fit + 1)) <= width)
        ++fit;
    // Three characters give way to the marker: if 10 fit, 7 stay in front of it. With three or
    // fewer nothing would be left, and the marker stands alone.
    if (fit <= 3)
        return QStringLiteral(" ...");
    return text.left(fit - 3) + QStringLiteral(" ...");
}

// ---- edit cycle ----

void CPropListBox::Post(int message, void* value)
{
    // Posted: the owner handles it after the list has finished the edit.
    QMetaObject::invokeMethod(this, [this, message, value] { emit Notify(message, value); }, Qt::QueuedConnection);
}

bool CPropListBox::IsEditable(CPropListItem* item) const
{
    if (item->m_bReadOnly)
        return false;
    // Asked here too, since the choices may have changed after the last paint set the read-only
    // mark.
    return !(item->m_nKind == PLK_CHOICE && item->m_arrChoices.size() < 2);
}

void CPropListBox::HideEditors()
{
    // Hiding an editor that has the focus moves the focus, so callers set m_pEdited to null first.
    m_edit->hide();
    m_popup->hide();
    m_ipEdit->hide();
    m_dtEdit->hide();
}

void CPropListBox::BeginEdit(int row)
{
    CPropListItem* item = Item(row);
    // A second press on the row being edited leaves its editor and the typed text alone.
    if (!item || item == m_pEdited || !IsEditable(item))
        return;
    // Goes out before the edit in progress is ended, so the owner hears of this one ahead of the
    // other's PLN_ENDEDIT.
    Send(PLN_BEGINEDIT);
    EndEdit();
    if (m_pEdited)   // the edit before holds a number it refused
        return;
    m_pEdited = item;
    // The item's own position holds even if rows have moved since the caller looked up the index.
    const QRect r = RowRect(item->m_nPosition);
    const int L = r.left(), T = r.top(), R = r.left() + r.width(), B = r.top() + r.height(), N = m_nNameWidth;
    switch (item->m_nKind) {
    case PLK_CHECKGROUP:
    case PLK_CHECK:
        // A check has no editor: it flips at once, and EndEdit only closes the cycle.
        item->SetCheck(!item->IsChecked());
        Post(PLN_VALUECHANGED, item->m_pFlag);
        EndEdit();
        break;
    case PLK_EDIT:
    case PLK_PASSWORD:
        // One box serves every row: it takes this row's rules before its value, so that nothing
        // of the row edited before judges this one.
        m_edit->setEchoMode(item->m_nKind == PLK_PASSWORD ? QLineEdit::Password : QLineEdit::Normal);
        m_edit->m_nType = item->m_nType;
        m_edit->m_nMaxLength = item->m_nMaxLength;
        m_edit->m_nDecimals = item->m_nDecimals;
        m_edit->m_strTakes = item->HoldsText() ? QString() : NamedRefusal(item->m_strName, item->TakesText());
        SetFieldLabel(m_edit, item->m_strName);
        // An item with decimals gets one character more, room for the separator: a length of 8
        // allows 9.
        SetLengthLimit(m_edit, item->m_nMaxLength + (item->m_nDecimals > 0 ? 1 : 0));
        // Shown whole even when longer (a value another program stored): the limit holds for
        // what is typed and pasted.
        SetShownText(m_edit, item->FormatValue());
        m_edit->selectAll();
        // The left edge is where DrawValueRow starts the value.
        m_edit->setGeometry(L + N + 6, T + 4, R - N - L - 14, B - T - 4);
        m_edit->show();
        m_edit->setFocus();
        break;
    case PLK_FOLDER:
    case PLK_FILE:
        // The dialog has run to its end when this returns; EndEdit is left with the notice, the
        // focus and the repaint.
        BeginFileEdit(item);
        EndEdit();
        break;
    case PLK_CHOICE:
        BeginChoiceEdit(item, r);
        break;
    case PLK_DIALOG:
        BeginDialogEdit(item);
        EndEdit();
        break;
    case PLK_IPADDRESS:
        // The four byte pointers are dereferenced below, so an item that lacks one gets no editor.
        if (!item->HasAllIpBytes()) {
            EndEdit();
            break;
        }
        m_ipEdit->SetAddress({*item->m_pIp[0], *item->m_pIp[1], *item->m_pIp[2], *item->m_pIp[3]});
        m_ipEdit->setGeometry(L + N + 1, T + 1, R - N - L, B - T - 1);
        m_ipEdit->show();
        m_ipEdit->FocusFirst();
        break;
    case PLK_DATETIME: {
        static const char* const formats[] = {"dd.MM.yyyy HH:mm:ss", "dd.MM.yyyy", "HH:mm:ss"};
        // A date item keeps its display mode in m_nMaxLength, used as an index into formats;
        // anything outside 0 to 2 falls back to date and time.
        const int mode = item->m_nMaxLength >= 0 && item->m_nMaxLength <= 2 ? item->m_nMaxLength : 0;
        m_dtEdit->setDisplayFormat(QString::fromLatin1(formats[mode]));
        m_dtEdit->setCalendarPopup(mode != PLD_TIME);
        const QDateTime value = item->DateValue();
        // An item without a valid date opens at the present moment, and EndDateEdit stores what
        // the field holds then, even if the user changed nothing.
        m_dtEdit->Show(value.isValid() ? value : QDateTime::currentDateTime());
        m_dtEdit->setGeometry(L + N, T, R - N - L, B - T);
        m_dtEdit->show();
        m_dtEdit->setFocus();
        break;
    }
    default:
        // Group headers end up here: nothing to edit, but m_pEdited must not stay set.
        EndEdit();
        break;
    }
    RepaintRow(item->m_nPosition);
}

void CPropListBox::BeginFileEdit(CPropListItem* item)
{
    const QString current = item->FormatValue();
    const QString path = item->m_nKind == PLK_FOLDER ? current + item->m_strFileName : current;
    QFileDialog dlg(parentWidget(), QString(), StartPath(path));
    PrepareFileDialog(dlg);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setFileMode(QFileDialog::AnyFile); // the folder must exist, the file need not
    const QStringList filters = NameFilters(item->m_strFilter);
    if (!filters.isEmpty())
        dlg.setNameFilters(filters);
    if (!item->m_strDefExt.isEmpty())
        dlg.setDefaultSuffix(item->m_strDefExt);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    QString chosen = dlg.selectedFiles().first();
    if (item->m_nKind == PLK_FOLDER)
        chosen = chosen.left(chosen.lastIndexOf(QLatin1Char('/')) + 1);
    // This check and the length check come before ParseValue, so a refused path leaves the bound
    // value as it was.
    if (!TextFitsCodePage(parentWidget(), chosen, m_codePageMessage))
        return;
    if (const QString refusal = TooLongFor(item, chosen); !refusal.isEmpty()) {
        QMessageBox::warning(parentWidget(), QStringLiteral("Ошибка"), refusal);
        return;
    }
    // Choosing the same path again is no change and sends no notice.
    if (chosen != current) {
        item->ParseValue(chosen);
        Post(PLN_VALUECHANGED, item->GetValuePtr());
    }
}

void CPropListBox::BeginChoiceEdit(CPropListItem* item, const QRect& r)
{
    m_popup->clear();
    m_popup->addItems(item->m_arrChoices);
    const int h = CPropListPopup::kRowHeight, b = m_popup->frameWidth();
    const int n = int(item->m_arrChoices.size());
    const int T = r.top(), B = r.top() + r.height(), R = r.left() + r.width();
    const QRect client = viewport()->rect();
    // The larger of the spaces above and below the row, less the popup's frame.
    const int room = std::max(T - client.top() - 2 * b, client.bottom() + 1 - B - 2 * b);
    int height = 10 * h + 2 * b < room ? 10 * h + 2 * b : room;
    // Cut to whole rows. With rows of 16, a frame of 1 and room for 100, the height becomes 96,
    // which is six rows; three choices then need only 48 + 2 = 50.
    height -= height % h;
    height = std::min(height, n * h) + 2 * b;
    const int x = r.left() + m_nNameWidth;
    // The popup opens below the row when its last line still falls inside the viewport, otherwise
    // above it.
    const bool below = client.contains(QPoint(x + 1, B + height - 1));
    m_popup->setGeometry(x, below ? B : T - height, R - x, height);
    m_popup->show();
    m_popup->raise();
    // A value that is none of the choices leaves nothing selected, and EndChoice then keeps it.
    const QList<QListWidgetItem*> current = m_popup->findItems(item->FormatValue(), Qt::MatchExactly);
    m_popup->setCurrentItem(current.isEmpty() ? nullptr : current.first());
    m_popup->setFocus();
}

void CPropListBox::BeginDialogEdit(CPropListItem* item)
{
    if (!item->m_pDialog)
        return;
    item->m_pDialog->m_strCaption = item->m_strName;
    item->m_pDialog->SetValue(item->m_pDialogValue);
    // Nothing is parsed here: for a dialog item the list only passes on that the dialog was
    // accepted.
    if (item->m_pDialog->exec() == QDialog::Accepted)
        Post(PLN_VALUECHANGED, item->GetValuePtr());
}

// The focus goes back to the list after an edit, unless the user has moved it elsewhere.
bool CPropListBox::FocusWithList() const
{
    const QWidget* f = QApplication::focusWidget();
    // No focus widget at all counts as the list having the focus.
    return !f || f == this || isAncestorOf(f);
}

void CPropListBox::EndEdit()
{
    CPropListItem* item = m_pEdited;
    if (!item)
        return;
    // Cleared first: hiding the editor or opening a message box takes the focus away, and a call
    // that comes back here must find no edit.
    m_pEdited = nullptr;
    // Asked before the editor is hidden, since hiding it moves the focus.
    const bool refocus = FocusWithList();
    switch (item->m_nKind) {
    case PLK_EDIT:
    case PLK_PASSWORD:
        if (!EndEditBox(item)) {
            // The refused text stays open in its box: no PLN_ENDEDIT goes out, and BeginEdit,
            // finding m_pEdited set, does not open the next row.
            m_pEdited = item;
            return;
        }
        break;
    case PLK_CHOICE: EndChoice(item); break;
    case PLK_IPADDRESS: EndIPEdit(item); break;
    case PLK_DATETIME: EndDateEdit(item); break;
    default: break;
    }
    // The value notices of the steps above were queued by Post, so they reach the owner after this
    // one.
    Send(PLN_ENDEDIT);
    if (refocus)
        setFocus();
    RepaintRow(item->m_nPosition);
}

QString CPropListBox::TooLongFor(const CPropListItem* item, const QString& text)
{
    // A string item's length is its edit box's; a file path bound to a QString has none.
    const bool limited = item->m_nType == PLV_CHARS ||
                         (item->m_nType == PLV_STRING && (item->m_nKind == PLK_EDIT || item->m_nKind == PLK_PASSWORD));
    // A text of exactly m_nMaxLength characters still fits; an empty result means no refusal.
    if (!limited || text.size() <= item->m_nMaxLength)
        return {};
    return NamedRefusal(item->m_strName, LengthMessage(item->m_nMaxLength));
}

bool CPropListBox::EndEditBox(CPropListItem* item)
{
    const QString text = m_edit->text();
    // A value left as it was shown changes nothing, and is not held to today's bounds.
    if (text == item->FormatValue()) {
        m_edit->hide();
        return true;
    }
    // A text keeps every character it is stored, sent and shown with, and is never cut to its
    // length; a number is decimal.
    const QString foreign = item->HoldsText() ? FirstCharOutsideCp1251(text) : QString();
    // The first check that fails gives the message: characters, then the number, then the length.
    QString refusal;
    if (!foreign.isEmpty())
        refusal = m_codePageMessage(foreign);
    else if (!item->TakesNumber(text))
        refusal = NamedRefusal(item->m_strName, item->TakesText());
    else
        refusal = TooLongFor(item, text);
    if (!refusal.isEmpty()) {
        // The box takes the focus from the edit, which must not end the edit once more.
        const int commit = m_bCommitOnFocusLoss;
        m_bCommitOnFocusLoss = 0;
        QMessageBox::warning(this, QStringLiteral("Ошибка"), refusal);
        m_bCommitOnFocusLoss = commit;
        m_edit->setFocus();
        // A foreign character is selected by itself, ready to be typed over; its size is used
        // because one character may take two UTF-16 units. Any other refusal selects the whole
        // text.
        if (foreign.isEmpty())
            m_edit->selectAll();
        else
            m_edit->setSelection(static_cast<int>(text.indexOf(foreign)), static_cast<int>(foreign.size()));
        return false;
    }
    item->ParseValue(text);
    Post(PLN_VALUECHANGED, item->GetValuePtr());
    m_edit->hide();
    return true;
}

void CPropListBox::EndChoice(CPropListItem* item)
{
    const QListWidgetItem* sel = m_popup->currentItem();
    // Nothing chosen keeps the value, also one that is none of the choices.
    const bool chosen = sel && sel->isSelected();
    const QString text = chosen ? sel->text() : QString();
    if (chosen && text != item->FormatValue()) {
        item->ParseValue(text);
        Post(PLN_VALUECHANGED, item->GetValuePtr());
    }
    m_popup->hide();
}

void CPropListBox::EndIPEdit(CPropListItem* item)
{
    const std::array<unsigned, 4> a = m_ipEdit->Address();
    const QString text = QStringLiteral("%1.%2.%3.%4").arg(a[0]).arg(a[1]).arg(a[2]).arg(a[3]);
    if (text != item->FormatValue()) {
        if (item->HasAllIpBytes()) {
            // The parts come as unsigned and go into single bytes, so each has to lie within 0 to
            // 255.
            for (int i = 0; i < 4; ++i)
                *item->m_pIp[i] = static_cast<unsigned char>(a[size_t(i)]);
            // ParseValue is not used for an address, so the item's text is brought in step by
            // hand.
            item->m_strText = text;
        }
        // The address lies in four separate bytes; no one pointer stands for it, and the notice
        // carries null.
        Post(PLN_VALUECHANGED, nullptr);
    }
    m_ipEdit->hide();
}

void CPropListBox::EndDateEdit(CPropListItem* item)
{
    const QDateTime chosen = m_dtEdit->dateTime();
    const QDateTime old = item->DateValue();
    // A stored value left alone stays, also one beyond the field's range that it showed clamped.
    if (!old.isValid() || (chosen != old && !m_dtEdit->LeftAsShown())) {
        item->SetDateValue(chosen);
        Post(PLN_VALUECHANGED, item->GetValuePtr());
    }
    m_dtEdit->hide();
}

void CPropListBox::CancelEdit()
{
    CPropListItem* item = m_pEdited;
    if (!item)
        return;
    // As in EndEdit, an editor that loses the focus by being hidden must find nothing to commit;
    // the bound value stays as it was.
    m_pEdited = nullptr;
    const bool refocus = FocusWithList();
    HideEditors();
    Send(PLN_CANCELEDIT);
    if (refocus)
        setFocus();
    RepaintRow(item->m_nPosition);
}

// ---- mouse and keyboard ----

bool CPropListBox::EditorKey(int key)
{
    // True means the key is used up. Enter gives true even when the text was refused and its box
    // stays open.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        EndEdit();
        return true;
    }
    if (key == Qt::Key_Escape) {
        CancelEdit();
        return true;
    }
    return false;
}

void CPropListBox::mousePressEvent(QMouseEvent* event)
{
    QListWidget::mousePressEvent(event);
    const QPoint pos = event->position().toPoint();
    // Looked up from the pointer, not from the current row: the base class has just moved that,
    // and OnSelChange may have moved it on from a header.
    QListWidgetItem* row = itemAt(pos);
    if (!row)
        return;
    const int index = QListWidget::row(row);
    CPropListItem* item = Item(index);
    if (!item)
        return;
    const QRect r = visualItemRect(row);
    const int x = pos.x() - r.left(), y = pos.y() - r.top(), W = r.width(), H = r.height(), N = m_nNameWidth;
    if (item->m_nKind == PLK_CHECKGROUP && Inside(x, y, 3, 2, 19, H - 2)) {
        BeginEdit(index);
        return;
    }
    // With N = 150, W = 400 and H = 20 the cell takes presses from x = 152 to 397 and y = 2 to 17.
    if (HasValueEditor(item->m_nKind) && Inside(x, y, N + 2, 2, W - 2, H - 2)) {
        BeginEdit(index);
        return;
    }
    if (item->m_nKind == PLK_CHECK && Inside(x, y, N + 6, 2, N + 22, H - 2)) {
        BeginEdit(index);
        return;
    }
    // A press on a name or a header ends the open edit. The branches above leave that to
    // BeginEdit, which spares the row already being edited.
    EndEdit();
}

void CPropListBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt delivers the second of two quick presses as a double click; taken as a press, it flips a
    // check box back again.
    mousePressEvent(event);
}

void CPropListBox::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        BeginEdit(currentRow());
        // Used up here, so that Enter does not go on to a surrounding dialog and press its default
        // button.
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void CPropListBox::wheelEvent(QWheelEvent* event)
{
    // One line per wheel message; an open editor would stay behind, so the edit ends first.
    EndEdit();
    // Only the sign counts: 120 and 360 both move one row up, a negative delta one row down, and a
    // purely sideways turn moves nothing.
    const int delta = event->angleDelta().y();
    if (delta != 0)
        verticalScrollBar()->setValue(verticalScrollBar()->value() + (delta < 0 ? 1 : -1));
    // Accepted at either end of the list too, so that a scroll area around it does not start to
    // move.
    event->accept();
}

bool CPropListBox::eventFilter(QObject* watched, QEvent* event)
{
    // An open editor would not follow the rows. The press is not swallowed here but goes on to the
    // base class's filter.
    if (watched == verticalScrollBar() && event->type() == QEvent::MouseButtonPress)
        EndEdit();
    return QListWidget::eventFilter(watched, event);
}

/*
 * Shows the history lines of one receipt in a grid. The constructor builds the widgets and reads
 * the rows at once through Open, so a caller has to ask Opened before showing the dialog. The grid
 * takes over the rowset, and the dialog itself keeps just the receipt's identity. The final width
 * is settled in showEvent, because the header and viewport have their real sizes only after
 * layout.
 */
#include "manager/pages/dlg_ticket_view.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/data/sql_fragment.h"
#include "manager/data/table_discounts.h"
#include "manager/pages/page_util.h"
#include "manager/shell/error_box.h"
#include "manager/shell/grid.h"
#include "manager/shell/shell_icons.h"

CDlgTicketView::CDlgTicketView(int eqId, const QString& ticket, const QDateTime& when, QWidget* parent)
    : QDialog(parent), m_eqId(eqId), m_ticket(ticket.trimmed()), m_when(when) {
    setWindowTitle(QStringLiteral("Просмотр чека"));
    setWindowIcon(ShellIcon(IDI_FIND));
    m_box = new QGroupBox(this);
    m_box->setObjectName(QStringLiteral("group1004"));
    m_grid = new CGrid(m_box);
    m_grid->setObjectName(QStringLiteral("grid1136"));
    auto* inner = new QVBoxLayout(m_box);
    inner->addWidget(m_grid);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_box);
    resize(470, 320);
    // An exception from Open ends here in a message box, and m_opened keeps its initial false
    // because the assignment is never reached.
    try {
        m_opened = Open();
    } catch (...) {
        ReportCurrentException(parent ? parent : this);
    }
}

bool CDlgTicketView::Open() {
    ISqlDbLib& db = AppDatabase();
    const ISqlDialect& d = db.Dialect();
    CRavlConfig& config = AppConfig();
    auto rowset = std::make_unique<CTableHistory>(db, config.serverId, config.enableSection != 0);
    const QDate day = m_when.date();
    // The literal below is built from whole seconds, so a moment of 12:30:15.400 looks for
    // 12:30:15. The filter has to be in place before SetRowset, which reads the rows.
    const QTime time = m_when.time();
    // The whole filter, in place of the table's own: one device, one receipt, one moment.
    rowset->m_strBaseFilter = SqlFragment{
        ColumnRef(d, "history.eqId") + "=? AND " + ColumnRef(d, "history.ticketNumber") + "=? AND " +
            ColumnRef(d, "history.hDate") + "=" +
            d.TimestampLiteral(day.year(), day.month(), day.day(), time.hour(), time.minute(), time.second()),
        {SqlValue::Int(m_eqId), SqlValue::Text(ToCp1251(m_ticket))}};
    // On false the dialog is left without columns and title; the caller learns of it through
    // Opened.
    if (!m_grid->SetRowset(std::move(rowset), ReadFor::Look)) return false;
    using Type = tagColumn::Type;
    // All right-aligned; the numbers keep their decimals, without groups.
    const ColumnDef columns[] = {
        Code({"Код товара", 90, Align::Right, CTableHistory::kPlu, Type::Text}),
        {"Цена", 80, Align::Right, CTableHistory::kPrice, Type::Real, 2},
        {"Кол-во", 65, Align::Right, CTableHistory::kQ, Type::Real, 3},
        {"Сумма", 90, Align::Right, CTableHistory::kSumma, Type::Real, 2},
        {"Отд", 38, Align::Right, CTableHistory::kDepartment, Type::Byte},
        {"Опер", 42, Align::Right, CTableHistory::kOperationType, Type::Byte},
    };
    AddColumns(*m_grid, columns);
    // Fitting comes after both the rows and the columns are in place, since it has both to
    // measure.
    m_grid->FitColumns();
    m_box->setTitle(QStringLiteral("Чек № %1 от %2").arg(m_ticket, m_when.toString(QStringLiteral("dd.MM.yyyy (HH:mm:ss)"))));
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    return true;
}

void CDlgTicketView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The laid-out size holds only narrow values: a sum over 10,000 or a long code would be cut
    // or pushed out of view. Room is kept for the scroll bar a long receipt brings.
    const int bar = m_grid->verticalScrollBar()->isVisible() ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // A visible scroll bar has already narrowed the viewport, so it counts as 0. With columns of
    // 500, a viewport of 440 and a hidden bar of 17, 77 pixels are missing and a width of 470
    // becomes 547.
    const int missing = m_grid->horizontalHeader()->length() + bar - m_grid->viewport()->width();
    if (missing <= 0) return;
    // Without a screen the rectangle is empty, and the width is then neither capped nor the window
    // moved.
    const QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
    const int wanted = width() + missing;
    resize(screen.isEmpty() ? wanted : std::min(wanted, screen.width()), height());
    // Widening moves the right edge only, so the window may run off the screen. With a right edge
    // of 1919 and a frame of 600 it moves to x = 1319; the max keeps the left edge visible when
    // the frame is wider than the screen.
    if (!screen.isEmpty() && frameGeometry().right() > screen.right())
        move(std::max(screen.left(), screen.right() - frameGeometry().width()), y());
}

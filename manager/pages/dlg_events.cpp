/*
 * Lists logged events for viewing and opens the receipt behind a row when it has one. The filter
 * exists before the rowset, so the first load is already limited by it. Each change of selection
 * or filter goes through SelectionChanged, which decides whether the view button shows;
 * EditRecord, the base's edit action, opens the view instead of an editor.
 */
#include "manager/pages/dlg_events.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <algorithm>

#include "manager/data/ravl_config.h"
#include "manager/data/table_discounts.h"
#include "manager/pages/dlg_period_filter.h"
#include "manager/pages/dlg_ticket_view.h"
#include "manager/app/manager_messages.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/error_box.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список событий";
// Add and delete are left out, so the page offers no way to alter the list.
constexpr unsigned kControls = CDlgList::kGroupBox | CDlgList::kRefresh | CDlgList::kFilter | CDlgList::kEdit |
                               CDlgList::kHelp | CDlgList::kPicture;
// The event type whose rows can be opened in the ticket view.
constexpr int kReceiptEvent = 3;
// Index into the columns of InitPage, counted from 0; it must move with the description column
// there.
constexpr int kDescriptionColumn = 5;
}  // namespace

CDlgEvents::CDlgEvents(QWidget* parent) : CDlgList(parent, kControls) {
    SetReloadMessage(WM_TABLE_EVENTS);
    // The base's Edit button is this page's view.
    ViewButton()->setText(QStringLiteral("Просмотр"));
}

CDlgEvents::~CDlgEvents() = default;

CTableEvents* CDlgEvents::Table() const { return static_cast<CTableEvents*>(m_grid->Rowset()); }

void CDlgEvents::InitPage() {
    ISqlDbLib& db = AppDatabase();
    m_filter = std::make_unique<CDlgEventsFilter>(db.Dialect(), QDate::currentDate(), this);
    if (Picture()) Picture()->setPixmap(ShellIcon(222).pixmap(96, 96));
    auto rowset = std::make_unique<CTableEvents>(db, AppConfig().serverId);
    rowset->SetFilter(m_filter->Condition());
    ShowTitle();
    m_grid->SetRowset(std::move(rowset));
    using Type = tagColumn::Type;
    using Style = tagColumn::DateStyle;
    // Two fields serve two columns each: kEventDate gives the date and the time, kEventType gives
    // the bare number and the description, which the formatter below puts into words.
    const ColumnDef columns[] = {
        {"Дата", 86, Align::Centre, CTableEvents::kEventDate, Type::DateTime, 0, Style::DateOnly},
        {"Время", 50, Align::Centre, CTableEvents::kEventDate, Type::DateTime, 0, Style::TimeOnly},
        Code({"Зав. номер", 75, Align::Right, CTableEvents::kFactoryNumber, Type::Text}),
        {"ID", 40, Align::Right, CTableEvents::kEqId, Type::Integer},
        {"Тип", 40, Align::Right, CTableEvents::kEventType, Type::Byte},
        {"Описание события", 400, Align::Left, CTableEvents::kEventType, Type::Byte},
    };
    AddColumns(*m_grid, columns);
    m_grid->Column(kDescriptionColumn).format = [](const GridValue& v, CGridRowset& rs, int slot) {
        // The same words as the printed list.
        return CReportEvents::Description(v.number, RowText(rs.Slot(slot)[CTableEvents::kTicketNumber]));
    };
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    // Called directly so that the view button is also set when the list is empty and no row gets
    // selected.
    SelectionChanged(m_grid->CurrentRow());
}

void CDlgEvents::ShowTitle() {
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, !m_filter->Condition().Empty()));
}

void CDlgEvents::SelectionChanged(int row) {
    // Stays false with no row, a negative slot or a database error, so the button is hidden in
    // each of these cases.
    bool receipt = false;
    if (CTableEvents* rs = Table(); rs && row >= 0) {
        // A row the window does not hold is read off the interface thread; given up, the row
        // offers no Просмотр until it is read.
        try {
            const int slot = m_grid->LookSlot(row);
            receipt = slot >= 0 && rs->Slot(slot)[CTableEvents::kEventType].i == kReceiptEvent;
        } catch (const CDBException& e) {
            ReportDbError(this, e);
        }
    }
    ViewButton()->setVisible(receipt);
    UpdateButtons();
}

bool CDlgEvents::EditRecord(int row) {
    CTableEvents* rs = Table();
    const int slot = m_grid->LookSlot(row);
    if (slot < 0) return false;
    const RowValues& r = rs->Slot(slot);
    // Checked again here, so that a call for another kind of event is refused whatever the button
    // shows.
    if (r[CTableEvents::kEventType].i != kReceiptEvent) return false;
    // The receipt's lines are read before the view shows: given up or failed (its box told),
    // the view does not open.
    CDlgTicketView view(static_cast<int>(r[CTableEvents::kEqId].i), RowText(r[CTableEvents::kTicketNumber]),
                        RowDateTime(r[CTableEvents::kEventDate]), this);
    if (view.Opened()) view.exec();
    // Returned even when the view did not open; false is kept for a row that cannot be viewed.
    return true;
}

bool CDlgEvents::FilterRecords() {
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    // The current row may be a different event under the new filter, so the view button is decided
    // afresh.
    SelectionChanged(m_grid->CurrentRow());
    return true;
}

std::shared_ptr<CReportTemplate> CDlgEvents::CreateReport(QPaintDevice* device) {
    CTableEvents* rs = Table();
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetDescription());
}

void CDlgEvents::LayoutPage(int width, int height) {
    // The description, the grid's name column, takes what the other columns leave of it.
    const int x = width - 105;
    if (CButtonCtrl* filter = Button(kFilter)) filter->setGeometry(x, 106, 100, 30);
    // For a height of 600 the picture stands at y = 192 + 128 = 320.
    if (Picture()) Picture()->setGeometry(x, (height - 216) / 2 + 128, 96, 96);
}

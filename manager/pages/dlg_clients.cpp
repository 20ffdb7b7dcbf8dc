/*
 * Shows the client rows in a grid and moves values between a row and the edit, filter and find
 * dialogs. InitPage has to run first: it builds the filter dialog and gives the grid the rowset
 * that Table() hands to the other methods. Adding fills slot 0 and changing fills the slot
 * RunRowEdit passes in, both through StoreValues. The filter dialog lives as long as the page and
 * supplies the grid's condition, the title and the report's description. The find dialog works on
 * a rowset of its own, and the page takes only the client key from it.
 */
#include "manager/pages/dlg_clients.h"

#include <QGroupBox>
#include <QLabel>
#include <QTimer>

#include "manager/app/manager_messages.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_client.h"
#include "manager/pages/dlg_client_edit.h"
#include "manager/pages/dlg_column_filter.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список клиентов";

using Type = tagColumn::Type;
// The order must match enum Column in the header, because InitPage reaches columns by index: the
// third entry, the discount, is kColDiscount = 2.
const ColumnDef kColumns[] = {
    Code({"Код клиента", 140, Align::Right, CTableClient::kCode, Type::Text}),
    {"Название клиента", 300, Align::Left, CTableClient::kClientName, Type::Text},
    {"Скидка", 58, Align::Right, CTableClient::kDiscount, Type::Real, 2},
    {"Кредит", 110, Align::Right, CTableClient::kCredit, Type::Real, 2},
    {"Сумма", 110, Align::Right, CTableClient::kAccumSumma, Type::Real, 2},
    {"Примечание", 400, Align::Left, CTableClient::kPrim, Type::Text},
    Code({"Дорожка 2", 240, Align::Left, CTableClient::kTrack2, Type::Text}),
};

// Tab order: the note comes after the buttons.
const CDlgColumnFilter::Field kFilterFields[] = {
    {"edit1091", "Код клиента", "code", "Код клиента: ", false},
    {"edit1147", "Название", "clientName", "Название клиента: ", false},
    {"edit1077", "Скидка", "discount", "Скидка: ", true},
    {"edit1095", "Кредит", "credit", "Кредит: ", true},
    {"edit1078", "Сумма", "accumSumma", "Сумма: ", true},
    {"edit1152", "Примечание", "prim", "Примечание: ", false, true},
};
}  // namespace

// The dialog keeps the dialect by reference and the field texts by pointer. The texts are static,
// but the dialect must outlive the dialog.
std::unique_ptr<CDlgColumnFilter> MakeClientFilter(const ISqlDialect& dialect, QWidget* parent) {
    return std::make_unique<CDlgColumnFilter>(dialect, "client", kFilterFields, parent);
}

CDlgClients::CDlgClients(QWidget* parent) : CDlgList(parent) { SetReloadMessage(WM_TABLE_CLIENT); }

// Defined here, where CDlgColumnFilter is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
CDlgClients::~CDlgClients() = default;

// The cast is unchecked and holds because InitPage gives this grid a CTableClient.
CTableClient* CDlgClients::Table() const { return static_cast<CTableClient*>(m_grid->Rowset()); }

void CDlgClients::InitPage() {
    ISqlDbLib& db = AppDatabase();
    m_filter = MakeClientFilter(db.Dialect(), this);
    if (Picture()) Picture()->setPixmap(ShellIcon(193).pixmap(100, 100));
    ShowTitle();
    const bool penny = AppConfig().penny != 0;
    AddColumns(*m_grid, kColumns);
    // The dialog names the accumulated sum in full.
    const ColumnDef named[] = {{"Накопленная сумма", 0, Align::Left, CTableClient::kAccumSumma, Type::None}};
    NameFields(*m_grid, named);
    m_grid->Column(kColDiscount).trimZeros = true;
    // Credit and sum follow the penny setting: a non-zero penny turns trimZeros off for both,
    // while the discount has it on regardless.
    m_grid->Column(kColCredit).trimZeros = !penny;
    m_grid->Column(kColSum).trimZeros = !penny;
    if (m_grid->SetRowset(std::make_unique<CTableClient>(db)) && m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

void CDlgClients::ShowTitle() {
    // An existing filter dialog is not yet a filter: the title changes only when its condition is
    // not empty.
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, m_filter && !m_filter->Condition().Empty()));
}

// This only takes away: with the right it leaves the buttons as they are, without it add, change
// and delete are disabled whatever the rows.
void CDlgClients::UpdatePageButtons(bool) {
    if (AppHasRight(kRightClient)) return;
    for (Control c : {kAdd, kEdit, kDelete})
        if (CButtonCtrl* b = Button(c)) b->setEnabled(false);
}

// Fills the slot in memory only; AddRow or RunRowEdit does the writing. The client key is not
// copied, so a changed row keeps the one in its slot.
void CDlgClients::StoreValues(const CDlgClientEdit& dlg, RowValues& r) const {
    const CDlgClientEdit::Values& v = dlg.m_values;
    SetRowText(r[CTableClient::kCode], v.code, CTableClient::kCodeWidth);
    SetRowText(r[CTableClient::kClientName], v.name, CTableClient::kNameWidth);
    SetRowNumber(r[CTableClient::kDiscount], v.discount);
    SetRowNumber(r[CTableClient::kCredit], v.credit);
    SetRowNumber(r[CTableClient::kAccumSumma], v.sum);
    // An empty note is stored as NULL by the rowset.
    SetRowText(r[CTableClient::kPrim], v.note, CTableClient::kPrimWidth);
    SetRowText(r[CTableClient::kTrack2], v.track2, CTableClient::kTrackWidth);
}

bool CDlgClients::AddRecord() {
    CTableClient* rs = Table();
    if (!rs) return false;
    CDlgClientEdit dlg(rs->Database(), true, this);
    if (dlg.exec() != QDialog::Accepted) return false;
    // Slot 0 carries the new row's values to AddRow, so it must be filled before that call.
    StoreValues(dlg, rs->Slot(0));
    if (!m_grid->AddRow()) {
        // Slot 0 holds values that were not stored at this point, so the grid is refreshed.
        m_grid->Refresh();
        return false;
    }
    // The new row's place depends on the list's order and filter, so it is looked up by its code.
    ShowFoundRow(m_grid, FindRowByCode(dlg.m_values.code));
    m_grid->setFocus();
    return true;
}

bool CDlgClients::EditRecord(int row) {
    CTableClient* rs = Table();
    if (!rs || m_grid->ItemCount() == 0) return false;
    const RowValues& r = rs->Slot(rs->GetRowIndex(row));
    CDlgClientEdit dlg(rs->Database(), false, this);
    CDlgClientEdit::Values& v = dlg.m_values;
    // Without the key the duplicate test would find this client's own code and refuse an unchanged
    // card.
    v.clientId = r[CTableClient::kClientId].i;
    v.code = RowText(r[CTableClient::kCode]);
    v.name = RowText(r[CTableClient::kClientName]);
    v.discount = r[CTableClient::kDiscount].d;
    v.credit = r[CTableClient::kCredit].d;
    v.sum = r[CTableClient::kAccumSumma].d;
    v.note = RowText(r[CTableClient::kPrim]);
    v.track2 = RowText(r[CTableClient::kTrack2]);
    // Copied before the dialog runs, because v refers to the dialog's own values and v.code holds
    // the new code after OK.
    const QString oldCode = v.code;
    if (RunRowEdit(
            row, [&] { return dlg.exec() == QDialog::Accepted; }, [&](RowValues& slot) { StoreValues(dlg, slot); }) !=
        EditEnd::Written)
        return false;
    if (!SameText(v.code, oldCode)) {
        m_grid->Refresh();   // the order follows the code
        ShowFoundRow(m_grid, FindRowByCode(v.code));
    }
    m_grid->setFocus();
    return true;
}

int CDlgClients::FindRowByCode(const QString& code) {
    return FindRowPosition(*Table(), {"code"}, CodeMatch(code));
}

bool CDlgClients::FilterRecords() {
    // The dialog's reset also ends with Accepted, so it passes here with an empty condition and
    // lifts the grid's filter.
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    UpdateButtons();
    return true;
}

bool CDlgClients::FindRecord() {
    CDlgClientFind dlg(false, nullptr);
    // Set before exec() so that the search stays within the rows the page shows and the client
    // found can be selected there.
    dlg.m_strBaseFilter = Table()->CurrentFilter();
    if (dlg.exec() != QDialog::Accepted) return false;
    ShowFoundKey(m_grid, dlg.m_nClientId);
    return true;
}

std::shared_ptr<CReportTemplate> CDlgClients::CreateReport(QPaintDevice* device) {
    CTableClient* rs = Table();
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetDescription());
}

void CDlgClients::LayoutPage(int width, int height) {
    // Leaves 5 pixels to the right of the picture. For a page of 800 by 600 it stands at x = 695
    // and y = 139 + 231 = 370, the half of 279 being cut to 139.
    if (Picture()) Picture()->setGeometry(width - 105, (height - 321) / 2 + 231, 100, 100);
}

// ---------------------------------------------------------------- find

CDlgClientFind::CDlgClientFind(bool showButton, QWidget* parent) : CDlgFind(showButton, parent) {
    m_strCaption = QStringLiteral("Поиск клиентов");
}

void CDlgClientFind::InitList() {
    CGrid& grid = *Grid();
    const ColumnDef columns[] = {
        Code({"Код клиента", 90, Align::Right, CTableClient::kCode, Type::Text}),
        {"Наименование клиента", 268, Align::Left, CTableClient::kClientName, Type::Text},
        {"Скидка", 70, Align::Right, CTableClient::kDiscount, Type::Real, 2},
        {"Кредит", 80, Align::Right, CTableClient::kCredit, Type::Real, 2},
    };
    AddColumns(grid, columns);
    BindRowset(std::make_unique<CTableClient>(AppDatabase()));
    // Runs once control is back in the event loop; with this as context, the call is dropped if
    // the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { Grid()->SelectRow(0); });
}

// The members are filled before the base closes the dialog, so the caller can read them once
// exec() returns. Without a chosen row the base is not called and the dialog stays open.
void CDlgClientFind::accept() {
    const RowValues* chosen = ChosenRow();
    if (!chosen) return;
    const RowValues& r = *chosen;
    m_nClientId = r[CTableClient::kClientId].i;
    m_strCode = r[CTableClient::kCode].null ? QString() : FromCp1251(r[CTableClient::kCode].s);
    m_strName = RowText(r[CTableClient::kClientName]);
    m_dDiscount = r[CTableClient::kDiscount].d;
    m_dCredit = r[CTableClient::kCredit].d;
    CDlgFind::accept();
}

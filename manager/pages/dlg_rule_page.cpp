/*
 * Carries a discount rule page from opening to editing: StartRulePage has to come first, as it
 * makes the filter and the columns, and FinishRulePage ends the opening by binding the rowset.
 * Adding and editing both open the editor the derived page makes and move its values through a
 * slot of the grid's rowset. The filter dialog is kept for the page's life, so its last condition
 * serves both the grid and the title.
 */
#include "manager/pages/dlg_rule_page.h"

#include <QGroupBox>
#include <QLabel>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список скидок (надбавок)";
}  // namespace

CDlgRulePage::CDlgRulePage(QWidget* parent, int reloadMessage, RightKey right)
    : CDlgList(parent, kAllControls & ~kFind), m_right(right) {
    SetReloadMessage(reloadMessage);
}

CDlgRulePage::~CDlgRulePage() = default;

ISqlDbLib& CDlgRulePage::StartRulePage(const char* table, std::span<const CDlgRuleFilter::Field> filterFields,
                                       std::span<const ColumnDef> columns) {
    ISqlDbLib& db = AppDatabase();
    // The dialog has two owners, this pointer and its Qt parent. The member is destroyed before
    // the QWidget base deletes its children, and the dialog then takes itself off that list, so it
    // is deleted once.
    m_filter = std::make_unique<CDlgRuleFilter>(db.Dialect(), table, filterFields, this);
    if (Picture()) Picture()->setPixmap(ShellIcon(238).pixmap(80, 80));
    ShowTitle();
    AddColumns(*m_grid, columns);
    return db;
}

void CDlgRulePage::NameRuleFields(int discountField, int firstDateField) {
    using Type = tagColumn::Type;
    // The four date and time columns are counted on from firstDateField: 5 gives fields 5, 6, 7
    // and 8, so a rowset must keep them adjacent and in this order.
    const ColumnDef fields[] = {
        {"Процент скидки (надбавки)", 0, Align::Left, discountField, Type::None},
        {"Срок действия с", 0, Align::Left, firstDateField, Type::None},
        {"Срок действия по", 0, Align::Left, firstDateField + 1, Type::None},
        {"Время действия с", 0, Align::Left, firstDateField + 2, Type::None},
        {"Время действия по", 0, Align::Left, firstDateField + 3, Type::None},
    };
    NameFields(*m_grid, fields);
}

void CDlgRulePage::FinishRulePage(std::unique_ptr<CGridRowset> rowset) {
    if (m_grid->SetRowset(std::move(rowset)) && m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

void CDlgRulePage::ShowTitle() {
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, m_filter && !m_filter->Condition().Empty(), " "));
}

void CDlgRulePage::UpdatePageButtons(bool) {
    // Only ever disables: with the right present, the buttons keep the state they already had.
    if (AppHasRight(m_right)) return;
    for (Control c : {kAdd, kEdit, kDelete})
        if (CButtonCtrl* b = Button(c)) b->setEnabled(false);
}

bool CDlgRulePage::AddRecord() {
    CGridRowset* rs = m_grid->Rowset();
    if (!rs) return false;
    std::unique_ptr<CDlgRuleEdit> dlg = NewEditor(true);
    if (dlg->exec() != QDialog::Accepted) return true;
    // AddRow takes no values, so the new rule must stand in slot 0 before the call. This
    // overwrites the slot, hence the Refresh when adding fails.
    StoreRow(*dlg, rs->Slot(0));
    if (!m_grid->AddRow()) {
        m_grid->Refresh();
        return false;
    }
    // The rows come in key order: the new rule is the last.
    ShowFoundRow(m_grid, m_grid->ItemCount() - 1);
    m_grid->setFocus();
    return true;
}

bool CDlgRulePage::EditRecord(int row) {
    CGridRowset* rs = m_grid->Rowset();
    if (!rs || m_grid->ItemCount() == 0) return false;
    std::unique_ptr<CDlgRuleEdit> dlg = NewEditor(false);
    // `row` is a position in the list, while Slot wants an index in the rowset's window;
    // GetRowIndex converts one to the other.
    LoadRow(*dlg, rs->Slot(rs->GetRowIndex(row)));
    switch (RunRowEdit(
        row, [&] { return dlg->exec() == QDialog::Accepted; }, [&](RowValues& slot) { StoreRow(*dlg, slot); })) {
    case EditEnd::Cancelled: return true;
    case EditEnd::Failed: return false;
    case EditEnd::Written: break;
    }
    m_grid->setFocus();
    return true;
}

bool CDlgRulePage::FilterRecords() {
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    UpdateButtons();
    return true;
}

void CDlgRulePage::LayoutPage(int width, int height) {
    // The 80-pixel picture keeps 15 pixels free at its right; at height 600 its top is (600 - 290)
    // / 2 + 210 = 365.
    if (Picture()) Picture()->setGeometry(width - 95, (height - 290) / 2 + 210, 80, 80);
}

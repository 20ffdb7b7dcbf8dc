/*
 * Shows the goods table as a list page with adding, editing, filtering, searching, totals and a
 * report. InitPage creates the filter and the rowset, which the other methods reach through
 * m_filter and Table(). Adding and editing both fill the edit dialog's values and pass them
 * through StoreValues into a rowset slot, after which the grid writes the row. Since a changed
 * code or section can move a row, the page finds it again by these two values instead of by
 * position.
 */
#include "manager/pages/dlg_plu.h"

#include <QGroupBox>
#include <QLabel>

#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_plu.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/page_sql.h"
#include "manager/app/manager_messages.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/dlg_itog.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список товаров";

using Type = tagColumn::Type;
// The order must agree with the kCol constants, by which InitPage reaches single columns to set
// their format.
const ColumnDef kColumns[] = {
    {"Сек", 37, Align::Right, CTablePlu::kSectionId, Type::Text},
    Code({"Код товара", 90, Align::Right, CTablePlu::kPlu, Type::Text}),
    {"Наименование товара", 300, Align::Left, CTablePlu::kPluName, Type::Text},
    {"Цена", 71, Align::Right, CTablePlu::kPrice, Type::Real, 2},
    {"Отд", 38, Align::Right, CTablePlu::kDepartment, Type::Byte},
    {"Скидка", 53, Align::Right, CTablePlu::kDiscount, Type::Real, 2},
    {"Кол-во", 60, Align::Right, CTablePlu::kQ, Type::Real, 3},
    {"Дискр", 46, Align::Right, CTablePlu::kSq, Type::Real, 3},
    {"Допуск", 52, Align::Right, CTablePlu::kDq, Type::Real, 3},
    {"НГ", 38, Align::Right, CTablePlu::kTaxGroup, Type::Byte},
    {"Т.группа", 60, Align::Right, CTablePlu::kPluGroup, Type::Integer},
    {"L", 20, Align::Centre, CTablePlu::kLockPlu, Type::Boolean},
    Code({"Штрих-код", 90, Align::Right, CTablePlu::kBarCode, Type::Text}),
    {"Тип маркировки", 30, Align::Right, CTablePlu::kIsMarkers, Type::Byte},
    {"Признак маркировки", 30, Align::Right, CTablePlu::kTypeMarker, Type::Byte},
};
// What the edit dialog changes, as it names the fields (those the list shows read as there).
const ColumnDef kDialogFields[] = {
    {"Код товара", 0, Align::Left, CTablePlu::kPlu, Type::None},
    {"Секция", 0, Align::Left, CTablePlu::kSectionId, Type::None},
    {"Название товара", 0, Align::Left, CTablePlu::kPluName, Type::None},
    {"Отдел", 0, Align::Left, CTablePlu::kDepartment, Type::None},
    {"Штрих-код", 0, Align::Left, CTablePlu::kBarCode, Type::None},
    {"Цена", 0, Align::Left, CTablePlu::kPrice, Type::None},
    {"Кол-во", 0, Align::Left, CTablePlu::kQ, Type::None},
    {"Дискретность количества", 0, Align::Left, CTablePlu::kSq, Type::None},
    {"Допуск", 0, Align::Left, CTablePlu::kDq, Type::None},
    {"Скидка", 0, Align::Left, CTablePlu::kDiscount, Type::None},
    {"Налоговая группа", 0, Align::Left, CTablePlu::kTaxGroup, Type::None},
    {"Товарная группа", 0, Align::Left, CTablePlu::kPluGroup, Type::None},
    {"Товар заблокирован", 0, Align::Left, CTablePlu::kLockPlu, Type::None},
    {"Тип маркировки", 0, Align::Left, CTablePlu::kIsMarkers, Type::None},
    {"Признак маркировки", 0, Align::Left, CTablePlu::kTypeMarker, Type::None},
    {"Текст этикетки", 0, Align::Left, CTablePlu::kInfo, Type::Text},
    {"Годен до", 0, Align::Left, CTablePlu::kBDate, Type::DateTime, 0, tagColumn::DateStyle::DateOnly},
    {"Срок годности (часов)", 0, Align::Left, CTablePlu::kBHours, Type::Integer},
};
}  // namespace

// Only the totals button is set up here; the filter, the columns and the rowset wait for InitPage.
CDlgPlu::CDlgPlu(QWidget* parent) : CDlgList(parent) {
    SetReloadMessage(WM_TABLE_PLU);
    m_totals = new CButtonCtrl(QStringLiteral("Итоги"), this);
    m_totals->setObjectName(QStringLiteral("button1078"));
    m_totals->SetIcon(219, 219, 16, CButtonCtrl::IconLeft);
    // Guarded expects a result, and OnTotals has none, so the inner function returns true for it.
    connect(m_totals, &QPushButton::clicked, this, [this] { Guarded([this] { OnTotals(); return true; }); });
}

CDlgPlu::~CDlgPlu() = default;

// The cast is unchecked and relies on InitPage giving the grid a CTablePlu.
CTablePlu* CDlgPlu::Table() const { return static_cast<CTablePlu*>(m_grid->Rowset()); }

void CDlgPlu::InitPage() {
    ISqlDbLib& db = AppDatabase();
    m_filter = std::make_unique<CDlgPluFilter>(db.Dialect(), this);
    if (Picture()) Picture()->setPixmap(ShellIcon(190).pixmap(90, 100));
    ShowTitle();
    const bool penny = AppConfig().penny != 0;
    AddColumns(*m_grid, kColumns);
    // Gives names to the fields that the edit dialog changes, including ones without a column in
    // the list, such as the label text and the shelf life.
    NameFields(*m_grid, kDialogFields);
    m_grid->Column(kColPrice).trimZeros = !penny;
    // NULL is how a missing discount is stored, so it is shown as a dash and stays distinct from a
    // discount of 0.
    m_grid->Column(kColDiscount).nullText = QStringLiteral("-");
    for (int i : {kColDiscount, kColQuantity, kColStep, kColTolerance}) m_grid->Column(i).trimZeros = true;
    // The first row is selected only when the rowset was set and is not empty.
    if (m_grid->SetRowset(std::make_unique<CTablePlu>(db)) && m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

void CDlgPlu::ShowTitle() {
    // The filter is tested for null, so the title can be shown before the filter exists.
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, m_filter && !m_filter->Condition().Empty()));
}

void CDlgPlu::UpdatePageButtons(bool) {
    // With the right to edit goods, the buttons keep the state they already have. Without it they
    // are only ever switched off here, never on.
    if (AppHasRight(kRightPlu)) return;
    for (Control c : {kAdd, kEdit, kDelete})
        if (CButtonCtrl* b = Button(c)) b->setEnabled(false);
}

// Shared by adding and editing, so a new field of the dialog has to be stored here once and read
// into the dialog in EditRecord. The adding flag matters only for the label text, which a new row
// must always receive.
void CDlgPlu::StoreValues(const CDlgPluEdit& dlg, RowValues& r, bool adding) const {
    const CDlgPluEdit::Values& v = dlg.m_values;
    SetRowText(r[CTablePlu::kSectionId], v.section, CTablePlu::kSectionWidth);
    SetRowText(r[CTablePlu::kPlu], v.code, CTablePlu::kPluWidth);
    SetRowText(r[CTablePlu::kBarCode], v.barCode, CTablePlu::kBarCodeWidth);
    SetRowText(r[CTablePlu::kPluName], v.name, CTablePlu::kNameWidth);
    SetRowNumber(r[CTablePlu::kPrice], v.price);
    SetRowInteger(r[CTablePlu::kDepartment], v.department);
    // Out of -100..100 the rowset stores NULL: no discount.
    SetRowNumber(r[CTablePlu::kDiscount], v.discountOn ? v.discount : -200.0);
    SetRowNumber(r[CTablePlu::kQ], v.quantity);
    SetRowNumber(r[CTablePlu::kSq], v.quantityStep);
    SetRowNumber(r[CTablePlu::kDq], v.tolerance);
    // The label text stays as stored unless its dialog changed it: another program may have
    // written it in a form the dialog would not give back.
    if (adding || v.labelEdited) SetRowText(r[CTablePlu::kInfo], v.label, CTablePlu::kInfoWidth);
    // A date or hours: the one not given is zero, which the rowset stores as NULL.
    SetRowDate(r[CTablePlu::kBDate], v.expiryOn ? QDateTime(v.expiry.date(), QTime(0, 0)) : QDateTime());
    // The dialog gives one kind of shelf life: with an expiry date, any hours left in it are
    // dropped.
    SetRowInteger(r[CTablePlu::kBHours], v.expiryOn ? 0 : v.hours);
    SetRowInteger(r[CTablePlu::kTaxGroup], v.taxGroup);
    SetRowInteger(r[CTablePlu::kPluGroup], v.goodsGroup);
    SetRowInteger(r[CTablePlu::kLockPlu], v.blocked ? 1 : 0);
    // Not taken from the dialog: each store, also an edit, writes an empty text here.
    SetRowText(r[CTablePlu::kAtr], QString(), CTablePlu::kAtrWidth);
    SetRowInteger(r[CTablePlu::kIsMarkers], v.markingType);
    SetRowInteger(r[CTablePlu::kTypeMarker], v.markingFlag);
}

bool CDlgPlu::AddRecord() {
    CTablePlu* rs = Table();
    CDlgPluEdit dlg(rs->Database(), true, this);
    dlg.m_bSections = AppConfig().enableSection != 0;
    // Cancelling is not a failure, so it returns true; false is kept for a row that could not be
    // added.
    if (dlg.exec() != QDialog::Accepted) return true;
    // The new values go into slot 0 before AddRow is called. That slot has then been overwritten,
    // so the grid is refreshed if adding fails.
    StoreValues(dlg, rs->Slot(0), true);
    if (!m_grid->AddRow()) {
        m_grid->Refresh();
        return false;
    }
    // The place of the new row depends on the list's order, so it is looked up by code and
    // section.
    ShowFoundRow(m_grid, FindRow(dlg.m_values.code, dlg.m_values.section));
    m_grid->setFocus();
    return true;
}

bool CDlgPlu::EditRecord(int row) {
    CTablePlu* rs = Table();
    // A row number of the grid is not a slot number; GetRowIndex translates it.
    const int slot = rs->GetRowIndex(row);
    RowValues& r = rs->Slot(slot);
    CDlgPluEdit dlg(rs->Database(), false, this);
    dlg.m_bSections = AppConfig().enableSection != 0;
    CDlgPluEdit::Values& v = dlg.m_values;
    v.key = r[CTablePlu::kPluId].i;
    v.section = RowText(r[CTablePlu::kSectionId]);
    v.code = RowText(r[CTablePlu::kPlu]);
    v.name = RowText(r[CTablePlu::kPluName]);
    v.barCode = RowText(r[CTablePlu::kBarCode]);
    v.price = r[CTablePlu::kPrice].d;
    v.department = static_cast<int>(r[CTablePlu::kDepartment].i);
    // The reverse of StoreValues: a NULL discount switches the dialog's discount off, while a
    // stored 0 keeps it on with the value 0.
    v.discountOn = !r[CTablePlu::kDiscount].null;
    v.discount = v.discountOn ? r[CTablePlu::kDiscount].d : 0;
    v.quantity = r[CTablePlu::kQ].d;
    v.quantityStep = r[CTablePlu::kSq].d;
    v.tolerance = r[CTablePlu::kDq].d;
    v.label = RowText(r[CTablePlu::kInfo]);
    const QDateTime expiry = RowDateTime(r[CTablePlu::kBDate]);
    v.expiryOn = expiry.isValid();
    if (v.expiryOn) v.expiry = expiry;
    v.hours = r[CTablePlu::kBHours].null ? 0 : static_cast<int>(r[CTablePlu::kBHours].i);
    v.taxGroup = r[CTablePlu::kTaxGroup].null ? 0 : static_cast<int>(r[CTablePlu::kTaxGroup].i);
    v.goodsGroup = r[CTablePlu::kPluGroup].null ? 0 : static_cast<int>(r[CTablePlu::kPluGroup].i);
    v.blocked = r[CTablePlu::kLockPlu].i != 0;
    v.markingType = static_cast<int>(r[CTablePlu::kIsMarkers].i);
    v.markingFlag = static_cast<int>(r[CTablePlu::kTypeMarker].i);
    v.OneShelfLife();
    // Copied before the dialog runs, because v refers to the dialog's own values and will hold the
    // new ones afterwards.
    const QString oldCode = v.code, oldSection = v.section;
    // Anything but a written row, whether cancelled or failed, ends here and leaves the list as
    // RunRowEdit left it.
    if (RunRowEdit(
            row, [&] { return dlg.exec() == QDialog::Accepted; },
            [&](RowValues& slot) { StoreValues(dlg, slot, false); }) != EditEnd::Written)
        return false;
    // Only a new code or section calls for reading the list again and finding the row; other
    // changes leave it in its place.
    if (!SameText(v.code, oldCode) || !SameText(v.section, oldSection)) {
        m_grid->Refresh();
        ShowFoundRow(m_grid, FindRow(v.code, v.section));
    }
    m_grid->setFocus();
    return true;
}

// Finds the row position by code and section together, since the section is part of what tells
// goods apart here. The values in r come in the order of the requested columns, so r[0] is the
// code and r[1] the section, both converted from Windows-1251 before comparing.
int CDlgPlu::FindRow(const QString& code, const QString& section) {
    const QString c = code.trimmed(), s = section.trimmed();
    return FindRowPosition(*Table(), {"plu", "sectionId"}, [&](const std::vector<std::string>& r) {
        return SameText(FromCp1251(r[0]), c) && SameText(FromCp1251(r[1]), s);
    });
}

bool CDlgPlu::FilterRecords() {
    // A cancelled dialog leaves the grid's filter and title untouched. Reset in the dialog, if
    // accepted, arrives here as an ordinary new condition.
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    UpdateButtons();
    return true;
}

bool CDlgPlu::FindRecord() {
    CDlgPluFind dlg(false, nullptr);
    // The search is limited to the list's current filter, so the goods offered are those that the
    // list can show.
    dlg.m_strBaseFilter = Table()->CurrentFilter();
    if (dlg.exec() != QDialog::Accepted) return false;
    ShowFoundKey(m_grid, dlg.m_nPluId);
    return true;
}

// Adds up the value and the quantity of the goods under the current filter in whole units, which
// avoids rounding on the way. A price of 12.50 is 1250 and a quantity of 1.234 is 1234; their
// product 1542500, in units of 10^-5, is 15.425.
void CDlgPlu::OnTotals() {
    CTablePlu* rs = Table();
    if (!rs) return;
    const ISqlDialect& d = rs->Dialect();
    // Exact at any size: the quantities in whole thousandths are summed per price in kopecks,
    // and the products of the two are added up here (a product of two such values would not
    // fit the database's 64-bit integers).
    const std::string price = UnitsOf(ColumnRef(d, "price"), 2), q = UnitsOf(ColumnRef(d, "q"), 3);
    SqlFragment perPrice = rs->SelectOverFilter(price + ", SUM(" + q + ")");
    // Grouping by the same expression that is selected gives one row per price, so the sum of
    // quantities can be multiplied by that price afterwards.
    perPrice.sql += " GROUP BY " + price;
    // Both start at zero, so a list without rows gives zero totals.
    ExactUnits value = 0, quantity = 0;   // in 10^-5 and 10^-3
    std::vector<std::vector<ExactUnits>> rows;
    // The rows are collected outside the callback, because the database is reached only through
    // the rowset that Read passes in.
    m_grid->Read(ReadFor::Look, [&](CGridRowset& r) { rows = QueryUnits(r.Database(), perPrice, 2); });
    for (const std::vector<ExactUnits>& row : rows) {
        value += row[0] * row[1];
        quantity += row[1];
    }
    const QChar blank(QLatin1Char(' '));
    CDlgItog box(false, this);
    box.m_strCount = FormatNumber(m_grid->ItemCount(), 0, blank, true, false);
    // Five decimal places are held, two of the price and three of the quantity, and two are shown.
    box.m_strSum = FormatUnits(value, 5, 2, blank, true, false);
    box.m_strQuantity = FormatUnits(quantity, 3, 3, blank, true, false);
    box.exec();
}

// An empty result means that the user cancelled; otherwise the mode chosen in the dialog is
// returned. The argument is not used.
std::optional<int> CDlgPlu::ChooseImportMode(int) {
    CDlgPluLoad dlg(this);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return dlg.m_nMode;
}

std::shared_ptr<CReportTemplate> CDlgPlu::CreateReport(QPaintDevice* device) {
    CTablePlu* rs = Table();
    // Before InitPage there is neither a rowset nor a filter text, and the caller gets null.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetFilterText());
}

void CDlgPlu::LayoutPage(int width, int height) {
    m_totals->setGeometry(width - 105, 281, 100, 30);
    // Both controls keep their distance from the right edge, while the picture also moves down by
    // half of any added height: at a height of 660 its top is at (660 - 360) / 2 + 270 = 420.
    if (Picture()) Picture()->setGeometry(width - 100, (height - 360) / 2 + 270, 90, 100);
}

/*
 * Edits and lists the discount rules for goods on top of the shared rule editor and rule page. A
 * row travels from LoadRow into the editor's m_goods and m_rule, through ShowFields to the
 * widgets, back through ReadFields, and from StoreRow into the row. The page creates its editor in
 * NewEditor, and LoadRow and StoreRow rely on getting that very type. InitPage sets up the columns
 * between StartRulePage and FinishRulePage, which receives the rowset.
 */
#include "manager/pages/dlg_discount.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <limits>

#include "manager/app/manager_messages.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_discounts.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/button_ctrl.h"

namespace {
using Type = tagColumn::Type;
using Style = tagColumn::DateStyle;
using T = CTableDiscounts;
// The headers' "c" is the Latin letter. The dates get the room the "dd.MM.yyyy" form needs in
// the manager's font.
const ColumnDef kColumns[] = {
    {"Скидка", 53, Align::Right, T::kDiscount, Type::Real, 2},
    {"Сек", 37, Align::Right, T::kSectionId, Type::Text},
    Code({"Код товара", 90, Align::Right, T::kPlu, Type::Text}),
    {"Цена", 71, Align::Right, T::kPrice, Type::Real, 2},
    {"Отд", 38, Align::Right, T::kDepartment, Type::Byte},
    {"Т.группа", 68, Align::Right, T::kPluGroup, Type::Integer},
    {"Кол-во", 60, Align::Right, T::kQ, Type::Real, 3},
    {"Сумма", 90, Align::Right, T::kSumma, Type::Real, 2},
    {"Дата c", 88, Align::Centre, T::kDateFrom, Type::DateTime, 0, Style::DateOnly},
    {"Дата по", 88, Align::Centre, T::kDateTo, Type::DateTime, 0, Style::DateOnly},
    {"Время c", 70, Align::Centre, T::kTimeFrom, Type::DateTime, 0, Style::TimeOnly},
    {"Время по", 70, Align::Centre, T::kTimeTo, Type::DateTime, 0, Style::TimeOnly},
};

// As the edit dialog names its own fields.
const ColumnDef kDialogFields[] = {
    {"Товар", 0, Align::Left, T::kPlu, Type::None},
    {"Секция", 0, Align::Left, T::kSectionId, Type::None},
    {"Отдел", 0, Align::Left, T::kDepartment, Type::None},
    {"Тов. группа", 0, Align::Left, T::kPluGroup, Type::None},
    {"Цена больше", 0, Align::Left, T::kPrice, Type::None},
    {"Сумма больше", 0, Align::Left, T::kSumma, Type::None},
    {"Кол-во больше", 0, Align::Left, T::kQ, Type::None},
};

// In the condition's order; on screen the sum comes before the quantity.
const CDlgRuleFilter::Field kFilterFields[] = {
    {"edit1077", "Скидка (надбавка)", "discount", true, "Скидка: ", 0},
    {"edit1070", "Код товара", "plu", false, "Код товара: ", 1},
    {"edit1071", "Секция", "sectionId", false, "Секция: ", 2},
    {"edit1072", "Отдел", "department", true, "Отдел: ", 3},
    {"edit1162", "Товарная группа", "pluGroup", true, "Товарная группа: ", 4},
    {"edit1076", "Цена", "price", true, "Цена: ", 5},
    {"edit1083", "Количество", "q", true, "Количество: ", 6, 7},
    {"edit1078", "Сумма", "summa", true, "Сумма: ", 7, 6},
};
}  // namespace

// ---------------------------------------------------------------- edit

CDlgDiscountEdit::CDlgDiscountEdit(bool addMode, QWidget* parent) : CDlgRuleEdit(addMode, "discounts", parent) {
    // Qt's default tab order is the order of creation, so the sequence of these calls matters: the
    // find button, the code, the section, the department, the group and then the thresholds.
    m_find = new CButtonCtrl(QStringLiteral("..."), this);
    m_find->setObjectName(QStringLiteral("button1160"));
    m_find->setMaximumWidth(30);
    m_code = MakeEdit(this, "edit1070", 18, false);
    m_section = MakeEdit(this, "edit1071", 4, true);
    m_department = MakeEdit(this, "edit1072", 0, true);
    NumberOnly(m_department, "discounts", "department");
    m_group = MakeEdit(this, "edit1162", 0, true);
    // The group is bounded at both ends, by 0 and kHighestGoodsGroup. The price, sum and quantity
    // below get only the lower bound 0, and the department above gets none here.
    NumberOnly(m_group, "discounts", "pluGroup", 0, kHighestGoodsGroup);
    m_price = MakeEdit(this, "edit1076", 0, true);
    NumberOnly(m_price, "discounts", "price", 0);
    m_sum = MakeEdit(this, "edit1078", 0, true);
    NumberOnly(m_sum, "discounts", "summa", 0);
    m_quantity = MakeEdit(this, "edit1083", 0, true);
    NumberOnly(m_quantity, "discounts", "q", 0);
    QGridLayout* grid = FieldGrid();
    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };
    grid->addWidget(label("Товар"), 0, 0);
    grid->addWidget(m_find, 0, 1);
    grid->addWidget(m_code, 0, 2, 1, 3);
    grid->addWidget(label("Секция"), 1, 0);
    grid->addWidget(m_section, 1, 1, 1, 2);
    grid->addWidget(label("Отдел"), 1, 3);
    grid->addWidget(m_department, 1, 4);
    const std::pair<const char*, QLineEdit*> rows[] = {
        {"Тов. группа", m_group}, {"Цена больше", m_price}, {"Сумма больше", m_sum}, {"Кол-во больше", m_quantity}};
    // Rows 0 and 1 are taken by the goods, section and department, so these four fill rows 2 to 5.
    int row = 2;
    for (const auto& [text, edit] : rows) {
        grid->addWidget(label(text), row, 0, 1, 2);
        // The row advances only here, after the label has been placed, so a label and its edit
        // share a row.
        grid->addWidget(edit, row++, 2, 1, 3);
    }
    FinishLayout();
    connect(m_find, &QPushButton::clicked, this, &CDlgDiscountEdit::OnFindGoods);
}

// The counterpart of ReadFields: what is shown here from m_goods is read back there, so a new
// field has to be added to both.
void CDlgDiscountEdit::ShowFields() {
    const Goods& g = m_goods;
    m_code->setText(g.code);
    m_section->setText(g.section);
    ShowNumber(m_department, g.department);
    ShowNumber(m_group, g.group);
    ShowNumber(m_price, g.price);
    ShowNumber(m_sum, g.sum);
    ShowNumber(m_quantity, g.quantity);
}

// Reads into a copy and assigns it at the end, so a refused field leaves m_goods as it was. The
// order of the reads decides which of several bad fields is reported first: department, group,
// quantity, sum, price.
bool CDlgDiscountEdit::ReadFields() {
    Goods g = m_goods;
    double n = 0;
    if (!ReadNumber(this, m_department, n)) return false;
    // ReadNumber delivers a double; the cast to int would cut off a fraction.
    g.department = static_cast<int>(n);
    g.code = m_code->text();
    if (!ReadNumber(this, m_group, n)) return false;
    g.group = static_cast<int>(n);
    // Thresholds: "more than" a negative amount means nothing.
    if (!ReadNumber(this, m_quantity, g.quantity)) return false;
    if (!ReadNumber(this, m_sum, g.sum)) return false;
    if (!ReadNumber(this, m_price, g.price)) return false;
    g.section = m_section->text();
    m_goods = g;
    return true;
}

void CDlgDiscountEdit::OnFindGoods() {
    CDlgPluFind dlg(false, nullptr);
    if (dlg.exec() != QDialog::Accepted) return;
    // Only the code and section are updated, in m_goods and in their edits. Calling ShowFields
    // here instead would overwrite numbers already typed in the other fields with the older values
    // of m_goods.
    m_goods.code = dlg.m_strCode.trimmed();
    m_goods.section = dlg.m_strSection.trimmed();
    m_code->setText(m_goods.code);
    m_section->setText(m_goods.section);
    m_department->setFocus();
    m_department->selectAll();
}

// ---------------------------------------------------------------- page

CDlgDiscount::CDlgDiscount(QWidget* parent) : CDlgRulePage(parent, WM_TABLE_DISCOUNTS, kRightPluDiscount) {}

CDlgDiscount::~CDlgDiscount() = default;

// Valid because FinishRulePage is given a CTableDiscounts in InitPage.
CTableDiscounts* CDlgDiscount::Table() const { return static_cast<CTableDiscounts*>(m_grid->Rowset()); }

void CDlgDiscount::InitPage() {
    // Comes first because the settings below address columns by index, and the columns come from
    // the kColumns passed here. That array must keep the order of enum Column.
    ISqlDbLib& db = StartRulePage("discounts", kFilterFields, kColumns);
    NameFields(*m_grid, kDialogFields);
    NameRuleFields(T::kDiscount, T::kDateFrom);
    const bool penny = AppConfig().penny != 0;
    // Covers each column but the discount, and depends on kColSection following kColDiscount and
    // kColTimeTo being last in the enum. A NULL, meaning the rule sets no such limit, is shown as
    // a dash.
    for (int c = kColSection; c <= kColTimeTo; ++c) m_grid->Column(c).nullText = QStringLiteral("-");
    m_grid->Column(kColDiscount).trimZeros = true;
    for (int c : {kColPrice, kColSum}) m_grid->Column(c).trimZeros = !penny;
    m_grid->Column(kColQuantity).trimZeros = true;
    for (int c : {kColPrice, kColDepartment, kColGroup, kColQuantity, kColSum}) m_grid->Column(c).blankZero = true;
    // A null QChar stands for no separator, so a group number such as 1234 is not split into digit
    // groups.
    m_grid->Column(kColGroup).separator = QChar();
    FinishRulePage(std::make_unique<CTableDiscounts>(db));
}

// The static casts in LoadRow and StoreRow depend on this type; returning another editor class
// means changing them too.
std::unique_ptr<CDlgRuleEdit> CDlgDiscount::NewEditor(bool addMode) {
    return std::make_unique<CDlgDiscountEdit>(addMode, this);
}

// A NULL number becomes 0 in the editor, and StoreRow turns 0 back into NULL. A rule without a
// price is loaded with price 0 and, left untouched, is stored without one again.
void CDlgDiscount::LoadRow(CDlgRuleEdit& edit, const RowValues& r) const {
    auto& dlg = static_cast<CDlgDiscountEdit&>(edit);
    auto number = [](const FieldValue& v) { return v.null ? 0.0 : v.d; };
    dlg.m_rule.percent = r[T::kDiscount].d;
    CDlgDiscountEdit::Goods& g = dlg.m_goods;
    g.code = RowText(r[T::kPlu]);
    g.section = RowText(r[T::kSectionId]);
    // The department and group are read from the integer member of the value, the price, quantity
    // and sum from its double member through the lambda above.
    g.department = r[T::kDepartment].null ? 0 : static_cast<int>(r[T::kDepartment].i);
    g.group = r[T::kPluGroup].null ? 0 : static_cast<int>(r[T::kPluGroup].i);
    g.price = number(r[T::kPrice]);
    g.quantity = number(r[T::kQ]);
    g.sum = number(r[T::kSumma]);
    dlg.LoadTimes(r[T::kDateFrom], r[T::kDateTo], r[T::kTimeFrom], r[T::kTimeTo]);
}

// Has to cover the same columns as LoadRow, or an edited value would not reach the row.
void CDlgDiscount::StoreRow(const CDlgRuleEdit& edit, RowValues& r) const {
    const auto& dlg = static_cast<const CDlgDiscountEdit&>(edit);
    const CDlgDiscountEdit::Goods& g = dlg.m_goods;
    // Empty texts and zero numbers are stored as NULL by the rowset.
    SetRowNumber(r[T::kDiscount], dlg.m_rule.percent);
    // The widths 5 and 19 here and below are one above the 4 and 18 given to MakeEdit for the same
    // two fields, so they should be changed together.
    SetRowText(r[T::kSectionId], g.section, 5);
    SetRowText(r[T::kPlu], g.code, 19);
    SetRowNumber(r[T::kPrice], g.price);
    SetRowInteger(r[T::kDepartment], g.department);
    SetRowNumber(r[T::kQ], g.quantity);
    SetRowNumber(r[T::kSumma], g.sum);
    SetRowInteger(r[T::kPluGroup], g.group);
    dlg.StoreTimes(r[T::kDateFrom], r[T::kDateTo], r[T::kTimeFrom], r[T::kTimeTo]);
}

std::shared_ptr<CReportTemplate> CDlgDiscount::CreateReport(QPaintDevice* device) {
    T* rs = Table();
    // There is nothing to print until the page has both its rowset and its filter, whose
    // description goes with the report.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetDescription());
}

void CDlgDiscount::LayoutPage(int width, int height) {
    CDlgRulePage::LayoutPage(width, height);
}

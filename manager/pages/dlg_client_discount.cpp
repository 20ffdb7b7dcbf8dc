/*
 * Shows the client discount rules in a grid and edits one rule at a time in a dialog. The page
 * supplies the parts that differ for clients (columns, filter fields, the editor, and the copying
 * between row and editor), while the rule page and rule editor base classes supply the rest.
 * LoadRow fills the editor's members from a row, ShowFields and ReadFields move them to and from
 * the input fields, and StoreRow puts them back into a row. The code and the sum are handled here;
 * the percent and the times belong to the base editor.
 */
#include "manager/pages/dlg_client_discount.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <limits>

#include "manager/app/manager_messages.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_client.h"
#include "manager/pages/dlg_clients.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/button_ctrl.h"

namespace {
using Type = tagColumn::Type;
using Style = tagColumn::DateStyle;
// The headers' "c" is the Latin letter. The dates get the room the "dd.MM.yyyy" form needs in
// the manager's font.
const ColumnDef kColumns[] = {
    {"Скидка", 53, Align::Right, CTableClientDiscount::kDiscount, Type::Real, 2},
    Code({"Код клиента", 90, Align::Right, CTableClientDiscount::kCode, Type::Text}),
    {"Сумма", 90, Align::Right, CTableClientDiscount::kSumma, Type::Real, 2},
    {"Дата c", 88, Align::Centre, CTableClientDiscount::kDateFrom, Type::DateTime, 0, Style::DateOnly},
    {"Дата по", 88, Align::Centre, CTableClientDiscount::kDateTo, Type::DateTime, 0, Style::DateOnly},
    {"Время c", 70, Align::Centre, CTableClientDiscount::kTimeFrom, Type::DateTime, 0, Style::TimeOnly},
    {"Время по", 70, Align::Centre, CTableClientDiscount::kTimeTo, Type::DateTime, 0, Style::TimeOnly},
};

// As the edit dialog names its own fields.
const ColumnDef kDialogFields[] = {
    {"Клиент", 0, Align::Left, CTableClientDiscount::kCode, Type::None},
    {"Сумма больше", 0, Align::Left, CTableClientDiscount::kSumma, Type::None},
};

// The condition follows this order; the description names the code first.
const CDlgRuleFilter::Field kFilterFields[] = {
    {"edit1077", "Скидка (надбавка)", "discount", true, "Скидка: ", 1},
    {"edit1091", "Код клиента", "code", false, "Код клиента: ", 0},
    {"edit1078", "Сумма", "summa", true, "Сумма: ", 2},
};
}  // namespace

// ---------------------------------------------------------------- edit

CDlgClientDiscountEdit::CDlgClientDiscountEdit(bool addMode, QWidget* parent) : CDlgRuleEdit(addMode, "clientDiscount", parent) {
    // The object names set in this constructor are the handles by which the widgets can be looked
    // up, so they should stay the same when the layout changes.
    m_find = new CButtonCtrl(QStringLiteral("..."), this);
    m_find->setObjectName(QStringLiteral("button1170"));
    m_find->setMaximumWidth(30);
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("edit1070"));
    m_code->setMaxLength(13);
    TellTooLong(m_code);
    m_sum = new QLineEdit(this);
    NumberOnly(m_sum, "clientDiscount", "summa", 0);
    m_sum->setObjectName(QStringLiteral("edit1078"));
    m_sum->setAlignment(Qt::AlignRight);
    // The base class provides the grid; the rows are added to it before FinishLayout is called.
    QGridLayout* grid = FieldGrid();
    grid->addWidget(new QLabel(QStringLiteral("Клиент"), this), 0, 0);
    grid->addWidget(m_find, 0, 1);
    grid->addWidget(m_code, 0, 2);
    // The label spans two columns, because this row has no button between label and field; both
    // inputs thus line up in column 2.
    grid->addWidget(new QLabel(QStringLiteral("Сумма больше"), this), 1, 0, 1, 2);
    grid->addWidget(m_sum, 1, 2);
    FinishLayout();
    connect(m_find, &QPushButton::clicked, this, &CDlgClientDiscountEdit::OnFindClient);
}

void CDlgClientDiscountEdit::ShowFields() {
    m_code->setText(m_strCode);
    ShowNumber(m_sum, m_dSum);
}

// The sum is read into a local first, so when it is refused both members keep their former values.
bool CDlgClientDiscountEdit::ReadFields() {
    double sum = 0;
    if (!ReadNumber(this, m_sum, sum)) return false;   // a threshold
    m_dSum = sum;
    m_strCode = m_code->text();
    return true;
}

// Cancelling leaves the code as it was. On OK both the member and the field are set, since
// ReadFields later takes the code from the field and would otherwise bring back the old text.
void CDlgClientDiscountEdit::OnFindClient() {
    CDlgClientFind dlg(false, nullptr);
    if (dlg.exec() != QDialog::Accepted) return;
    m_strCode = dlg.m_strCode.trimmed();
    m_code->setText(m_strCode);
}

// ---------------------------------------------------------------- page

CDlgClientDiscount::CDlgClientDiscount(QWidget* parent)
    : CDlgRulePage(parent, WM_TABLE_CLIENT_DISCOUNT, kRightClientDiscount) {}

CDlgClientDiscount::~CDlgClientDiscount() = default;

// The cast relies on InitPage having given the grid a CTableClientDiscount. The result can be
// null, so CreateReport tests it before use.
CTableClientDiscount* CDlgClientDiscount::Table() const {
    return static_cast<CTableClientDiscount*>(m_grid->Rowset());
}

// The columns are set up by StartRulePage before anything addresses them by index, and the table
// is handed over last, when the grid's display settings are complete.
void CDlgClientDiscount::InitPage() {
    ISqlDbLib& db = StartRulePage("clientDiscount", kFilterFields, kColumns);
    NameFields(*m_grid, kDialogFields);
    NameRuleFields(CTableClientDiscount::kDiscount, CTableClientDiscount::kDateFrom);
    // Runs over columns 1 to 6, so it depends on the Column enum following the order of kColumns.
    // A rule without a code or dates shows "-" there; the discount, column 0, is left out.
    for (int c = kColCode; c <= kColTimeTo; ++c) m_grid->Column(c).nullText = QStringLiteral("-");
    m_grid->Column(kColDiscount).trimZeros = true;
    // The sum's trailing zeros are dropped only when the penny setting is 0; the discount's are
    // always dropped.
    m_grid->Column(kColSum).trimZeros = AppConfig().penny == 0;
    m_grid->Column(kColSum).blankZero = true;
    FinishRulePage(std::make_unique<CTableClientDiscount>(db));
}

std::unique_ptr<CDlgRuleEdit> CDlgClientDiscount::NewEditor(bool addMode) {
    return std::make_unique<CDlgClientDiscountEdit>(addMode, this);
}

void CDlgClientDiscount::LoadRow(CDlgRuleEdit& edit, const RowValues& r) const {
    using T = CTableClientDiscount;
    // The cast is valid because NewEditor makes this type; the two must be changed together.
    auto& dlg = static_cast<CDlgClientDiscountEdit&>(edit);
    dlg.m_rule.percent = r[T::kDiscount].d;
    dlg.m_strCode = RowText(r[T::kCode]);
    // NULL means no threshold and is shown to the editor as 0, the counterpart of what StoreRow
    // relies on when it writes 0 back.
    dlg.m_dSum = r[T::kSumma].null ? 0 : r[T::kSumma].d;
    dlg.LoadTimes(r[T::kDateFrom], r[T::kDateTo], r[T::kTimeFrom], r[T::kTimeTo]);
}

void CDlgClientDiscount::StoreRow(const CDlgRuleEdit& edit, RowValues& r) const {
    using T = CTableClientDiscount;
    const auto& dlg = static_cast<const CDlgClientDiscountEdit&>(edit);
    // An empty code (every client) and a sum of 0 are stored as NULL by the rowset.
    SetRowText(r[T::kCode], dlg.m_strCode, T::kCodeWidth);
    SetRowNumber(r[T::kDiscount], dlg.m_rule.percent);
    SetRowNumber(r[T::kSumma], dlg.m_dSum);
    // The four values go in the same order as in LoadTimes; swapping two would exchange the ends
    // of a period without a compile error.
    dlg.StoreTimes(r[T::kDateFrom], r[T::kDateTo], r[T::kTimeFrom], r[T::kTimeTo]);
}

std::shared_ptr<CReportTemplate> CDlgClientDiscount::CreateReport(QPaintDevice* device) {
    CTableClientDiscount* rs = Table();
    // Without a rowset or a filter there is nothing to list or describe, and the caller gets an
    // empty pointer. Otherwise the filter's description goes into the report along with the rows.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetDescription());
}

void CDlgClientDiscount::LayoutPage(int width, int height) {
    CDlgRulePage::LayoutPage(width, height);
}

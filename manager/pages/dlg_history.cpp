/*
 * Shows the sales history in a list whose rows, totals, mark changes and report all follow one
 * condition, held by the filter dialog. InitPage builds that filter first, because the rowset
 * takes its condition before the grid takes the rowset. Applying a new filter hands its condition
 * to the grid, and the later commands then work on the rowset the grid holds. Setting or clearing
 * the mark collects the keys of the filtered rows, updates them and reads the list again.
 */
#include "manager/pages/dlg_history.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>

#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_discounts.h"
#include "manager/pages/dlg_period_filter.h"
#include "manager/pages/page_sql.h"
#include "manager/app/manager_messages.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"
#include "manager/shell/dlg_itog.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список истории продаж";
constexpr unsigned kControls = CDlgList::kGroupBox | CDlgList::kRefresh | CDlgList::kFilter | CDlgList::kHelp |
                               CDlgList::kPicture;

using Type = tagColumn::Type;
using Style = tagColumn::DateStyle;
// The date and time columns both read kHDate and differ only in the style they print it with. The
// order here is tied to the kCol positions below.
const ColumnDef kColumns[] = {
    {"Дата", 86, Align::Centre, CTableHistory::kHDate, Type::DateTime, 0, Style::DateOnly},
    {"Время", 50, Align::Centre, CTableHistory::kHDate, Type::DateTime, 0, Style::TimeOnly},
    {"Чек", 50, Align::Right, CTableHistory::kTicketNumber, Type::Text},
    Code({"Код товара", 90, Align::Right, CTableHistory::kPlu, Type::Text}),
    {"Наименование товара", 205, Align::Left, CTableHistory::kPluName, Type::Text},
    {"Цена", 80, Align::Right, CTableHistory::kPrice, Type::Real, 2},
    {"Кол-во", 65, Align::Right, CTableHistory::kQ, Type::Real, 3},
    {"Сумма", 90, Align::Right, CTableHistory::kSumma, Type::Real, 2},
    {"Отд", 38, Align::Right, CTableHistory::kDepartment, Type::Byte},
    {"Опер", 42, Align::Right, CTableHistory::kOperationType, Type::Byte},
    {"Кассир", 50, Align::Right, CTableHistory::kOperator, Type::Byte},
    {"Секция", 55, Align::Right, CTableHistory::kSectionId, Type::Text},
    Code({"Зав. номер", 75, Align::Right, CTableHistory::kFactoryNumber, Type::Text}),
    {"Оплата", 55, Align::Right, CTableHistory::kPaymentType, Type::Byte},
    {"Докум", 50, Align::Right, CTableHistory::kDocumentType, Type::Byte},
    Code({"Клиент", 90, Align::Right, CTableHistory::kClientCode, Type::Text}),
    {"ID", 40, Align::Right, CTableHistory::kEqId, Type::Integer},
    {"ФР", 30, Align::Centre, CTableHistory::kFlag, Type::Text},
    {"ФС", 30, Align::Centre, CTableHistory::kSFlag, Type::Text},
    Code({"Марк. СИ", 205, Align::Left, CTableHistory::kMark1, Type::Text}),
    Code({"Марк. УКЗ", 205, Align::Left, CTableHistory::kMark2, Type::Text}),
};
// Positions in kColumns counted from 0: price is the sixth entry, so 5, then quantity 6 and sum 7.
// A column inserted before the price must move these too, or InitPage would format the wrong
// columns.
enum { kColPrice = 5, kColQuantity, kColSum };
}  // namespace

CDlgHistory::CDlgHistory(QWidget* parent) : CDlgList(parent, kControls) {
    SetReloadMessage(WM_TABLE_HISTORY);
    // The three page buttons differ only in text, name, icon and handler, so the handler comes in
    // as a member pointer.
    auto button = [this](const char* text, const char* id, int icon, void (CDlgHistory::*handler)()) {
        auto* b = new CButtonCtrl(QString::fromUtf8(text), this);
        b->setObjectName(QString::fromLatin1(id));
        b->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
        // The handler is captured by value because this lambda outlives the constructor's locals.
        // The click runs inside Guarded, so the handlers need no error reporting of their own.
        connect(b, &QPushButton::clicked, this, [this, handler] {
            Guarded([this, handler] {
                (this->*handler)();
                return true;
            });
        });
        return b;
    };
    m_totals = button("Итоги", "button1126", 219, &CDlgHistory::OnTotals);
    m_setFlag = button(" Уст. флаг", "button1190", 185, &CDlgHistory::OnSetFlag);
    m_clearFlag = button("Снять флаг", "button1191", 152, &CDlgHistory::OnClearFlag);
}

CDlgHistory::~CDlgHistory() = default;

// The cast holds because InitPage gives the grid a CTableHistory and nothing else here replaces
// it. Callers still test for null.
CTableHistory* CDlgHistory::Table() const { return static_cast<CTableHistory*>(m_grid->Rowset()); }

void CDlgHistory::InitPage() {
    ISqlDbLib& db = AppDatabase();
    CRavlConfig& config = AppConfig();
    m_filter = std::make_unique<CDlgHistoryFilter>(db.Dialect(), QDate::currentDate(), this);
    if (Picture()) Picture()->setPixmap(ShellIcon(202).pixmap(96, 96));
    auto rowset = std::make_unique<CTableHistory>(db, config.serverId, config.enableSection != 0);
    // Set before the grid receives the rowset, so that the page starts on the current day and not
    // on the whole history.
    rowset->SetFilter(m_filter->Condition());
    ShowTitle();
    m_grid->SetRowset(std::move(rowset));
    const bool penny = config.penny != 0;
    AddColumns(*m_grid, kColumns);
    // Columns can be reached by position only after AddColumns has created them.
    tagColumn& price = m_grid->Column(kColPrice);
    price.trimZeros = !penny;
    price.blankZero = true;
    m_grid->Column(kColQuantity).trimZeros = true;
    m_grid->Column(kColSum).trimZeros = !penny;
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

void CDlgHistory::ShowTitle() {
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, !m_filter->Condition().Empty()));
}

// Cancelling leaves the list and title untouched. After acceptance the grid takes the condition
// first, since the buttons depend on whether the new selection has rows.
bool CDlgHistory::FilterRecords() {
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    UpdateButtons();
    return true;
}

void CDlgHistory::UpdatePageButtons(bool rows) {
    // Both marks need at least one row and the history right; either one missing turns both
    // buttons off.
    const bool marks = rows && AppHasRight(kRightHistory);
    m_setFlag->setEnabled(marks);
    m_clearFlag->setEnabled(marks);
}

void CDlgHistory::OnTotals() {
    CTableHistory* rs = Table();
    if (!rs) return;
    const ISqlDialect& d = rs->Dialect();
    ISqlDbLib& db = rs->Database();
    using Totals = CTableHistory::Totals;
    Totals totals;
    m_grid->Read(ReadFor::Look, [&](CGridRowset&) { totals = rs->ReadTotals(); });
    // A receipt is one device, date and time and receipt number.
    const std::string receipt =
        ColumnRef(d, "history.eqId") + ", " + ColumnRef(d, "history.hDate") + ", " + ColumnRef(d, "history.ticketNumber");
    // The inner query yields one row per receipt and the outer one counts those rows; COUNT(*)
    // beside the GROUP BY would instead give one count per receipt. Three history rows, two of
    // which share device, time and number, make two groups and so a count of 2. Only the text is
    // wrapped, so the filter's bound values stay with the fragment.
    SqlFragment receipts = rs->SelectOverFilter(receipt);
    receipts.sql = "SELECT COUNT(*) FROM (" + receipts.sql + " GROUP BY " + receipt + ") DERIVEDTBL";
    const double tickets = QueryNumbers(db, receipts, 1)[0];
    const QChar blank(QLatin1Char(' '));
    CDlgItog box(true, this);
    box.m_strCount = FormatNumber(m_grid->ItemCount(), 0, blank, true, false);
    // The sum and the quantity each come with their own scale and are shown to 2 and 3 decimals,
    // as in the list's columns.
    box.m_strSum = FormatUnits(totals.summa, Totals::kSummaScale, 2, blank, true, false);
    box.m_strQuantity = FormatUnits(totals.q, Totals::kQScale, 3, blank, true, false);
    box.m_strReceipts = FormatNumber(tickets, 0, blank, true, false);
    box.exec();
}

bool CDlgHistory::Ask(const char* question) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Внимание"), QString::fromUtf8(question),
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so a stray Enter changes no rows; any result other than Yes counts as a
    // refusal.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CDlgHistory::OnSetFlag() {
    if (Ask("Данная операция установит флаг ФР \nна все отобранные записи таблицы.\nПродолжить операцию?"))
        SetFiscalFlag(false);
}

void CDlgHistory::OnClearFlag() {
    if (Ask("Данная операция очистит флаг ФР \nдля всех отобранных записей таблицы.\nПродолжить операцию?"))
        SetFiscalFlag(true);
}

// The parameter is inverted with respect to the mark: false sets it, true clears it. With no rows
// selected nothing is written or read again.
void CDlgHistory::SetFiscalFlag(bool clear) {
    CTableHistory* rs = Table();
    if (!rs || rs->m_nRowCount <= 0) return;
    // Keys of the rows the filter selects, then one bound UPDATE per key: the filter's text never
    // becomes part of an UPDATE.
    Guarded([rs, clear] {
        SetHistoryFlag(rs->Database(), FilteredKeys(*rs), clear);
        return true;
    });
    // Runs whatever Guarded returned, so the list shows what is stored now.
    m_grid->Refresh();
}

std::shared_ptr<CReportTemplate> CDlgHistory::CreateReport(QPaintDevice* device) {
    CTableHistory* rs = Table();
    // The filter exists only after InitPage, and its description is needed for the report.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetDescription());
}

// The buttons form a column 100 wide with a margin of 5 at the right edge. Filter ends at 106 + 30
// = 136 and the totals button starts at 141; the two mark buttons hang from the bottom edge
// instead, so they move with the height.
void CDlgHistory::LayoutPage(int width, int height) {
    const int x = width - 105;
    if (CButtonCtrl* filter = Button(kFilter)) filter->setGeometry(x, 106, 100, 30);
    m_totals->setGeometry(x, 141, 100, 30);
    m_setFlag->setGeometry(x, height - 120, 100, 30);
    m_clearFlag->setGeometry(x, height - 85, 100, 30);
    if (Picture()) Picture()->setGeometry(x, (height - 140) / 2 + 52, 96, 96);
}

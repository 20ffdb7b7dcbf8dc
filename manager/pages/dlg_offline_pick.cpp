/*
 * Lets the user pick goods or clients and passes the chosen row to the page that opened the
 * dialog. An accept reads the chosen row, turns its nullable fields into plain values, calls the
 * owner's add method and refreshes the grid, without closing. The client picker can also run
 * without an owner; it then keeps the row in its public members and closes as a normal find.
 */
#include "manager/pages/dlg_offline_pick.h"

#include <QTimer>

#include "manager/data/table_client.h"
#include "manager/data/table_plu.h"
#include "manager/pages/dlg_label.h"
#include "manager/pages/dlg_offline_client.h"
#include "manager/pages/dlg_offline_plu.h"
#include "manager/pages/page_util.h"
#include "manager/shell/grid.h"

CDlgOfflinePluPick::CDlgOfflinePluPick(CDlgOfflinePlu* owner) : CDlgPluFind(true, owner), m_owner(owner) {}

// No chosen row means nothing happens and the dialog stays open. Hours become whole days by
// integer division: 72 gives 3, 36 gives 1, and null gives 0.
void CDlgOfflinePluPick::accept() {
    const RowValues* r = ChosenRow();
    if (!r) return;
    const FieldValue& date = (*r)[CTablePlu::kBDate];
    const FieldValue& hours = (*r)[CTablePlu::kBHours];
    m_owner->AddPlu(RowText((*r)[CTablePlu::kPlu]), date.null ? SqlTimestamp{} : date.ts,
                    hours.null ? 0 : static_cast<int>(hours.i / 24));
    // The added goods leave the offer.
    Grid()->Refresh();
}

void CDlgOfflinePluPick::OnSelectAll() {
    m_owner->ReplaceWithAllGoods();
    // Calls the base by name, as this class's own accept would add the chosen row and leave the
    // dialog open.
    QDialog::accept();
}

// An owner switches pick mode on and also becomes the parent widget, in which case the parent
// argument is ignored.
CDlgOfflineClientPick::CDlgOfflineClientPick(CDlgOfflineClient* owner, QWidget* parent)
    : CDlgFind(owner != nullptr, owner ? static_cast<QWidget*>(owner) : parent), m_owner(owner) {
    m_strCaption = QStringLiteral("Поиск клиента");
}

void CDlgOfflineClientPick::InitList() {
    CGrid& grid = *Grid();
    tagColumn& code = grid.AddColumn(0, QStringLiteral("Код клиента"), Align::Centre, 90, Align::Right);
    code.type = tagColumn::Type::Text;
    code.field = CTableClient::kCode;
    code.elide = Qt::ElideMiddle;
    tagColumn& name = grid.AddColumn(1, QStringLiteral("Наименование клиента"), Align::Centre, 300, Align::Left);
    name.type = tagColumn::Type::Text;
    name.field = CTableClient::kClientName;
    tagColumn& discount = grid.AddColumn(2, QStringLiteral("Скидка"), Align::Centre, 53, Align::Right);
    discount.type = tagColumn::Type::Real;
    discount.decimals = 2;
    discount.trimZeros = true;
    discount.nullText = QStringLiteral("-");
    discount.field = CTableClient::kDiscount;
    BindRowset(std::make_unique<CTableClient>(AppDatabase()));
    // Runs once control is back in the event loop, after InitList has returned; with this as
    // context it is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { Grid()->SelectRow(0); });
}

void CDlgOfflineClientPick::accept() {
    const RowValues* r = ChosenRow();
    if (!r) return;
    // Filled in both modes, before the owner is checked. A null discount shows as "-" in the grid
    // but is stored as 0.
    m_strCode = RowText((*r)[CTableClient::kCode]);
    m_strName = RowText((*r)[CTableClient::kClientName]);
    m_dDiscount = (*r)[CTableClient::kDiscount].null ? 0 : (*r)[CTableClient::kDiscount].d;
    m_dCredit = (*r)[CTableClient::kCredit].null ? 0 : (*r)[CTableClient::kCredit].d;
    if (!m_owner) {
        CDlgFind::accept();
        return;
    }
    m_owner->AddClient(m_strCode);
    Grid()->Refresh();
}

void CDlgOfflineClientPick::OnSelectAll() {
    if (m_owner) m_owner->ReplaceWithAllClients();
    QDialog::accept();
}

CDlgLabelPick::CDlgLabelPick(CDlgLabel* owner) : CDlgPluFind(false, owner), m_owner(owner) {}

// Info is used at full length. A 45-character name becomes 30 characters, a carriage return and
// the other 15; one of exactly 30 stays whole.
QString CDlgLabelPick::LabelText(const QString& info, const QString& name) {
    const QString text = info.trimmed();
    if (!text.isEmpty()) return text;
    const QString trimmed = name.trimmed();
    constexpr int kFirstLine = 30;
    return trimmed.size() > kFirstLine ? trimmed.left(kFirstLine) + QLatin1Char('\r') + trimmed.mid(kFirstLine) : trimmed;
}

// Hours win over the date, and 0 hours count as none. 48 hours add 172800 seconds, two days from
// now.
QDateTime CDlgLabelPick::BestBefore(const FieldValue& hours, const FieldValue& date, const QDateTime& now) {
    if (!hours.null && hours.i != 0) return now.addSecs(hours.i * 3600);
    return RowDateTime(date);
}

// The clock is read at each OK, so a shelf life in hours counts from the moment the goods are
// queued.
void CDlgLabelPick::accept() {
    const RowValues* r = ChosenRow();
    if (!r) return;
    const FieldValue& price = (*r)[CTablePlu::kPrice];
    m_owner->AddLabel(RowText((*r)[CTablePlu::kPlu]),
                      LabelText(FromCp1251((*r)[CTablePlu::kInfo].s), FromCp1251((*r)[CTablePlu::kPluName].s)),
                      BestBefore((*r)[CTablePlu::kBHours], (*r)[CTablePlu::kBDate], QDateTime::currentDateTime()),
                      price.null ? 0 : price.d);
    // The queued goods leaves the offer.
    Grid()->Refresh();
}

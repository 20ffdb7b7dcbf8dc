#include "manager/pages/dlg_ticket_view.h"

#include <QGroupBox>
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
    try {
        Open();
    } catch (...) {
        ReportCurrentException(this);
    }
}

void CDlgTicketView::Open() {
    ISqlDbLib& db = AppDatabase();
    const ISqlDialect& d = db.Dialect();
    CRavlConfig& config = AppConfig();
    auto rowset = std::make_unique<CTableHistory>(db, config.serverId, config.enableSection != 0);
    const QDate day = m_when.date();
    const QTime time = m_when.time();
    // The whole filter, in place of the table's own: one device, one receipt, one moment.
    rowset->m_strBaseFilter = SqlFragment{
        ColumnRef(d, "history.eqId") + "=? AND " + ColumnRef(d, "history.ticketNumber") + "=? AND " +
            ColumnRef(d, "history.hDate") + "=" +
            d.TimestampLiteral(day.year(), day.month(), day.day(), time.hour(), time.minute(), time.second()),
        {SqlValue::Int(m_eqId), SqlValue::Text(Utf8ToCp1251(m_ticket.toStdString()))}};
    m_grid->SetRowset(std::move(rowset));
    struct ColumnInfo {
        const char* header;
        int width, field;
        tagColumn::Type type;
        int decimals;
    };
    const ColumnInfo columns[] = {
        {"Код товара", 90, CTableHistory::kPlu, tagColumn::Type::Text, 0},
        {"Цена", 80, CTableHistory::kPrice, tagColumn::Type::Real, 2},
        {"Кол-во", 65, CTableHistory::kQ, tagColumn::Type::Real, 3},
        {"Сумма", 90, CTableHistory::kSumma, tagColumn::Type::Real, 2},
        {"Отд", 38, CTableHistory::kDepartment, tagColumn::Type::Byte, 0},
        {"Опер", 42, CTableHistory::kOperationType, tagColumn::Type::Byte, 0},
    };
    int i = 0;
    for (const ColumnInfo& info : columns) {
        tagColumn& c = m_grid->AddColumn(i++, QString::fromUtf8(info.header), Align::Centre, info.width, Align::Right);
        c.type = info.type;
        c.field = info.field;
        c.decimals = info.decimals;
    }
    m_box->setTitle(QStringLiteral("Чек № %1 от %2").arg(m_ticket, m_when.toString(QStringLiteral("dd.MM.yyyy (HH:mm:ss)"))));
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
}

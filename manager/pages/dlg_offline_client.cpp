/*
 * Supplies the client side of a device's list to CDlgOfflineList: the rowset, the columns, the
 * filter and the dialogs for picking and changing a client. MakeRowset also creates the filter, so
 * it has to run before anything that asks for a condition. Adding and swapping offer only clients
 * not yet in the list, while finding searches without that limit. Single adds go through
 * AddClient, and ReplaceWithAllClients swaps the whole list for the client table.
 */
#include "manager/pages/dlg_offline_client.h"


#include "common/text.h"

#include "manager/data/ravl_config.h"
#include "manager/data/table_client.h"
#include "manager/data/table_offline.h"
#include "manager/pages/dlg_offline_edit.h"
#include "manager/pages/dlg_offline_filter.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"

namespace {
// Cash registers, offline stores and POS systems keep client cards.
bool HoldsClients(int category) { return category == 1 || category == 4 || category == 8; }

const CDlgOfflineList::Kind kClientList = {
    "offlineclient", "clientId", "code", 14, "Список клиентов, переданных в устройство", "SEND_CLIENT",
    "Клиенты переданы успешно", HoldsClients,
};

using Type = tagColumn::Type;
// Keep in the order of the header's Column enum, whose values index these columns: kColName is 2
// and must stay the client's name, kColDiscount 3, kColCredit 4.
const ColumnDef kColumns[] = {
    {"№пп", 40, Align::Right, CTableOfflineClient::kNpp, Type::Integer},
    Code({"Код клиента", 90, Align::Right, CTableOfflineClient::kCode, Type::Text}),
    {"Наименование клиента", 300, Align::Left, CTableOfflineClient::kClientName, Type::Text},
    {"Скидка", 53, Align::Right, CTableOfflineClient::kDiscount, Type::Real, 2},
    {"Кредит", 110, Align::Right, CTableOfflineClient::kCredit, Type::Real, 2},
};
constexpr int kCodeWidth = 14;
}  // namespace

CDlgOfflineClient::CDlgOfflineClient(QWidget* parent) : CDlgOfflineList(kClientList, false, parent) {
    SetReloadMessage(2045);
}

// The filter class is complete only here, which unique_ptr needs in order to delete it.
CDlgOfflineClient::~CDlgOfflineClient() = default;

// Valid because MakeRowset creates no other type. It can be null, which CreateReport checks for.
CTableOfflineClient* CDlgOfflineClient::Clients() const { return static_cast<CTableOfflineClient*>(Table()); }

// The filter is made along with the rowset; ListCondition, PickCondition and Filter() use it
// without a null check.
std::unique_ptr<COfflineRowset> CDlgOfflineClient::MakeRowset() {
    m_filter = std::make_unique<CDlgOfflineClientFilter>(AppDatabase().Dialect(), this);
    return std::make_unique<CTableOfflineClient>(AppDatabase());
}

void CDlgOfflineClient::AddPageColumns() {
    AddColumns(*m_grid, kColumns);
    const ColumnDef named[] = {{"№ п/п", 0, Align::Left, CTableOfflineClient::kNpp, tagColumn::Type::None}};
    NameFields(*m_grid, named);
    // A discount of NULL shows as "-", a name of NULL as an empty cell. The credit drops trailing
    // zeros only when the penny setting is 0.
    m_grid->Column(kColDiscount).trimZeros = true;
    m_grid->Column(kColDiscount).nullText = QStringLiteral("-");
    m_grid->Column(kColCredit).trimZeros = AppConfig().penny == 0;
    m_grid->Column(kColName).nullText = QString();
}

// Returns a reference into the filter, valid only as long as the filter lives.
const CSqlCondition& CDlgOfflineClient::ListCondition() const { return m_filter->m_ListCondition; }

// Both parts must hold: the code is not in this list yet, and the client passes the page's client
// filter.
SqlFragment CDlgOfflineClient::PickCondition() const {
    return SqlFragment::And(NotInListCondition("code"), FromCondition(m_filter->ClientCondition()));
}

// The pick dialog gets this page as its first argument here and as its second in FindRecord. Its
// result is not looked at, so the method returns true even after a cancel.
bool CDlgOfflineClient::AddRecord() {
    CDlgOfflineClientPick dlg(this, nullptr);
    dlg.m_strBaseFilter = PickCondition();
    dlg.exec();
    m_grid->setFocus();
    return true;
}

bool CDlgOfflineClient::AddClient(const QString& code) {
    // Lives outside the block so that the answer stays false when the block ends before AddCode
    // returns.
    bool added = false;
    Guarded([&] {
        added = AddCode(code, [&](RowValues& r) {
            SetRowText(r[CTableOfflineClient::kCode], code, kCodeWidth);
            SetRowInteger(r[CTableOfflineClient::kFlag], 0);
        });
        return added;
    });
    return added;
}

// Reads every client code first and touches the device's list only afterwards, so a failed read
// leaves the list as it was.
bool CDlgOfflineClient::ReplaceWithAllClients() {
    std::vector<std::function<void(SqlFragment&)>> rows;
    const bool read = Guarded([&] {
        CTableClient clients(AppDatabase());
        if (!clients.Open()) return false;
        for (long row = 0; row < clients.m_nRowCount; ++row) {
            const std::string code = ToCp1251(RowText(clients.At(row, CTableClient::kCode)));
            // The code is captured by value because the rowset is gone when ReplaceList runs
            // these. Client 17 becomes a parameter 17 followed by ", NULL".
            rows.push_back([code](SqlFragment& f) { f.Put(SqlValue::Text(code)).Add(", NULL"); });
        }
        return true;
    });
    if (!read) return false;
    const ISqlDialect& d = AppDatabase().Dialect();
    // Must match the order written by the lambdas above: the code, then NULL for the flag.
    const std::string columns = d.Ident("code") + ", " + d.Ident("flag");
    return ReplaceList(rows, columns.c_str());
}

bool CDlgOfflineClient::EditRecord(int row) {
    CTableOfflineClient* rs = Clients();
    const RowValues& r = rs->Slot(rs->GetRowIndex(row));
    CDlgOfflineClientEdit dlg(m_nEqId, this);
    dlg.m_pickCondition = PickCondition();
    dlg.m_nNpp = static_cast<int>(r[CTableOfflineClient::kNpp].i);
    dlg.m_strCode = RowText(r[CTableOfflineClient::kCode]);
    dlg.m_strName = RowText(r[CTableOfflineClient::kClientName]);
    dlg.m_dDiscount = r[CTableOfflineClient::kDiscount].null ? 0 : r[CTableOfflineClient::kDiscount].d;
    dlg.m_dCredit = r[CTableOfflineClient::kCredit].null ? 0 : r[CTableOfflineClient::kCredit].d;
    // Kept because OK overwrites dlg.m_nNpp, and FinishEdit needs both the old and the new number.
    const int oldNpp = dlg.m_nNpp;
    // Captures the dialog by reference, so it stores what the user confirmed. Name, discount and
    // credit are only shown, as they come from the client table.
    const auto store = [&](RowValues& w) {
        SetRowText(w[CTableOfflineClient::kCode], dlg.m_strCode, kCodeWidth);
        SetRowInteger(w[CTableOfflineClient::kFlag], 0);
        SetRowInteger(w[CTableOfflineClient::kNpp], dlg.m_nNpp);
    };
    const EditEnd end = RunRowEdit(row, [&] { return dlg.exec() == QDialog::Accepted; }, store);
    return FinishEdit(end, oldNpp, dlg.m_nNpp, dlg.m_strCode);
}

bool CDlgOfflineClient::FilterRecords() {
    return RunFilter(*m_filter);
}

// Leaves out the "not in the list" part of PickCondition, since the client sought is expected to
// be in it.
bool CDlgOfflineClient::FindRecord() {
    CDlgOfflineClientPick dlg(nullptr, this);
    dlg.m_strBaseFilter = FromCondition(m_filter->ClientCondition());
    if (dlg.exec() != QDialog::Accepted) return false;
    return ShowPickedCode(dlg.m_strCode, QStringLiteral("Клиент не найден"));
}

std::shared_ptr<CReportTemplate> CDlgOfflineClient::CreateReport(QPaintDevice* device) {
    CTableOfflineClient* rs = Clients();
    // Without a rowset or filter there is nothing to print, and the caller gets null.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetFilterText(), DeviceLine());
}

/*
 * Runs a page that shows and edits the list of one chosen device. Picking a device sets m_nEqId,
 * which the rowset, the inserts and deletes and the job lines all use; 0 means none is chosen and
 * keeps the device's buttons disabled. Derived pages supply the rowset, the columns and the
 * filter, while m_kind supplies table names, texts and the send command. Clearing, replacing and
 * marking go through WriteWaiting inside Guarded, and a send or a history read is then handed to
 * m_job as one command line.
 */
#include "manager/pages/dlg_offline_list.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>

#include "common/equipment_models.h"
#include "common/format.h"
#include "common/text.h"
#include "manager/app/main_frame.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_offline.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/pages/server_job.h"
#include "manager/shell/error_box.h"
#include "manager/shell/shell_icons.h"
#include "manager/shell/write_wait.h"

// m_kind is kept as a reference, so the Kind passed in must outlive the page. Without history
// m_history stays null, and its users check for that.
CDlgOfflineList::CDlgOfflineList(const Kind& kind, bool history, QWidget* parent)
    : CDlgList(parent), m_kind(kind), m_job(this) {
    m_deviceBox = new QGroupBox(QStringLiteral("Выбранное устройство"), this);
    m_deviceBox->setObjectName(QStringLiteral("group1143"));
    m_devices = new QComboBox(this);
    m_devices->setObjectName(QStringLiteral("combo1130"));
    m_send = PageButton(this, "Передать", "button1132", 200);
    if (history) m_history = PageButton(this, "Принять историю", "button1018", 199);
    m_clear = PageButton(this, "Очистить", "button1102", 152);
    connect(m_devices, &QComboBox::activated, this, &CDlgOfflineList::OnDeviceChanged);
    connect(m_send, &QPushButton::clicked, this, &CDlgOfflineList::OnSendList);
    if (m_history) connect(m_history, &QPushButton::clicked, this, &CDlgOfflineList::OnGetHistory);
    connect(m_clear, &QPushButton::clicked, this, &CDlgOfflineList::OnClearList);
}

CDlgOfflineList::~CDlgOfflineList() = default;

// The cast relies on the grid holding what MakeRowset returned. Before a rowset is set the result
// may be null, hence the check in OnDeviceChanged.
COfflineRowset* CDlgOfflineList::Table() const { return static_cast<COfflineRowset*>(m_grid->Rowset()); }

// The virtual hooks are called here and not in the constructor, where the derived overrides would
// not be reached yet. FillDevices comes last and leaves the page with no device chosen.
void CDlgOfflineList::InitPage() {
    if (Picture()) Picture()->setPixmap(ShellIcon(216).pixmap(96, 96));
    ShowTitle(false);
    AddPageColumns();
    if (m_grid->SetRowset(MakeRowset()) && m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
    FillDevices();
}

void CDlgOfflineList::FillDevices() {
    try {
        FillDeviceCombo(*m_devices, m_kind.listed);
    } catch (const CReadGivenUp&) {
        throw;   // told as such where it is caught
    } catch (const CDBException&) {
        QMessageBox::critical(this, QStringLiteral("Ошибка"),
                              QStringLiteral("Ошибка чтения информации о\nприсоединенном оборудовании"));
        throw;
    }
    m_nEqId = 0;
    EnableDeviceButtons();
}

// Buttons a page does not have are null and skipped, such as m_history on a page without history.
void CDlgOfflineList::EnableDeviceButtons() {
    const bool on = m_nEqId != 0;
    for (CButtonCtrl* b : {m_send, m_history, m_clear, Button(kAdd), Button(kFind), Button(kFilter), Button(kRefresh)})
        if (b) b->setEnabled(on);
}

// Can only disable: with a device chosen it leaves the buttons as they are, and without one it
// keeps these four off after a button update.
void CDlgOfflineList::UpdatePageButtons(bool) {
    if (m_nEqId != 0) return;
    for (Control c : {kAdd, kFind, kFilter, kRefresh})
        if (CButtonCtrl* b = Button(c)) b->setEnabled(false);
}

// The rowset has its own copy of the id, so it is set before the refresh; otherwise the grid would
// be reread under the previous device. Item data that is no number gives 0, which disables the
// buttons again.
void CDlgOfflineList::OnDeviceChanged(int index) {
    m_nEqId = m_devices->itemData(index).toInt();
    DeviceChosen(m_nEqId);
    if (COfflineRowset* rs = Table()) rs->m_nEqId = m_nEqId;
    m_grid->Refresh();
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
    EnableDeviceButtons();
}

QString CDlgOfflineList::DeviceLine() const { return m_devices->currentText(); }

void CDlgOfflineList::ShowTitle(bool filtered) {
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(m_kind.title, filtered));
}

// For column plu, table offlineplu and device 7 this reads plu NOT IN (SELECT plu FROM offlineplu
// WHERE eqId = 7), with the names quoted by the dialect. The column must bear the same name in the
// list table and in the table being picked from.
SqlFragment CDlgOfflineList::NotInListCondition(const char* column) const {
    const ISqlDialect& d = AppDatabase().Dialect();
    SqlFragment f;
    f.Add(d.Ident(column) + " NOT IN (SELECT " + d.Ident(column) + " FROM " + d.Table(m_kind.table) +
          " WHERE " + d.Ident("eqId") + " = ")
        .Put(SqlValue::Int(m_nEqId))
        .Add(")");
    return f;
}

// A cancelled dialog leaves grid and title alone. A reset also ends as Accepted, with an empty
// condition, so it removes the filter and the title's mark through the same path.
bool CDlgOfflineList::RunFilter(QDialog& filter) {
    if (filter.exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(ListCondition());
    ShowTitle(!ListCondition().Empty());
    UpdateButtons();
    return true;
}

// Returns true whether the row was selected or the message shown; the result does not tell if the
// code was found.
bool CDlgOfflineList::ShowPickedCode(const QString& code, const QString& notFound) {
    const std::optional<long long> key = FindKeyByCode(code);
    if (!key) {
        QMessageBox::information(this, QStringLiteral("Внимание"), notFound);
        return true;
    }
    ShowFoundKey(m_grid, key);
    return true;
}

// The row is looked up again only when its number changed, as from 3 to 8.
bool CDlgOfflineList::FinishEdit(EditEnd end, int oldNpp, int newNpp, const QString& code) {
    if (end != EditEnd::Written) return false;
    m_grid->Refresh();
    if (newNpp != oldNpp) ShowFoundRow(m_grid, FindRowByCode(code));
    return true;
}

int CDlgOfflineList::FindRowByCode(const QString& code) {
    return FindRowPosition(*Table(), {std::string(m_kind.table) + "." + m_kind.codeColumn}, CodeMatch(code));
}

std::optional<long long> CDlgOfflineList::FindKeyByCode(const QString& code) {
    return FindRowKey(*Table(), {std::string(m_kind.table) + "." + m_kind.codeColumn}, CodeMatch(code));
}

// Looks the code up first, so a listed code is selected and not added twice. fill must write the
// same code into the slot, because the new row is found by it afterwards.
bool CDlgOfflineList::AddCode(const QString& code, const std::function<void(RowValues&)>& fill) {
    const QString trimmed = code.trimmed();
    if (const std::optional<long long> listed = FindKeyByCode(trimmed)) {
        ShowFoundKey(m_grid, listed);
        return true;
    }
    COfflineRowset* rs = Table();
    ISqlDbLib& db = rs->Database();
    SqlFragment max;
    const ISqlDialect& d = db.Dialect();
    max.Add("SELECT MAX(" + d.Ident("npp") + ") FROM " + d.Table(m_kind.table) + " WHERE " + d.Ident("eqId") + " = ")
        .Put(SqlValue::Int(m_nEqId));
    // An empty list has a NULL maximum, read as 0: the first row is number 1.
    const long long next = static_cast<long long>(QueryNumbers(db, max, 1)[0]) + 1;
    RowValues& r = rs->Slot(0);
    // The slot is blanked first so that no value of an earlier row stays in a column fill leaves
    // alone. Device and number are written after fill and so win over anything it puts there.
    for (FieldValue& v : r) v = FieldValue{};
    fill(r);
    const int eqColumn = 1, nppColumn = 2;   // the same places in both lists
    SetRowInteger(r[eqColumn], m_nEqId);
    SetRowInteger(r[nppColumn], next);
    if (!m_grid->AddRow()) {
        m_grid->Refresh();
        return false;
    }
    ShowFoundRow(m_grid, FindRowByCode(trimmed));
    return true;
}

// columns enters the SQL as it is, so the caller quotes the names. Each callback must add as many
// values as columns names, separated by commas but with none at either end. With no rows just the
// delete runs and the list ends up empty.
bool CDlgOfflineList::ReplaceList(const std::vector<std::function<void(SqlFragment&)>>& rows, const char* columns) {
    ISqlDbLib& db = AppDatabase();
    const ISqlDialect& d = db.Dialect();
    // Copied so that the write uses the device chosen at the start and does not read the page's
    // member from another thread.
    const int eqId = m_nEqId;
    bool ok = Guarded([&] {
        // Off the interface thread, in one transaction: given up while another connection holds
        // the lock, nothing of it is written.
        WriteWaiting(this, db, [&](ISqlDbLib& own) {
            InTransaction(own, [&] {
                SqlFragment del;
                del.Add("DELETE FROM " + d.Table(m_kind.table) + " WHERE " + d.Ident("eqId") + " = ").Put(SqlValue::Int(eqId));
                RunSql(own, del);
                // Counts inside the transaction body, so the numbering starts from 1 whenever that
                // body runs.
                long long npp = 0;
                for (const auto& values : rows) {
                    SqlFragment ins;
                    ins.Add("INSERT INTO " + d.Table(m_kind.table) + " (" + d.Ident("eqId") + ", " + d.Ident("npp") + ", " + columns + ") VALUES (")
                        .Put(SqlValue::Int(eqId))
                        .Add(", ")
                        .Put(SqlValue::Int(++npp))
                        .Add(", ");
                    values(ins);
                    ins.Add(")");
                    RunSql(own, ins);
                }
            });
        });
        return true;
    });
    // Done after a failure as well, so the grid shows what is stored and not what was intended.
    m_grid->Refresh();
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
    return ok;
}

// The delete is bound to the device alone: rows hidden by the page's filter go too. No is the
// default button.
void CDlgOfflineList::OnClearList() {
    if (QMessageBox::question(this, QApplication::applicationName(), QStringLiteral("Удалить все записи?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    Guarded([this] {
        const ISqlDialect& d = AppDatabase().Dialect();
        SqlFragment del;
        del.Add("DELETE FROM " + d.Table(m_kind.table) + " WHERE " + d.Ident("eqId") + " = ").Put(SqlValue::Int(m_nEqId));
        WriteWaiting(this, AppDatabase(), [&](ISqlDbLib& own) { RunSql(own, del); });
        return true;
    });
    OnReloadMessage();
}

void CDlgOfflineList::OnSendList() { StartJob(1); }
void CDlgOfflineList::OnGetHistory() { StartJob(0); }

// kind is 1 for a send and 0 for history, and OnJobDone gets the same number. For device 7 a goods
// send is SEND_PLU:7 and a carriage return; with a filter set, a tab and 1 come before the return.
void CDlgOfflineList::StartJob(int kind) {
    if (m_job.Running() || m_nEqId == 0) return;
    const bool markedOnly = kind == 1 && !ListCondition().Empty();
    const std::string line = kind == 1 ? Format("%s:%d%s\r", m_kind.sendCommand, m_nEqId, markedOnly ? "\t1" : "")
                                       : Format("GET_HISTORY:%d\r", m_nEqId);
    // Every row the filter keeps is marked before the line goes, in one transaction; a marking
    // that fails or is given up sends nothing, or the device would get part of what the user chose.
    if (markedOnly && !Guarded([this] {
            ISqlDbLib& db = Table()->Database();
            // The keys are collected before the write starts, and each is then bound to the same
            // UPDATE text.
            const std::vector<long long> keys = FilteredKeys(*Table());
            const std::string sql = "UPDATE " + db.Dialect().Table(m_kind.table) + " SET " +
                                    db.Dialect().Ident("flag") + " = 1 WHERE " +
                                    ColumnRef(db.Dialect(), m_kind.keyColumn) + " = ?";
            WriteWaiting(this, db, [&](ISqlDbLib& own) {
                InTransaction(own, [&] {
                    for (long long k : keys) RunSql(own, {sql, {SqlValue::Int(k)}});
                });
            });
            return true;
        }))
        return;
    m_job.Start(line, true, [this, kind](bool failed) { OnJobDone(kind, failed); });
}

void CDlgOfflineList::OnJobDone(int kind, bool failed) {
    if (failed) return;
    const char* text = kind == 0 ? "История продаж принята успешно" : m_kind.sentText;
    QMessageBox::information(this, QStringLiteral("Внимание"), QString::fromUtf8(text));
}

// Places the device row from right to left. With cx 800, history shown and both buttons at their
// minimum widths, history takes 552 to 682, send 447 to 547, and the combo 10 to 440.
void CDlgOfflineList::LayoutPage(int cx, int cy) {
    if (GroupBox()) GroupBox()->setGeometry(5, 50, cx - 118, cy - 55);
    m_grid->setGeometry(10, 67, cx - 128, cy - 77);
    m_deviceBox->setGeometry(5, 5, cx - 118, 45);
    // The buttons of the device row end at the button column, each as wide as its text needs.
    int right = cx - 118;
    if (m_history) {
        const int w = std::max(130, m_history->sizeHint().width());
        m_history->setGeometry(right - w, 16, w, 30);
        right -= w + 5;
    }
    const int sendWidth = std::max(100, m_send->sizeHint().width());
    m_send->setGeometry(right - sendWidth, 16, sendWidth, 30);
    m_devices->setGeometry(10, 21, right - sendWidth - 17, 24);
    m_clear->setGeometry(cx - 105, cy - 70, 100, 30);
    if (Picture()) Picture()->setGeometry(cx - 100, (cy - 356) / 2 + 233, 96, 96);
    // The combo and buttons are siblings of the box, not its children, so the box goes to the
    // bottom of the stack to keep from covering them.
    m_deviceBox->lower();
}

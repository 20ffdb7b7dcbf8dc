/*
 * Manages the queue of goods waiting for labels on one chosen label printer. The device picked in
 * the combo is kept in m_nEqId and copied to the rowset, and the list is then read again for it; 0
 * means no device and keeps the commands that need one switched off. New goods arrive through
 * AddLabel while the goods dialog started by AddRecord is open. Editing works on copies in a
 * dialog and writes back only what was accepted. Printing is handed to m_job, and its completion
 * callback reloads the list.
 */
#include "manager/pages/dlg_label.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>

#include "common/format.h"
#include "common/text.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_discounts.h"
#include "manager/pages/dlg_label_edit.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/shell/error_box.h"
#include "manager/shell/shell_icons.h"
#include "manager/shell/write_wait.h"

namespace {
constexpr int kLabelPrinter = 6;       // the model category of label printers
constexpr int kCodeWidth = 19;         // label.plu, terminator included
constexpr int kTextLength = 1024;      // label.pluInfo
constexpr int kReloadMessage = 2041;   // the label table was cleared

bool IsLabelPrinter(int category) { return category == kLabelPrinter; }

using Type = tagColumn::Type;
// The order must match the Column enum in the header, through which InitPage and others reach the
// columns. The name column is bound to the label's key only to have a field; its text comes from
// the format function set in InitPage.
const ColumnDef kColumns[] = {
    {"№пп", 40, Align::Right, CTableLabel::kNpp, Type::Integer},
    Code({"Код товара", 90, Align::Right, CTableLabel::kPlu, Type::Text}),
    {"Наименование товара", 300, Align::Left, CTableLabel::kLabelId, Type::Integer},
    {"Цена", 71, Align::Right, CTableLabel::kPrice, Type::Real, 2},
    {"Кол-во", 60, Align::Right, CTableLabel::kQ, Type::Integer},
    {"Годен до", 70, Align::Centre, CTableLabel::kBDate, Type::DateTime, 0, tagColumn::DateStyle::DateOnly},
};
// As the edit dialog names its fields (those the list shows read as there).
const ColumnDef kDialogFields[] = {
    {"№ п/п", 0, Align::Left, CTableLabel::kNpp, Type::None},
    {"Текст этикетки", 0, Align::Left, CTableLabel::kPluInfo, Type::Text},
};

// A label text as stored: 8-bit, at most 1024 characters, kept as it is (its breaks are lines).
void SetLabelText(FieldValue& value, const QString& text) {
    // The null mark is cleared first, so an empty text is stored as empty and not as null. Cutting
    // before the conversion is enough, as cp1251 has one byte per character.
    value.null = false;
    value.s = ToCp1251(text.left(kTextLength));
}
}  // namespace

// Splits at carriage returns and drops empty pieces, so "\r\rМолоко\r1 л" gives "Молоко". A text
// of nothing but breaks, or an empty one, gives an empty string.
QString LabelNameText(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.first();
}

CDlgLabel::CDlgLabel(QWidget* parent)
    : CDlgList(parent, kAllControls & ~kFilter), m_job(this) {
    m_deviceBox = new QGroupBox(QStringLiteral("Выбранное устройство"), this);
    m_deviceBox->setObjectName(QStringLiteral("group1143"));
    m_devices = new QComboBox(this);
    m_devices->setObjectName(QStringLiteral("combo1130"));
    // Lets eventFilter see the combo's key presses before the combo does.
    m_devices->installEventFilter(this);
    m_print = PageButton(this, "Распечатать", "button1132", 200);
    m_clear = PageButton(this, "Очистить", "button1102", 152);
    // activated is sent only for a choice made by the user, so filling or clearing the combo from
    // code does not start a reload.
    connect(m_devices, &QComboBox::activated, this, &CDlgLabel::OnDeviceChange);
    connect(m_print, &QPushButton::clicked, this, &CDlgLabel::OnPrint);
    connect(m_clear, &QPushButton::clicked, this, &CDlgLabel::OnClear);
    SetReloadMessage(kReloadMessage);
}

CDlgLabel::~CDlgLabel() = default;

CTableLabel* CDlgLabel::Table() const { return static_cast<CTableLabel*>(m_grid->Rowset()); }

void CDlgLabel::InitPage() {
    if (Picture()) Picture()->setPixmap(ShellIcon(230).pixmap(96, 96));
    if (GroupBox()) GroupBox()->setTitle(QStringLiteral("Список товаров для печати этикеток"));
    AddColumns(*m_grid, kColumns);
    NameFields(*m_grid, kDialogFields);
    m_grid->Column(kColCode).nullText = QString();
    // Ignores the bound value and takes the label text from the same slot, so the name shown is
    // the one that will be printed and not one looked up in the goods table.
    m_grid->Column(kColName).format = [](const GridValue&, CGridRowset& rs, int slot) {
        const FieldValue& text = rs.Slot(slot)[CTableLabel::kPluInfo];
        return text.null ? QString() : LabelNameText(FromCp1251(text.s));
    };
    tagColumn& price = m_grid->Column(kColPrice);
    price.trimZeros = AppConfig().penny == 0;
    price.separator = QLatin1Char(' ');
    m_grid->Column(kColCount).separator = QLatin1Char(' ');
    m_grid->Column(kColDate).nullText = QString();
    if (m_grid->SetRowset(std::make_unique<CTableLabel>(AppDatabase())) && m_grid->ItemCount() > 0)
        m_grid->SelectRow(0);
    UpdateButtons();
    // No printer is chosen when the page opens; the user has to pick one before anything can be
    // queued.
    m_nEqId = 0;
    try {
        FillDeviceCombo(*m_devices, IsLabelPrinter);
    } catch (const CReadGivenUp& e) {
        ReportDbError(this, e);
        // A read that broke off may have left some devices in the combo; an incomplete list must
        // not be offered.
        m_devices->clear();
    } catch (const CDBException&) {
        // Without the device list no device can be picked: the device's commands stay off.
        QMessageBox::critical(this, QStringLiteral("Ошибка"),
                              QStringLiteral("Ошибка чтения информации о\nприсоединенном оборудовании"));
        m_devices->clear();
    }
    // Comes after UpdateButtons so that the device rule has the last word on Add, Find and
    // Refresh.
    EnableDeviceButtons();
}

void CDlgLabel::EnableDeviceButtons() {
    const bool on = m_nEqId != 0;
    // Button returns null for a control the page lacks, hence the test in the loop.
    for (CButtonCtrl* b : {m_print, m_clear, Button(kAdd), Button(kFind), Button(kRefresh)})
        if (b) b->setEnabled(on);
}

void CDlgLabel::UpdatePageButtons(bool) {
    // Repeats the rule for Add whenever the buttons are recalculated, since having or lacking rows
    // says nothing about a device being chosen.
    if (m_nEqId == 0)
        if (CButtonCtrl* b = Button(kAdd)) b->setEnabled(false);
}

void CDlgLabel::OnDeviceChange(int index) {
    // An item without data, or an index of -1, converts to 0 and so means no device.
    m_nEqId = m_devices->itemData(index).toInt();
    // The rowset must know the device before Refresh, which otherwise would read the previous
    // device's queue.
    if (CTableLabel* rs = Table()) rs->m_nEqId = m_nEqId;
    m_grid->Refresh();
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
    EnableDeviceButtons();
}

int CDlgLabel::FindRow(const QString& code) {
    CTableLabel* rs = Table();
    // An empty list is answered with -1 without a query.
    if (!rs || !rs->IsOpen() || m_grid->ItemCount() == 0) return -1;
    return FindRowPosition(*rs, {"label.plu"}, CodeMatch(code));
}

std::optional<long long> CDlgLabel::FindKey(const QString& code) {
    CTableLabel* rs = Table();
    // Unlike FindRow this does not stop at an empty list: the stored queue may hold a row that the
    // screen does not show yet.
    if (!rs || !rs->IsOpen()) return std::nullopt;
    return FindRowKey(*rs, {"label.plu"}, CodeMatch(code));
}

bool CDlgLabel::AddRecord() {
    const ISqlDialect& d = AppDatabase().Dialect();
    CDlgLabelPick dlg(this);
    // Goods already queued for this device are not offered.
    dlg.m_strBaseFilter.Add(d.Ident("plu") + " NOT IN (SELECT " + d.Ident("plu") + " FROM " + d.Table("label") +
                            " WHERE " + d.Ident("eqId") + " = ")
        .Put(SqlValue::Int(m_nEqId))
        .Add(")");
    // The result is not needed, because each goods item confirmed in the dialog has already been
    // stored through AddLabel by the time exec returns.
    dlg.exec();
    m_grid->setFocus();
    return true;
}

bool CDlgLabel::AddLabel(const QString& code, const QString& text, const QDateTime& bestBefore, double price) {
    bool added = false;
    if (m_nEqId == 0) return false;   // no queue without a printer
    Guarded([&] {
        const QString trimmed = code.trimmed();
        // Looked up in the stored queue before anything is written, so a code already there is
        // selected and not added twice. The caller gets true in this case as well.
        if (const std::optional<long long> queued = FindKey(trimmed)) {
            ShowFoundKey(m_grid, queued);
            added = true;
            return true;
        }
        CTableLabel* rs = Table();
        if (!rs || !rs->IsOpen()) return false;
        RowValues& r = rs->Slot(0);
        // Slot 0 serves as the buffer for the new row, so every field is reset first; a value left
        // from the row it held before would otherwise be stored with the label.
        for (FieldValue& v : r) v = FieldValue{};
        SetRowInteger(r[CTableLabel::kEqId], m_nEqId);
        // The new label goes to the end of the queue: an empty queue gives 1, three rows give 4.
        SetRowInteger(r[CTableLabel::kNpp], static_cast<long long>(rs->m_nRowCount) + 1);
        SetRowText(r[CTableLabel::kPlu], trimmed, kCodeWidth);
        SetRowInteger(r[CTableLabel::kQ], 1);
        SetRowNumber(r[CTableLabel::kPrice], price);
        SetLabelText(r[CTableLabel::kPluInfo], text.trimmed());
        SetRowDate(r[CTableLabel::kBDate], bestBefore);
        if (!m_grid->AddRow()) {
            // The buffer has overwritten slot 0, so after a refused insert the list is read again
            // to show real rows.
            m_grid->Refresh();
            return false;
        }
        // The new row's place depends on the list's order, so it is searched for by code.
        ShowFoundRow(m_grid, FindRow(trimmed));
        added = true;
        return true;
    });
    UpdateButtons();
    // Stays false when the guarded block ends before the row is stored.
    return added;
}

bool CDlgLabel::FindRecord() {
    CDlgPluFind dlg(false, nullptr);
    if (dlg.exec() != QDialog::Accepted) return false;
    const std::optional<long long> key = FindKey(dlg.m_strCode);
    // A code that is not queued is reported and still returns true; false is kept for a cancelled
    // dialog.
    if (!key) {
        QMessageBox::information(this, QStringLiteral("Внимание"), QStringLiteral("Товар не найден"));
        return true;
    }
    ShowFoundKey(m_grid, key);
    return true;
}

bool CDlgLabel::EditRecord(int row) {
    CTableLabel* rs = Table();
    // row is a position in the list, and GetRowIndex turns it into the slot that holds the record.
    // The dialog receives copies of the values, so nothing in the slot changes while it is open.
    const RowValues& r = rs->Slot(rs->GetRowIndex(row));
    CDlgLabelEdit dlg(this);
    dlg.m_nNpp = static_cast<int>(r[CTableLabel::kNpp].i);
    dlg.m_strCode = RowText(r[CTableLabel::kPlu]);
    if (!r[CTableLabel::kPluInfo].null) {
        const QString text = FromCp1251(r[CTableLabel::kPluInfo].s);
        dlg.m_lines = SplitLabelText(text);
        dlg.m_nHiddenLines = HiddenLabelLines(text);
    }
    dlg.m_dPrice = r[CTableLabel::kPrice].null ? 0 : r[CTableLabel::kPrice].d;
    dlg.m_nCount = r[CTableLabel::kQ].null ? 0 : static_cast<int>(r[CTableLabel::kQ].i);
    const QDateTime date = RowDateTime(r[CTableLabel::kBDate]);
    if (date.isValid()) {
        dlg.m_bDateOn = true;
        dlg.m_date = date.date();
    }
    // Kept aside because the dialog overwrites m_nNpp on saving.
    const int oldNpp = dlg.m_nNpp;
    // Called with the row to be written, not with the slot read above. The price is left out, as
    // the dialog only displays it.
    const auto store = [&](RowValues& w) {
        SetRowText(w[CTableLabel::kPlu], dlg.m_strCode, kCodeWidth);
        // A text whose lines were not changed stays as stored.
        if (dlg.m_bLinesEdited) SetLabelText(w[CTableLabel::kPluInfo], JoinQueueLabelLines(dlg.m_lines));
        SetRowInteger(w[CTableLabel::kQ], dlg.m_nCount);
        // The date is stored as midnight of the chosen day; with the box off an invalid date goes
        // in, which stands for a label without one.
        SetRowDate(w[CTableLabel::kBDate], dlg.m_bDateOn ? QDateTime(dlg.m_date, QTime(0, 0)) : QDateTime());
        SetRowInteger(w[CTableLabel::kNpp], dlg.m_nNpp);
    };
    if (RunRowEdit(row, [&] { return dlg.exec() == QDialog::Accepted; }, store) != EditEnd::Written) return false;
    m_grid->Refresh();
    // A changed number can move the row, so the selection follows the code and not the old
    // position.
    if (dlg.m_nNpp != oldNpp) ShowFoundRow(m_grid, FindRow(dlg.m_strCode));
    return true;
}

void CDlgLabel::OnClear() {
    if (QMessageBox::question(this, QApplication::applicationName(), QStringLiteral("Удалить все записи?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    Guarded([this] {
        ISqlDbLib& db = AppDatabase();
        const ISqlDialect& d = db.Dialect();
        // Bound to the current device, so the queues of other printers stay as they are.
        const SqlFragment del{"DELETE FROM " + d.Table("label") + " WHERE " + d.Ident("eqId") + " = ?",
                              {SqlValue::Int(m_nEqId)}};
        // Off the interface thread: another connection (the server printing) may hold the lock.
        WriteWaiting(this, db, [&](ISqlDbLib& own) { RunSql(own, del); });
        return true;
    });
    // Reloads even when the delete failed, so the list agrees with the table either way.
    OnReloadMessage();
}

void CDlgLabel::OnPrint() {
    if (m_nEqId == 0) return;
    // For device 7 the command is "PRINT_LABEL:7\r". The callback receives the outcome when the
    // job ends, so this method returns without waiting for the printing.
    m_job.Start(Format("PRINT_LABEL:%d\r", m_nEqId), false, [this](bool failed) { OnPrintDone(failed); });
}

void CDlgLabel::OnPrintDone(bool failed) {
    if (!failed)
        QMessageBox::information(this, QStringLiteral("Внимание"), QStringLiteral("Печать этикеток закончена"));
    // Whatever the outcome, the list shows what the server left of the queue.
    m_grid->Refresh();
    if (m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

// Space opens the device list, and returning true keeps the key from the combo itself. Other
// events go on to the base class.
bool CDlgLabel::eventFilter(QObject* watched, QEvent* e) {
    if (watched == m_devices && e->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
        m_devices->showPopup();
        return true;
    }
    return CDlgList::eventFilter(watched, e);
}

// The combo and the print button are children of the page, not of the group box, so all positions
// are in page coordinates. The combo ends at cx - 235, 7 short of the print button at cx - 228.
void CDlgLabel::LayoutPage(int cx, int cy) {
    if (CButtonCtrl* find = Button(kFind)) find->setGeometry(cx - 105, 211, 100, 30);
    if (GroupBox()) GroupBox()->setGeometry(5, 50, cx - 118, cy - 55);
    m_deviceBox->setGeometry(5, 5, cx - 118, 45);
    m_devices->setGeometry(10, 21, cx - 245, 24);
    m_grid->setGeometry(10, 67, cx - 128, cy - 77);
    m_print->setGeometry(cx - 228, 16, 110, 30);
    m_clear->setGeometry(cx - 105, cy - 70, 100, 30);
    if (Picture()) Picture()->setGeometry(cx - 100, (cy - 321) / 2 + 198, 96, 96);
    // The box is a sibling of the controls drawn inside it; at the bottom of the stacking order it
    // cannot cover them or take their clicks.
    m_deviceBox->lower();
}

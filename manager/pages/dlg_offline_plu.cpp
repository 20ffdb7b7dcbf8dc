/*
 * Shows and edits the goods list of one chosen device. MakeRowset creates the filter dialog
 * together with the rowset, and the methods that use m_filter without a check, such as
 * PickCondition and FindRecord, may run only after it. DeviceChosen keeps the device's section in
 * m_section and hands it to the rowset; while sections are on, picking, finding and bulk filling
 * are all narrowed by it. Rows arrive one at a time through AddPlu or all together through
 * ReplaceWithAllGoods, and EditRecord passes a row through a dialog and back.
 */
#include "manager/pages/dlg_offline_plu.h"

#include <QComboBox>

#include "common/text.h"

#include "common/equipment_models.h"
#include "manager/data/ravl_config.h"
#include "manager/data/table_offline.h"
#include "manager/data/table_plu.h"
#include "manager/pages/dlg_offline_edit.h"
#include "manager/pages/dlg_offline_filter.h"
#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/page_util.h"
#include "manager/reports/list_report.h"

namespace {
// Printers, payment and video terminals, kiosks and displays hold no goods list.
bool HoldsGoods(int category) {
    switch (category) {
    case 2: case 6: case 7: case 9: case 10: case 11: case 12: return false;
    // A category not listed above counts as holding goods, so a new kind of device without goods
    // has to be added to the cases.
    default: return true;
    }
}

const CDlgOfflineList::Kind kGoodsList = {
    "offlineplu", "pluId", "plu", 19, "Список товаров, переданных в устройство", "SEND_PLU",
    "Товары переданы успешно", HoldsGoods,
};

using Type = tagColumn::Type;
// The order must match the Column enum in the header, because AddPageColumns reaches the columns
// by those constants: kColQ is 6, and "Кол-во" is the entry at index 6.
const ColumnDef kColumns[] = {
    {"№пп", 40, Align::Right, CTableOfflinePlu::kNpp, Type::Integer},
    {"Сек", 37, Align::Right, CTableOfflinePlu::kSectionId, Type::Text},
    Code({"Код товара", 90, Align::Right, CTableOfflinePlu::kPlu, Type::Text}),
    {"Наименование товара", 265, Align::Left, CTableOfflinePlu::kPluName, Type::Text},
    {"Цена", 71, Align::Right, CTableOfflinePlu::kPrice, Type::Real, 2},
    {"Отд", 38, Align::Right, CTableOfflinePlu::kDepartment, Type::Byte},
    {"Кол-во", 60, Align::Right, CTableOfflinePlu::kQ, Type::Real, 3},
    {"Дискр", 46, Align::Right, CTableOfflinePlu::kSq, Type::Real, 3},
    {"Годен", 46, Align::Right, CTableOfflinePlu::kBDays, Type::Integer},
    {"Годен до", 70, Align::Centre, CTableOfflinePlu::kBDate, Type::DateTime, 0, tagColumn::DateStyle::DateOnly},
};
// Used both when a code is added and when it is edited, so that the two store it under the same
// limit.
constexpr int kCodeWidth = 19;
}  // namespace

CDlgOfflinePlu::CDlgOfflinePlu(QWidget* parent) : CDlgOfflineList(kGoodsList, true, parent) {
    SetReloadMessage(2039);
}

// Defined here because the header only forward-declares CDlgOfflinePluFilter, and the unique_ptr
// needs the complete type to delete it.
CDlgOfflinePlu::~CDlgOfflinePlu() = default;

// The cast is unchecked and relies on MakeRowset creating a CTableOfflinePlu.
CTableOfflinePlu* CDlgOfflinePlu::Goods() const { return static_cast<CTableOfflinePlu*>(Table()); }
bool CDlgOfflinePlu::Sections() const { return AppConfig().enableSection != 0; }

// The condition is built whatever m_section holds, so callers test Sections() first.
SqlFragment CDlgOfflinePlu::SectionCondition() const {
    SqlFragment s;
    s.Add(AppDatabase().Dialect().Ident("sectionId") + " = ").Put(SqlValue::Text(ToCp1251(m_section)));
    return s;
}

std::unique_ptr<COfflineRowset> CDlgOfflinePlu::MakeRowset() {
    m_filter = std::make_unique<CDlgOfflinePluFilter>(AppDatabase().Dialect(), this);
    return std::make_unique<CTableOfflinePlu>(AppDatabase(), Sections());
}

void CDlgOfflinePlu::AddPageColumns() {
    AddColumns(*m_grid, kColumns);
    // As the edit dialog names the fields.
    const ColumnDef named[] = {{"№ п/п", 0, Align::Left, CTableOfflinePlu::kNpp, Type::None},
                               {"Срок годности (дней)", 0, Align::Left, CTableOfflinePlu::kBDays, Type::None}};
    NameFields(*m_grid, named);
    // Prices lose their trailing zeros only when the penny setting is 0.
    m_grid->Column(kColPrice).trimZeros = AppConfig().penny == 0;
    m_grid->Column(kColQ).trimZeros = true;
    m_grid->Column(kColSq).trimZeros = true;
    // Zero days means that no shelf life in days is given, so the cell stays blank instead of
    // showing 0.
    m_grid->Column(kColDays).blankZero = true;
    m_grid->Column(kColDays).nullText = QString();
    for (int c : {kColSection, kColName, kColDate}) m_grid->Column(c).nullText = QString();
}

const CSqlCondition& CDlgOfflinePlu::ListCondition() const { return m_filter->m_ListCondition; }

void CDlgOfflinePlu::DeviceChosen(int) {
    m_section = Sections() ? DeviceCombo()->currentData(Qt::UserRole + 1).toString() : QString();
    // The rowset may not exist yet; m_section is kept in either case.
    if (CTableOfflinePlu* rs = Goods()) rs->m_strSectionId = ToCp1251(m_section);
}

SqlFragment CDlgOfflinePlu::PickCondition() const {
    SqlFragment f = NotInListCondition("plu");
    f = SqlFragment::And(f, FromCondition(m_filter->GoodsCondition()));
    if (Sections()) f = SqlFragment::And(f, SectionCondition());
    return f;
}

bool CDlgOfflinePlu::AddRecord() {
    CDlgOfflinePluPick dlg(this);
    dlg.m_strBaseFilter = PickCondition();
    dlg.exec();
    m_grid->setFocus();
    // True even when nothing was picked: the picker adds rows itself through AddPlu or
    // ReplaceWithAllGoods while it is open.
    return true;
}

bool CDlgOfflinePlu::AddPlu(const QString& code, const SqlTimestamp& expiry, int days) {
    // Set only after AddCode has returned, so an exception on the way leaves it false.
    bool added = false;
    Guarded([&] {
        added = AddCode(code, [&](RowValues& r) {
            SetRowText(r[CTableOfflinePlu::kPlu], code, kCodeWidth);
            r[CTableOfflinePlu::kBDate].ts = expiry;
            // A timestamp whose parts are all zero stands for no expiry date and is marked NULL.
            r[CTableOfflinePlu::kBDate].null = expiry.AllZero();
            SetRowInteger(r[CTableOfflinePlu::kBDays], days);
            SetRowNumber(r[CTableOfflinePlu::kQ], 0);
            SetRowInteger(r[CTableOfflinePlu::kFlag], 0);
        });
        return added;
    });
    return added;
}

// Works in two phases: the goods are first read into a list of row writers, and only then does
// ReplaceList run. A failed read returns before the device's list is touched.
bool CDlgOfflinePlu::ReplaceWithAllGoods() {
    std::vector<std::function<void(SqlFragment&)>> rows;
    const bool read = Guarded([&] {
        CTablePlu goods(AppDatabase());
        if (Sections()) goods.SetCondition(SectionCondition());
        if (!goods.Open()) return false;
        const ISqlDialect& d = AppDatabase().Dialect();
        for (long row = 0; row < goods.m_nRowCount; ++row) {
            const std::string code = ToCp1251(RowText(goods.At(row, CTablePlu::kPlu)));
            const FieldValue& date = goods.At(row, CTablePlu::kBDate);
            const FieldValue& hours = goods.At(row, CTablePlu::kBHours);
            std::string dateSql = "NULL";
            if (!date.null && date.ts.year != 0)
                dateSql = d.TimestampLiteral(date.ts.year, date.ts.month, date.ts.day, date.ts.hour, date.ts.minute,
                                             date.ts.second);
            // Whole days only, the remainder is dropped: 50 hours give 2 days, while 23 hours give
            // 0, which is written as NULL below.
            const long long days = hours.null ? 0 : hours.i / 24;
            // Captured by value, because the writers run after the goods rowset and the loop's
            // variables are gone.
            rows.push_back([code, dateSql, days](SqlFragment& f) {
                f.Put(SqlValue::Text(code)).Add(", NULL, " + dateSql + ", ");
                f.Put(days ? SqlValue::Int(days) : SqlValue::Null()).Add(", NULL");
            });
        }
        return true;
    });
    if (!read) return false;
    const ISqlDialect& d = AppDatabase().Dialect();
    // The order must match what each writer puts out: code, NULL quantity, date, days, NULL flag.
    const std::string columns =
        d.Ident("plu") + ", " + d.Ident("q") + ", " + d.Ident("bDate") + ", " + d.Ident("bDays") + ", " + d.Ident("flag");
    return ReplaceList(rows, columns.c_str());
}

bool CDlgOfflinePlu::EditRecord(int row) {
    CTableOfflinePlu* rs = Goods();
    // A reference into the rowset's slot, so all the values are copied to the dialog before
    // RunRowEdit starts.
    const RowValues& r = rs->Slot(rs->GetRowIndex(row));
    CDlgOfflinePluEdit dlg(m_nEqId, m_section, this);
    dlg.m_pickCondition = PickCondition();
    dlg.m_nNpp = static_cast<int>(r[CTableOfflinePlu::kNpp].i);
    dlg.m_strCode = RowText(r[CTableOfflinePlu::kPlu]);
    dlg.m_strName = RowText(r[CTableOfflinePlu::kPluName]);
    dlg.m_dPrice = r[CTableOfflinePlu::kPrice].null ? 0 : r[CTableOfflinePlu::kPrice].d;
    dlg.m_dQuantity = r[CTableOfflinePlu::kQ].null ? 0 : r[CTableOfflinePlu::kQ].d;
    const QDateTime expiry = RowDateTime(r[CTableOfflinePlu::kBDate]);
    dlg.m_bExpiry = expiry.isValid();
    if (dlg.m_bExpiry) dlg.m_expiry = expiry;
    dlg.m_nDays = r[CTableOfflinePlu::kBDays].null ? 0 : static_cast<int>(r[CTableOfflinePlu::kBDays].i);
    dlg.OneShelfLife();
    // Kept before the dialog runs, since m_nNpp may hold another number afterwards and FinishEdit
    // is given both.
    const int oldNpp = dlg.m_nNpp;
    // Writes the dialog's values back with one kind of shelf life only: with an expiry date the
    // days become 0, and without one the date is cleared and the days are kept. The date is cut to
    // midnight, and the flag returns to 0, the value AddPlu starts with.
    const auto store = [&](RowValues& w) {
        SetRowText(w[CTableOfflinePlu::kPlu], dlg.m_strCode, kCodeWidth);
        SetRowNumber(w[CTableOfflinePlu::kQ], dlg.m_dQuantity);
        SetRowDate(w[CTableOfflinePlu::kBDate], dlg.m_bExpiry ? QDateTime(dlg.m_expiry.date(), QTime(0, 0)) : QDateTime());
        SetRowInteger(w[CTableOfflinePlu::kBDays], dlg.m_bExpiry ? 0 : dlg.m_nDays);
        SetRowInteger(w[CTableOfflinePlu::kFlag], 0);
        SetRowInteger(w[CTableOfflinePlu::kNpp], dlg.m_nNpp);
    };
    const EditEnd end = RunRowEdit(row, [&] { return dlg.exec() == QDialog::Accepted; }, store);
    return FinishEdit(end, oldNpp, dlg.m_nNpp, dlg.m_strCode);
}

bool CDlgOfflinePlu::FilterRecords() {
    return RunFilter(*m_filter);
}

bool CDlgOfflinePlu::FindRecord() {
    // Unlike PickCondition, this leaves out the "not in the list" part, since the goods looked for
    // are those already in it. The choice is made from the goods table, so the chosen code can
    // still be absent from the device's list, hence the message.
    CDlgPluFind dlg(false, nullptr);
    SqlFragment f = FromCondition(m_filter->GoodsCondition());
    if (Sections()) f = SqlFragment::And(f, SectionCondition());
    dlg.m_strBaseFilter = f;
    if (dlg.exec() != QDialog::Accepted) return false;
    return ShowPickedCode(dlg.m_strCode, QStringLiteral("Товар не найден"));
}

std::shared_ptr<CReportTemplate> CDlgOfflinePlu::CreateReport(QPaintDevice* device) {
    CTableOfflinePlu* rs = Goods();
    // Without a rowset or a filter there is nothing to print or describe, and the caller gets
    // null.
    if (!rs || !m_filter) return nullptr;
    return CreateListReport(*rs, device, m_filter->GetFilterText(), DeviceLine());
}

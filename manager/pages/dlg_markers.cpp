/*
 * Lists the rows of table markers and edits one at a time in a dialog. The page copies a row into
 * the dialog's m_values, exec() shows them, and OnSave checks the fields, asks the database for a
 * duplicate and only then puts the result back in m_values for the page to store. InitPage has to
 * run before the other page methods, because it creates the filter and hands the grid its rowset,
 * and they use both. After a stored add or a changed mark the page finds the row again by its
 * mark.
 */
#include "manager/pages/dlg_markers.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <limits>

#include "common/text.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/ravl_config.h"
#include "manager/data/sql_fragment.h"
#include "manager/data/table_markers.h"
#include "manager/pages/dlg_period_filter.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/shell_icons.h"

namespace {
constexpr const char* kTitle = "Список маркировок";

// The filter's fields: numbers narrow, texts wide.
QLineEdit* MakeSizedEdit(QWidget* parent, const char* id, int maxLength, bool number) {
    QLineEdit* edit = MakeEdit(parent, id, maxLength, number);
    edit->setMinimumWidth(number ? 90 : 260);
    return edit;
}

}  // namespace

// ---------------------------------------------------------------- edit

CDlgMarkersEdit::CDlgMarkersEdit(ISqlDbLib& db, bool addMode, QWidget* parent)
    : CDlgEdit(parent), m_db(db), m_bAddMode(addMode) {
    setWindowTitle(addMode ? QStringLiteral(" Введите маркировки товара")
                           : QStringLiteral(" Изменение параметров маркировки"));
    setWindowIcon(ShellIcon(addMode ? 184 : 185));
    m_code = MakeSizedEdit(this, "edit1070", 18, false);
    m_mark1 = MakeSizedEdit(this, "edit1073", 255, false);
    m_mark2 = MakeSizedEdit(this, "edit1074", 255, false);
    m_sold = new QCheckBox(QStringLiteral("Продан"), this);
    m_sold->setObjectName(QStringLiteral("check1224"));
    m_date = MakeDateEdit(this, "date1052");
    m_time = MakeTimeEdit(this, "time1053");
    m_price = MakeSizedEdit(this, "edit1076", 0, true);
    // A price starts at 0, while the discount may run from -100 to 100, so negative discounts can
    // be entered.
    NumberOnly(m_price, "markers", "priceSold", 0);
    m_discount = MakeSizedEdit(this, "edit1077", 0, true);
    NumberOnly(m_discount, "markers", "percDiscountSold", -100, 100);
    auto* grid = new QGridLayout;
    // The three text fields fill grid rows 0 to 2 and span three columns, because the rows below
    // hold two label and field pairs each: row 3 is the box, row 4 date and time, row 5 price and
    // discount.
    const std::pair<const char*, QWidget*> rows[] = {
        {"Код товара:", m_code}, {"Маркировка СИ:", m_mark1}, {"Маркировка УКЗ:", m_mark2}};
    int row = 0;
    for (const auto& [label, field] : rows) {
        grid->addWidget(new QLabel(QString::fromUtf8(label), this), row, 0);
        grid->addWidget(field, row++, 1, 1, 3);
    }
    grid->addWidget(m_sold, row++, 0);
    grid->addWidget(new QLabel(QStringLiteral("Дата:"), this), row, 0);
    grid->addWidget(m_date, row, 1);
    grid->addWidget(new QLabel(QStringLiteral("Время:"), this), row, 2);
    grid->addWidget(m_time, row++, 3);
    grid->addWidget(new QLabel(QStringLiteral("Цена:"), this), row, 0);
    grid->addWidget(m_price, row, 1);
    grid->addWidget(new QLabel(QStringLiteral("Скидка:"), this), row, 2);
    grid->addWidget(m_discount, row++, 3);
    CButtonCtrl* save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(save, 0, Qt::AlignRight);
    connect(save, &QPushButton::clicked, this, &CDlgMarkersEdit::OnSave);
    // clicked comes only from the user, not from setChecked(), so exec() has to call UpdateEnabled
    // itself after it sets the box.
    connect(m_sold, &QCheckBox::clicked, this, &CDlgMarkersEdit::UpdateEnabled);
}

// Looks the field up by the object name given in the constructor, such as "edit1070"; null when no
// line edit has that name.
QLineEdit* CDlgMarkersEdit::Field(const char* id) const { return findChild<QLineEdit*>(QString::fromLatin1(id)); }

// Fills the fields from m_values on every run, so the caller must set m_values first; anything
// written there while the dialog is open does not reach the screen.
int CDlgMarkersEdit::exec() {
    const Values& v = m_values;
    ShowText(m_code, v.code);
    ShowText(m_mark1, v.mark1);
    ShowText(m_mark2, v.mark2);
    m_sold->setChecked(v.sold);
    m_date->setDate(v.when.date());
    m_time->setTime(v.when.time());
    ShowNumber(m_price, v.price);
    ShowNumber(m_discount, v.discount);
    UpdateEnabled();
    m_code->setFocus();
    return CDlgEdit::exec();
}

// The four fields describe a sale and follow the box. Disabling them keeps their contents, so
// unticking and ticking again brings back what was typed.
void CDlgMarkersEdit::UpdateEnabled() {
    for (QWidget* w : std::initializer_list<QWidget*>{m_price, m_discount, m_date, m_time}) w->setEnabled(m_sold->isChecked());
}

// Shows the warning, then puts the cursor in the field to mend. The result is always false; OnSave
// returns nothing and casts it away to warn and leave in one statement.
bool CDlgMarkersEdit::Refuse(const char* text, const char* caption, QWidget* focus) {
    QMessageBox::warning(this, QString::fromUtf8(caption), QString::fromUtf8(text));
    focus->setFocus();
    return false;
}

// Each failed check returns with the dialog still open. The work is done on a copy, so m_values
// keeps its old contents until every check has passed.
void CDlgMarkersEdit::OnSave() {
    if (!TextsFitCodePage(this)) return;
    // Starting from m_values carries the row's key along, which no field shows. For an unticked
    // box the earlier price and discount stay in the copy too, and StoreValues leaves them out.
    Values v = m_values;
    // The sale's price and discount are read only while "Продан" is ticked: a greyed field
    // cannot be mended, so what it holds is not the user's to answer for.
    if (m_sold->isChecked()) {
        if (!ReadNumber(this, m_price, v.price)) return;
        if (!ReadNumber(this, m_discount, v.discount)) return;
    }
    v.code = m_code->text();
    v.mark1 = m_mark1->text();
    v.mark2 = m_mark2->text();
    v.sold = m_sold->isChecked();
    v.when = QDateTime(m_date->date(), m_time->time());
    if (v.code.isEmpty()) return void(Refuse("Введите код товара.", "Ошибка", m_code));
    if (v.mark1.isEmpty() && v.mark2.isEmpty()) return void(Refuse("Введите маркировку товара.", "Ошибка", m_mark1));
    v.code = v.code.trimmed();
    v.mark1 = v.mark1.trimmed();
    v.mark2 = v.mark2.trimmed();
    const ISqlDialect& d = m_db.Dialect();
    // Builds the duplicate count piece by piece; each "?" needs its parameter pushed in the same
    // order. Changing row 7 to code 123 with mark1 "A" and no mark2 gives plu = ? AND mark1 = ?
    // AND markersId <> ? with 123, A, 7. Texts go in as cp1251 bytes.
    SqlFragment count{"SELECT COUNT(*) FROM " + d.Table("markers") + " WHERE " + d.Ident("plu") + " = ?",
                      {SqlValue::Text(ToCp1251(v.code))}};
    // A mark is part of the check only when it was typed.
    if (!m_mark1->text().isEmpty()) {
        count.sql += " AND " + d.Ident("mark1") + " = ?";
        count.params.push_back(SqlValue::Text(ToCp1251(v.mark1)));
    }
    if (!m_mark2->text().isEmpty()) {
        count.sql += " AND " + d.Ident("mark2") + " = ?";
        count.params.push_back(SqlValue::Text(ToCp1251(v.mark2)));
    }
    // The row being changed is already in the table. Without this condition it would count as its
    // own duplicate, and saving it with the same code and marks would be refused.
    if (!m_bAddMode) {
        count.sql += " AND " + d.Ident("markersId") + " <> ?";
        count.params.push_back(SqlValue::Int(v.key));
    }
    try {
        // One number is asked for, so the count is element 0. Anything above zero refuses the save
        // and leaves the dialog open.
        if (QueryNumbers(m_db, count, 1, ReadFor::Save)[0] > 0) return void(Refuse("Совпадение маркировки", "Внимание", m_code));
    } catch (...) {
        // A failed query is reported and the save dropped: without the count nobody knows whether
        // the marks are free.
        ReportCurrentException(this);
        return;
    }
    // Set before accept(), since the page reads m_values as soon as exec() returns.
    m_values = v;
    accept();
}

// ---------------------------------------------------------------- page

// No find on this page.
CDlgMarkers::CDlgMarkers(QWidget* parent) : CDlgList(parent, kAllControls & ~kFind) {}

// Defined here because the header only forward-declares the filter class, and unique_ptr needs the
// complete type to delete it.
CDlgMarkers::~CDlgMarkers() = default;

// The cast holds because InitPage gives the grid a CTableMarkers and nothing else here replaces
// it.
CTableMarkers* CDlgMarkers::Table() const { return static_cast<CTableMarkers*>(m_grid->Rowset()); }

// The filter comes first, since the rowset takes its condition before the grid receives it; the
// list therefore starts out narrowed.
void CDlgMarkers::InitPage() {
    ISqlDbLib& db = AppDatabase();
    m_filter = std::make_unique<CDlgMarkersFilter>(db.Dialect(), QDate::currentDate(), this);
    auto rowset = std::make_unique<CTableMarkers>(db);
    rowset->SetFilter(m_filter->Condition());
    const bool penny = AppConfig().penny != 0;
    using Type = tagColumn::Type;
    using Style = tagColumn::DateStyle;
    // The order matters: the calls to Column() below count from 0, so the price is column 5 and
    // the discount column 6. The sale moment is one field shown twice, as date and as time.
    const ColumnDef columns[] = {
        Code({"Код товара", 90, Align::Right, CTableMarkers::kPlu, Type::Text}),
        Code({"Марк. СИ", 205, Align::Left, CTableMarkers::kMark1, Type::Text}),
        Code({"Марк. УКЗ", 205, Align::Left, CTableMarkers::kMark2, Type::Text}),
        {"Дата продажи", 86, Align::Centre, CTableMarkers::kDtSold, Type::DateTime, 0, Style::DateOnly},
        {"Время продажи", 80, Align::Centre, CTableMarkers::kDtSold, Type::DateTime, 0, Style::TimeOnly},
        {"Цена продажи", 71, Align::Right, CTableMarkers::kPriceSold, Type::Real, 2},
        {"Скидка продажи", 53, Align::Right, CTableMarkers::kPercDiscountSold, Type::Real, 2},
    };
    AddColumns(*m_grid, columns);
    // As the edit dialog names the fields; the time of sale reads whole, not split in two.
    const ColumnDef named[] = {
        {"Маркировка СИ", 0, Align::Left, CTableMarkers::kMark1, Type::None},
        {"Маркировка УКЗ", 0, Align::Left, CTableMarkers::kMark2, Type::None},
        {"Продан, дата и время", 0, Align::Left, CTableMarkers::kDtSold, Type::DateTime},
        {"Цена", 0, Align::Left, CTableMarkers::kPriceSold, Type::None},
        {"Скидка", 0, Align::Left, CTableMarkers::kPercDiscountSold, Type::None},
    };
    NameFields(*m_grid, named);
    // Prices drop their trailing zeros only when the penny setting is 0. A zero discount is stored
    // as NULL, so it shows as "-".
    m_grid->Column(5).trimZeros = !penny;
    m_grid->Column(6).trimZeros = true;
    m_grid->Column(6).nullText = QStringLiteral("-");
    ShowTitle();
    // The first row is selected only when the rowset was taken and has rows; an empty list has no
    // row 0.
    if (m_grid->SetRowset(std::move(rowset)) && m_grid->ItemCount() > 0) m_grid->SelectRow(0);
    UpdateButtons();
}

// The filter must exist by now, the group box need not. The title tells the user whether a
// condition narrows the list.
void CDlgMarkers::ShowTitle() {
    if (GroupBox()) GroupBox()->setTitle(FilterTitle(kTitle, !m_filter->Condition().Empty(), " "));
}

// Only takes buttons away from users without the goods right and never enables one. A button the
// page does not have is skipped.
void CDlgMarkers::UpdatePageButtons(bool) {
    if (AppHasRight(kRightPlu)) return;
    for (Control c : {kAdd, kEdit, kDelete})
        if (CButtonCtrl* b = Button(c)) b->setEnabled(false);
}

// Shared by add and change. The key markersId is left alone, so a changed row keeps its identity.
void CDlgMarkers::StoreValues(const CDlgMarkersEdit::Values& v, RowValues& r) const {
    SetRowText(r[CTableMarkers::kPlu], v.code, CTableMarkers::kPluWidth);
    SetRowText(r[CTableMarkers::kMark1], v.mark1, CTableMarkers::kMarkWidth);
    SetRowText(r[CTableMarkers::kMark2], v.mark2, CTableMarkers::kMarkWidth);
    // Not sold: no date, price or discount (the rowset stores zeros as NULL).
    SetRowDate(r[CTableMarkers::kDtSold], v.sold ? QDateTime(v.when.date(), v.when.time()) : QDateTime());
    // The box decides here, not the number: for an unsold mark v.price can still hold the value
    // from before the box was unticked.
    SetRowNumber(r[CTableMarkers::kPriceSold], v.sold ? v.price : 0);
    SetRowNumber(r[CTableMarkers::kPercDiscountSold], v.sold ? v.discount : 0);
}

// Looks for mark1, or for mark2 when mark1 is empty; OnSave lets no row through with both fields
// empty.
void CDlgMarkers::ShowStored(const CDlgMarkersEdit::Values& v) {
    ShowFoundRow(m_grid, FindMark(v.mark1.isEmpty() ? v.mark2 : v.mark1));
    m_grid->setFocus();
}

// Cancel counts as a normal end and returns true; only a row that could not be added gives false.
bool CDlgMarkers::AddRecord() {
    CTableMarkers* rs = Table();
    CDlgMarkersEdit dlg(rs->Database(), true, this);
    if (dlg.exec() != QDialog::Accepted) return true;
    // The typed values go into slot 0, from which AddRow takes the new row.
    StoreValues(dlg.m_values, rs->Slot(0));
    if (!m_grid->AddRow()) {
        // Slot 0 still holds values that were not stored, so the grid is refreshed before leaving.
        m_grid->Refresh();
        return false;
    }
    ShowStored(dlg.m_values);
    return true;
}

bool CDlgMarkers::EditRecord(int row) {
    CTableMarkers* rs = Table();
    // The grid's row number is not the slot number; GetRowIndex translates it. The values are
    // copied out before the dialog opens.
    const RowValues& r = rs->Slot(rs->GetRowIndex(row));
    CDlgMarkersEdit dlg(rs->Database(), false, this);
    CDlgMarkersEdit::Values& v = dlg.m_values;
    v.key = r[CTableMarkers::kMarkersId].i;
    v.code = RowText(r[CTableMarkers::kPlu]);
    v.mark1 = RowText(r[CTableMarkers::kMark1]);
    v.mark2 = RowText(r[CTableMarkers::kMark2]);
    const QDateTime sold = RowDateTime(r[CTableMarkers::kDtSold]);
    // A valid sale date is what marks a code as sold. Without one, v keeps its defaults, so
    // ticking the box offers the current date and time with price and discount 0.
    if (sold.isValid()) {
        v.sold = true;
        v.when = sold;
        v.price = r[CTableMarkers::kPriceSold].null ? 0 : r[CTableMarkers::kPriceSold].d;
        v.discount = r[CTableMarkers::kPercDiscountSold].null ? 0 : r[CTableMarkers::kPercDiscountSold].d;
    }
    // v refers to the dialog's own values, which OnSave overwrites, so the old marks must be
    // copied before it runs.
    const QString oldMark1 = v.mark1, oldMark2 = v.mark2;
    // The first callback asks the user, the second fills the slot. Any end other than Written
    // returns false and skips the search below.
    if (RunRowEdit(
            row, [&] { return dlg.exec() == QDialog::Accepted; }, [&](RowValues& slot) { StoreValues(v, slot); }) !=
        EditEnd::Written)
        return false;
    // With a new mark the list is refreshed and the row looked up again. A change of letter case
    // alone does not count as a new mark.
    if (!SameText(v.mark1, oldMark1) || !SameText(v.mark2, oldMark2)) {
        m_grid->Refresh();
        ShowStored(v);
    }
    m_grid->setFocus();
    return true;
}

// The names set the order of the strings passed to the lambda: r[0] is mark1, r[1] is mark2. They
// arrive as cp1251 and are converted first, so that Cyrillic compares in any letter case.
int CDlgMarkers::FindMark(const QString& mark) {
    const QString wanted = mark.trimmed();
    return FindRowPosition(*Table(), {"mark1", "mark2"}, [&](const std::vector<std::string>& r) {
        return SameText(FromCp1251(r[0]), wanted) || SameText(FromCp1251(r[1]), wanted);
    });
}

// Cancel leaves list and title as they were. After OK the grid filters first, because the buttons
// depend on the rows that remain.
bool CDlgMarkers::FilterRecords() {
    if (m_filter->exec() != QDialog::Accepted) return false;
    m_grid->SetFilter(m_filter->Condition());
    ShowTitle();
    UpdateButtons();
    return true;
}

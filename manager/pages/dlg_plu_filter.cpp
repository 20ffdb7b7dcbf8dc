/*
 * Turns the goods filter's fields into an SQL condition and into words for the user, and sets up
 * the goods search. One table of rows drives the filter: it creates the fields, and OnApply and
 * GetFilterText then walk them in the same order. OnApply replaces m_where only when every field
 * is accepted, and OnReset empties it. The search dialog shows a CTablePlu rowset, swaps its code
 * column for the bar code when that is searched, and copies the chosen row into its members on
 * accept.
 */
#include "manager/pages/dlg_plu_filter.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "manager/data/table_plu.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"
#include "manager/shell/shell_icons.h"

namespace {
// The condition controls after the check box, in the order they become SQL and words.
struct FilterRow {
    const char* id;
    const char* label;
    // Also the key by which Field() finds the edit.
    const char* column;
    const char* words;
    bool numeric;
};
// The order also sets the place in the grid, and kMarkingRow is an index into it: a row added
// before the last one means raising that index.
const FilterRow kRows[] = {
    {"edit1071", "Секция", "sectionId", "Секция: ", false},
    {"edit1070", "Код товара", "plu", "Код товара: ", false},
    {"edit1073", "Штрих-код", "barCode", "Штрих-код: ", false},
    {"edit1075", "Название", "pluName", "Название: ", false},
    {"edit1076", "Цена", "price", "Цена: ", true},
    {"edit1072", "Отдел", "department", "Отдел: ", true},
    {"edit1077", "Скидка", "discount", "Скидка: ", true},
    {"edit1083", "Количество", "q", "Количество: ", true},
    {"edit1084", "Дискретн", "sq", "Дискретность: ", true},
    {"edit1087", "Допуск", "dq", "Допуск: ", true},
    {"edit1081", "Налог. гр.", "taxGroup", "Налоговая группа: ", true},
    {"edit1162", "Тов. группа", "pluGroup", "Товарная группа: ", true},
    {"edit1163", "Тип марк.", "isMarkers", "Тип маркировки: ", true},
};
constexpr int kMarkingRow = 12;   // described after "Товар заблокирован"
}  // namespace

CDlgPluFilter::CDlgPluFilter(const ISqlDialect& dialect, QWidget* parent) : CDlgEdit(parent), m_dialect(dialect) {
    setWindowTitle(QStringLiteral("Параметры фильтра"));
    setWindowIcon(ShellIcon(208));
    auto* grid = new QGridLayout;
    m_blocked = new QCheckBox(QStringLiteral("Блокировка"), this);
    m_blocked->setObjectName(QStringLiteral("check1088"));
    int row = 0;
    for (const FilterRow& r : kRows) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(r.id));
        edit->setMinimumWidth(160);
        if (r.numeric) MarkNumberField(edit);   // the filter's own check names what it takes
        // Seven fields to a column: row 12 lands in grid row 5, with its label in column 2 and its
        // edit in column 3.
        grid->addWidget(new QLabel(QString::fromUtf8(r.label), this), row % 7, (row / 7) * 2);
        grid->addWidget(edit, row % 7, (row / 7) * 2 + 1);
        m_fields.push_back({r.label, r.column, r.words, r.numeric, edit});
        ++row;
    }
    // The cell left free by thirteen fields; a fourteenth row in kRows would land on it.
    grid->addWidget(m_blocked, 6, 3);
    auto [apply, reset] = MakeFilterButtons(this);
    connect(apply, &QPushButton::clicked, this, &CDlgPluFilter::OnApply);
    connect(reset, &QPushButton::clicked, this, &CDlgPluFilter::OnReset);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(FilterButtonRow(apply, reset, false));
}

// Null for a column without an edit, such as lockPlu, which has the check box.
QLineEdit* CDlgPluFilter::Field(const char* column) const {
    for (const FieldInfo& f : m_fields)
        if (qstrcmp(f.column, column) == 0) return f.edit;
    return nullptr;
}

void CDlgPluFilter::OnApply() {
    // A character the code page lacks would be searched as '?': told, nothing filtered.
    if (!TextsFitCodePage(this, CodePageSearchMessage)) return;
    // Built aside, so m_where never holds half a condition.
    CSqlCondition where;
    // Written first and without a check, as the text is still empty here. Rows whose lockPlu is
    // NULL do not match.
    if (m_blocked->isChecked()) where.text = ColumnRef(m_dialect, "lockPlu") + ">0";
    for (const FieldInfo& f : m_fields) {
        const QString column = QString::fromStdString(ColumnRef(m_dialect, f.column));
        if (!AppendFilterCondition(where, m_dialect, column, f.edit->text(), f.numeric)) {
            // A refused field also drops the condition of an earlier apply; the dialog stays open
            // at that field.
            m_where.Clear();
            QMessageBox::warning(this, QStringLiteral("Ошибка"), FilterFieldMessage(f.label, f.numeric, "plu", f.column));
            f.edit->setFocus();
            return;
        }
    }
    m_where = where;
    accept();
}

// Closes with OK as well, so the caller applies the now empty condition.
void CDlgPluFilter::OnReset() {
    for (const FieldInfo& f : m_fields) f.edit->clear();
    m_blocked->setChecked(false);
    m_where.Clear();
    accept();
}

// Describes what the fields hold now, not m_where. Section 1 and price 5 give "Секция: 1; Цена:
// 5"; empty fields add nothing.
QString CDlgPluFilter::GetFilterText() const {
    QStringList parts;
    auto describe = [&parts](const FieldInfo& f) {
        if (!f.edit->text().isEmpty()) parts << QString::fromUtf8(f.words) + f.edit->text();
    };
    for (int i = 0; i < m_fields.size(); ++i)
        if (i != kMarkingRow) describe(m_fields[i]);
    if (m_blocked->isChecked()) parts << QStringLiteral("Товар заблокирован");
    describe(m_fields[kMarkingRow]);
    return parts.join(QStringLiteral("; "));
}

// ---------------------------------------------------------------- find

namespace {
// Grid positions, left to right; InitList must add the columns in this order.
enum FindColumn { kSection, kCode, kName, kPrice, kQuantity };
// A search choice, not a grid column, though kPrice has the same value.
constexpr int kBarCodeChoice = 3;

// On the first call only the section column exists, so nothing is deleted; later calls replace the
// column in its place.
void ShowCodeColumn(CGrid& grid, bool barCode) {
    if (grid.ColumnCount() > kCode) grid.DeleteColumn(kCode);
    tagColumn& c = grid.AddColumn(kCode, barCode ? QStringLiteral("Штрих-код") : QStringLiteral("Код товара"),
                                  Align::Centre, 90, Align::Right);
    c.type = tagColumn::Type::Text;
    c.field = barCode ? CTablePlu::kBarCode : CTablePlu::kPlu;
    // Keeps both ends of a long code readable.
    c.elide = Qt::ElideMiddle;
}
}  // namespace

CDlgPluFind::CDlgPluFind(bool showButton, QWidget* parent) : CDlgFind(showButton, parent) {
    m_strCaption = QStringLiteral("Поиск товара");
}

void CDlgPluFind::InitList() {
    CGrid& grid = *Grid();
    // Each column is finished before the next is added, so no reference is used after the columns
    // change.
    tagColumn& section = grid.AddColumn(kSection, QStringLiteral("Сек"), Align::Centre, 37, Align::Right);
    section.type = tagColumn::Type::Text;
    section.field = CTablePlu::kSectionId;
    ShowCodeColumn(grid, false);
    tagColumn& name = grid.AddColumn(kName, QStringLiteral("Наименование товара"), Align::Centre, 268, Align::Left);
    name.type = tagColumn::Type::Text;
    name.field = CTablePlu::kPluName;
    tagColumn& price = grid.AddColumn(kPrice, QStringLiteral("Цена"), Align::Centre, 71, Align::Right);
    price.type = tagColumn::Type::Real;
    price.decimals = 2;
    price.separator = QLatin1Char(' ');
    price.field = CTablePlu::kPrice;
    tagColumn& q = grid.AddColumn(kQuantity, QStringLiteral("Кол-во"), Align::Centre, 60, Align::Right);
    q.type = tagColumn::Type::Real;
    q.decimals = 3;
    q.trimZeros = true;
    q.separator = QLatin1Char(' ');
    q.field = CTablePlu::kQ;
    BindRowset(std::make_unique<CTablePlu>(AppDatabase()));
    // The first row is the current one from the start.
    QTimer::singleShot(0, this, [this] { Grid()->SelectRow(0); });
}

void CDlgPluFind::OnSearchColumnChanged(int oldChoice, int newChoice) {
    // A move between two other choices leaves the grid alone.
    if (newChoice == kBarCodeChoice)
        ShowCodeColumn(*Grid(), true);
    else if (oldChoice == kBarCodeChoice)
        ShowCodeColumn(*Grid(), false);
}

void CDlgPluFind::accept() {
    const RowValues* chosen = ChosenRow();
    // Without a chosen row the dialog stays open.
    if (!chosen) return;
    const RowValues& r = *chosen;
    m_nPluId = r[CTablePlu::kPluId].i;
    m_strCode = RowText(r[CTablePlu::kPlu]);
    m_strSection = RowText(r[CTablePlu::kSectionId]);
    m_strName = RowText(r[CTablePlu::kPluName]);
    // A missing price is handed on as 0.
    m_dPrice = r[CTablePlu::kPrice].null ? 0 : r[CTablePlu::kPrice].d;
    m_strInfo = RowText(r[CTablePlu::kInfo]);
    CDlgFind::accept();
}

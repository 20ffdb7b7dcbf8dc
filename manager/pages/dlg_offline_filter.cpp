/*
 * Turns the typed field values into two SQL conditions, one for the goods or client table and one
 * for the device's list, and puts the same values into words for display. A derived constructor
 * makes its extra widgets and then calls Build, which fills m_fields; applying, resetting and
 * wording all walk that table in its order. On success both conditions are stored together and the
 * dialog accepts, so a caller reads them after an accepted run. The date hooks have empty
 * defaults, so a filter without dates overrides none of them.
 */
#include "manager/pages/dlg_offline_filter.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "manager/data/sql_fragment.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

COfflineFilterBase::COfflineFilterBase(const ISqlDialect& dialect, QWidget* parent)
    : CDlgEdit(parent), m_dialect(dialect) {
    setWindowTitle(QStringLiteral("Параметры фильтра"));
    setWindowIcon(ShellIcon(208));
}

// Meant for one call per dialog, since it sets the top-level layout and appends to m_fields. The
// extra widget must exist by then, which is why the goods filter makes its date row first.
void COfflineFilterBase::Build(std::initializer_list<FilterField> fields, QWidget* extra) {
    auto* grid = new QGridLayout;
    int row = 0;
    for (FilterField f : fields) {
        // f is a copy, as the elements of an initializer list are const. The editor goes into it
        // before push_back; otherwise the stored field would keep a null edit, which OnApply
        // dereferences.
        f.edit = new QLineEdit(this);
        f.edit->setObjectName(QString::fromLatin1(f.id));
        f.edit->setMinimumWidth(160);
        if (f.numeric) MarkNumberField(f.edit);   // the filter's own check names what it takes
        grid->addWidget(new QLabel(QString::fromUtf8(f.label), this), row, 0);
        grid->addWidget(f.edit, row, 1);
        m_fields.push_back(f);
        ++row;
    }
    // row now equals the number of fields, so extra lands under the last one, across the label and
    // editor columns.
    if (extra) grid->addWidget(extra, row, 0, 1, 2);
    auto [apply, reset] = MakeFilterButtons(this);
    connect(apply, &QPushButton::clicked, this, &COfflineFilterBase::OnApply);
    connect(reset, &QPushButton::clicked, this, &COfflineFilterBase::OnReset);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(FilterButtonRow(apply, reset, false));
}

// Compares the text of the ids, not the pointers, so a caller's own literal matches. An unknown id
// gives null.
QLineEdit* COfflineFilterBase::Field(const char* objectName) const {
    for (const auto& f : m_fields)
        if (qstrcmp(f.id, objectName) == 0) return f.edit;
    return nullptr;
}

// Builds into locals and copies them to the members once all fields have passed, so no half-built
// condition gets out.
void COfflineFilterBase::OnApply() {
    // A character the code page lacks would be searched as '?': told, nothing filtered.
    if (!TextsFitCodePage(this, CodePageSearchMessage)) return;
    CSqlCondition table, list;
    auto append = [this](CSqlCondition& where, const FilterField& f, const char* column) {
        return AppendFilterCondition(where, m_dialect, QString::fromStdString(ColumnRef(m_dialect, column)), f.edit->text(),
                                     f.numeric);
    };
    // Holds the first failure while the loops run on. Table fields are tried before list-only
    // ones: with both № п/п and Цена wrong, the message names Цена, though № п/п stands higher in
    // the dialog.
    const FilterField* bad = nullptr;
    for (const FilterField& f : m_fields)
        if (f.target == kTableAndList && !append(table, f, f.column)) bad = bad ? bad : &f;
    list = table;
    const std::string range = DateRange();
    // The range is made of finished literals, so its list of bound values is empty.
    if (!range.empty()) list.And({range, {}});
    for (const FilterField& f : m_fields) {
        // Table fields are already in list through the copy and add just their listColumn here, if
        // they have one. Код товара thus puts plu.plu in both conditions and offlineplu.plu in
        // list as well; Секция has a null listColumn and is passed over; № п/п reaches list alone.
        const char* column = f.target == kListOnly ? f.column : f.listColumn;
        if (column && !append(list, f, column)) bad = bad ? bad : &f;
    }
    if (bad) {
        // Conditions left from an earlier apply are dropped too, and the dialog stays open on the
        // failing field.
        m_ListCondition.Clear();
        m_TableCondition.Clear();
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             FilterFieldMessage(bad->label, bad->numeric, nullptr, bad->column));
        bad->edit->setFocus();
        return;
    }
    m_TableCondition = table;
    m_ListCondition = list;
    accept();
}

// Accepts just as OnApply does, so the caller applies the emptied conditions instead of taking the
// reset for a cancel.
void COfflineFilterBase::OnReset() {
    for (const FilterField& f : m_fields) f.edit->clear();
    ResetExtra();
    m_ListCondition.Clear();
    m_TableCondition.Clear();
    accept();
}

// Reads the editors as they stand, not the stored conditions. Цена 10 and Отдел 2 give "Цена: 10;
// Отдел: 2"; an empty editor leaves neither a part nor a separator.
QString COfflineFilterBase::GetFilterText() const {
    QStringList parts;
    for (const FilterField& f : m_fields)
        if (!f.edit->text().isEmpty()) parts << QString::fromUtf8(f.words) + f.edit->text();
    const QString dates = DateWords();
    if (!dates.isEmpty()) parts << dates;
    return parts.join(QStringLiteral("; "));
}

// ---------------------------------------------------------------- goods

CDlgOfflinePluFilter::CDlgOfflinePluFilter(const ISqlDialect& dialect, QWidget* parent)
    : COfflineFilterBase(dialect, parent) {
    auto* dates = new QWidget(this);
    auto* row = new QHBoxLayout(dates);
    row->setContentsMargins(0, 0, 0, 0);
    m_expiry = new QCheckBox(QStringLiteral("Годен"), dates);
    m_expiry->setObjectName(QStringLiteral("check1129"));
    m_from = MakeDateEdit(dates, "date1125");
    m_to = MakeDateEdit(dates, "date1127");
    for (QDateEdit* d : {m_from, m_to}) {
        d->setDate(QDate::currentDate());
        d->setEnabled(false);
    }
    row->addWidget(m_expiry);
    row->addWidget(m_from);
    row->addWidget(new QLabel(QStringLiteral("--"), dates));
    row->addWidget(m_to);
    connect(m_expiry, &QCheckBox::toggled, this, &CDlgOfflinePluFilter::OnExpiryCheck);
    // The order of the rows is the order on screen and in GetFilterText. The edit member is left
    // out here, as Build fills it.
    Build({{"edit1141", "№ п/п", "offlineplu.npp", nullptr, "№ п/п: ", true, kListOnly},
           {"edit1071", "Секция", "plu.sectionId", nullptr, "Секция: ", false, kTableAndList},
           {"edit1070", "Код товара", "plu.plu", "offlineplu.plu", "Код товара: ", false, kTableAndList},
           {"edit1075", "Название", "plu.pluName", nullptr, "Название: ", false, kTableAndList},
           {"edit1076", "Цена", "plu.price", nullptr, "Цена: ", true, kTableAndList},
           {"edit1072", "Отдел", "plu.department", nullptr, "Отдел: ", true, kTableAndList},
           {"edit1083", "Количество", "offlineplu.q", nullptr, "Количество: ", true, kListOnly},
           {"edit1084", "Дискретн", "plu.sq", nullptr, "Дискретность: ", true, kTableAndList},
           {"edit1086", "Годен (дн.)", "offlineplu.bDays", nullptr, "Годен (дней): ", true, kListOnly}},
          dates);
}

void CDlgOfflinePluFilter::OnExpiryCheck() {
    m_from->setEnabled(m_expiry->isChecked());
    m_to->setEnabled(m_expiry->isChecked());
}

// From 1 March to 3 March runs from 00:00:00 on the 1st to 23:59:59 on the 3rd, and the same day
// in both pickers covers that whole day. With the box unchecked the empty string makes OnApply add
// no range.
std::string CDlgOfflinePluFilter::DateRange() const {
    if (!m_expiry->isChecked()) return {};
    // Dates from the pickers, written as the backend's literals; both days whole.
    const QDate from = m_from->date(), to = m_to->date();
    return ColumnRef(m_dialect, "offlineplu.bDate") + " BETWEEN " +
           m_dialect.TimestampLiteral(from.year(), from.month(), from.day(), 0, 0, 0) + " AND " +
           m_dialect.TimestampLiteral(to.year(), to.month(), to.day(), 23, 59, 59);
}

QString CDlgOfflinePluFilter::DateWords() const {
    if (!m_expiry->isChecked()) return {};
    return QStringLiteral("Годен: ") + m_from->date().toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" - ") +
           m_to->date().toString(QStringLiteral("dd.MM.yyyy"));
}

// setChecked emits toggled only on a change, so the direct call at the end sets the pickers' state
// in either case.
void CDlgOfflinePluFilter::ResetExtra() {
    m_expiry->setChecked(false);
    m_from->setDate(QDate::currentDate());
    m_to->setDate(QDate::currentDate());
    OnExpiryCheck();
}

// ---------------------------------------------------------------- clients

CDlgOfflineClientFilter::CDlgOfflineClientFilter(const ISqlDialect& dialect, QWidget* parent)
    : COfflineFilterBase(dialect, parent) {
    // Код клиента is list-only, so ClientCondition never holds a condition on the code.
    Build({{"edit1141", "№ п/п", "offlineclient.npp", nullptr, "№ п/п: ", true, kListOnly},
           {"edit1091", "Код клиента", "offlineclient.code", nullptr, "Код клиента: ", false, kListOnly},
           {"edit1147", "Название", "client.clientName", nullptr, "Название: ", false, kTableAndList},
           {"edit1077", "Скидка", "client.discount", nullptr, "Скидка: ", true, kTableAndList},
           {"edit1095", "Кредит", "client.credit", nullptr, "Кредит: ", true, kTableAndList}},
          nullptr);
}

/*
 * Turns a period, a daily window of time and a set of column fields into an SQL condition and a
 * readable description. The three derived filters only supply a field table, the date column and a
 * layout; CDlgPeriodFilter builds the controls and does the work. OnApply builds the condition
 * from the controls, OnReset empties both, and GetDescription reads the controls again, not the
 * condition. The controls and m_condition must therefore stay in step, which exec ensures by
 * restoring both when the dialog is not accepted.
 */
#include "manager/pages/dlg_period_filter.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>

#include "manager/data/sql_fragment.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
// The row order sets the layout, the order of the description and, as no place is given here, the
// order of the condition. The column text is used for the SQL and is also the key that Field()
// looks for.
const CDlgPeriodFilter::FieldInfo kHistoryFields[] = {
    {"edit1128", "Номер чека", "history.ticketNumber", false, "Номер чека: "},
    {"edit1070", "Код товара", "history.plu", false, "Код товара: "},
    {"edit1075", "Название", "plu.pluName", false, "Название: "},
    {"edit1076", "Цена", "history.price", true, "Цена: "},
    {"edit1083", "Количество", "history.q", true, "Количество: "},
    {"edit1078", "Сумма", "history.summa", true, "Сумма: "},
    {"edit1072", "Отдел", "history.department", true, "Отдел: "},
    {"edit1089", "Операция", "history.operationType", true, "Тип операции: "},
    {"edit1093", "Кассир", "history.operator", true, "Кассир: "},
    {"edit1071", "Секция", "history.sectionId", false, "Секция: "},
    {"edit1048", "Зав. номер", "history.factoryNumber", false, "Заводской номер: "},
    {"edit1099", "Оплата", "history.paymentType", true, "Тип оплаты: "},
    {"edit1035", "Клиент", "history.clientCode", false, "Код клиента: "},
    {"edit1106", "Документ", "history.documentType", true, "Документ: "},
    {"edit1109", "Флаг", "history.flag", false, "Флаг: "},
    {"edit1110", "ID оборуд", "history.eqId", true, "ИД оборудования: "},
    {"edit1073", "Марк. СИ", "history.mark1", false, "Маркировка СИ: "},
    {"edit1074", "Марк. УКЗ", "history.mark2", false, "Маркировка УКЗ: "},
};
// Laid out as code, marks, price, discount; tested discount and price first.
const CDlgPeriodFilter::FieldInfo kMarkerFields[] = {
    {"edit1070", "Код товара", "plu", false, "", 2},
    {"edit1222", "Маркировка СИ", "mark1", false, "", 3},
    {"edit1223", "Маркировка УКЗ", "mark2", false, "", 4},
    {"edit1076", "Цена продажи", "priceSold", true, "", 1},
    {"edit1077", "Процент скидки", "percDiscountSold", true, "", 0},
};
// The columns carry no table name, so the constructor below passes "events" separately for the
// error message.
const CDlgPeriodFilter::FieldInfo kEventFields[] = {
    {"edit1048", "Зав. номер", "factoryNumber", false, "Заводской номер: "},
    {"edit1110", "ID оборуд", "eqId", true, "ИД оборудования: "},
    {"edit1112", "Тип события", "eventType", true, "Тип события: "},
};

const QTime kDayStart(0, 0, 0);
// BETWEEN includes both ends, so a whole day runs from 00:00:00 to this second.
const QTime kDayEnd(23, 59, 59);

// Seconds since midnight, the same sum that OnApply writes in SQL: 13:05:10 gives (13 * 60 + 5) *
// 60 + 10 = 47110.
int Seconds(const QTime& t) { return (t.hour() * 60 + t.minute()) * 60 + t.second(); }
}  // namespace

// Only the number of rows is given, 9, so eighteen fields fill two columns and the rest of Layout
// keeps its defaults: the daily window is shown and errors are headed "Ошибка".
CDlgHistoryFilter::CDlgHistoryFilter(const ISqlDialect& dialect, QDate today, QWidget* parent)
    : CDlgPeriodFilter(dialect, "history.hDate", "hDate", {std::begin(kHistoryFields), std::end(kHistoryFields)}, {9},
                       today, parent) {}

CDlgEventsFilter::CDlgEventsFilter(const ISqlDialect& dialect, QDate today, QWidget* parent)
    : CDlgPeriodFilter(dialect, "eventDate", "eventDate", {std::begin(kEventFields), std::end(kEventFields)},
                       {3, true, "Ошибка", "events"}, today,
                       parent) {}

// The daily window is turned off, and the null caption makes error messages carry the
// application's name.
CDlgMarkersFilter::CDlgMarkersFilter(const ISqlDialect& dialect, QDate today, QWidget* parent)
    : CDlgPeriodFilter(dialect, "dtSold", "dtSold", {std::begin(kMarkerFields), std::end(kMarkerFields)},
                       {5, false, nullptr, "markers"}, today, parent) {}

// The dialect is held by reference and the column names as bare pointers, so they must outlive the
// dialog; the names passed in this document are string literals. The fields are created in the
// order of m_info, which makes m_fields[i] and m_info[i] belong together everywhere below.
CDlgPeriodFilter::CDlgPeriodFilter(const ISqlDialect& dialect, const char* dateColumn, const char* firstColumn,
                                   std::vector<FieldInfo> info, Layout shape, QDate today, QWidget* parent)
    : CDlgEdit(parent), m_dialect(dialect), m_dateColumn(dateColumn), m_info(std::move(info)),
      m_errorCaption(shape.errorCaption), m_table(shape.table) {
    const int fieldRows = shape.fieldRows;
    setWindowTitle(QStringLiteral("Параметры фильтра"));
    setWindowIcon(ShellIcon(208));
    // The letter c of the two check boxes is the Latin one.
    m_periodOn = new QCheckBox(QStringLiteral("Период c"), this);
    m_periodOn->setObjectName(QStringLiteral("check1129"));
    m_startDate = MakeDateEdit(this, "date1125");
    m_endDate = MakeDateEdit(this, "date1127");
    m_startTime = MakeTimeEdit(this, "time1131");
    m_endTime = MakeTimeEdit(this, "time1135");
    m_timeOn = new QCheckBox(QStringLiteral("Время c"), this);
    m_timeOn->setObjectName(QStringLiteral("check1053"));
    m_dayStart = MakeTimeEdit(this, "time1133");
    m_dayEnd = MakeTimeEdit(this, "time1138");

    auto* period = new QGridLayout;
    period->addWidget(m_periodOn, 0, 0);
    period->addWidget(m_startDate, 0, 1);
    period->addWidget(new QLabel(QStringLiteral("--"), this), 0, 2);
    period->addWidget(m_startTime, 0, 3);
    period->addWidget(new QLabel(QStringLiteral("по"), this), 1, 0, Qt::AlignRight);
    period->addWidget(m_endDate, 1, 1);
    period->addWidget(new QLabel(QStringLiteral("--"), this), 1, 2);
    period->addWidget(m_endTime, 1, 3);
    period->addWidget(m_timeOn, 2, 0);
    period->addWidget(m_dayStart, 2, 1);
    // Kept in a list so that it can be hidden together with the daily window.
    m_dayLabels << new QLabel(QStringLiteral("по"), this);
    period->addWidget(m_dayLabels.back(), 2, 2);
    period->addWidget(m_dayEnd, 2, 3);

    auto* fields = new QGridLayout;
    int i = 0;
    for (const FieldInfo& f : m_info) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(f.id));
        edit->setMinimumWidth(130);
        if (f.numeric) MarkNumberField(edit);   // the filter's own check names what it takes
        // Fields run down first and then across, with a label and an edit side by side. With 9
        // rows, field 10 lands in row 10 % 9 = 1, its label in grid column 2 and its edit in
        // column 3. fieldRows must not be 0, as it is the divisor.
        fields->addWidget(new QLabel(QString::fromUtf8(f.label), this), i % fieldRows, (i / fieldRows) * 2);
        fields->addWidget(edit, i % fieldRows, (i / fieldRows) * 2 + 1);
        m_fields << edit;
        ++i;
    }
    auto [apply, reset] = MakeFilterButtons(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(period);
    layout->addLayout(fields);
    layout->addLayout(FilterButtonRow(apply, reset, false));

    connect(apply, &QPushButton::clicked, this, &CDlgPeriodFilter::OnApply);
    connect(reset, &QPushButton::clicked, this, &CDlgPeriodFilter::OnReset);
    // Qt emits clicked for the user's action and not for setChecked, so code that sets the boxes
    // itself calls UpdateEnabled afterwards.
    connect(m_periodOn, &QCheckBox::clicked, this, &CDlgPeriodFilter::UpdateEnabled);
    connect(m_timeOn, &QCheckBox::clicked, this, &CDlgPeriodFilter::UpdateEnabled);

    // The current day; the first condition names the column without its table.
    m_periodOn->setChecked(true);
    m_startDate->setDate(today);
    m_endDate->setDate(today);
    m_startTime->setTime(kDayStart);
    m_endTime->setTime(kDayEnd);
    m_dayStart->setTime(kDayStart);
    m_dayEnd->setTime(kDayEnd);
    // Period reads the pickers, so this has to come after they are set. It gives a new filter a
    // condition before it has ever been opened.
    m_condition.text = Period(firstColumn);
    for (QWidget* w : std::initializer_list<QWidget*>{m_timeOn, m_dayStart, m_dayEnd}) w->setVisible(shape.dayWindow);
    for (QLabel* l : m_dayLabels) l->setVisible(shape.dayWindow);
    UpdateEnabled();
}

// The name must be spelled as in the field table, with the table prefix where there is one;
// otherwise the result is null.
QLineEdit* CDlgPeriodFilter::Field(const char* column) const {
    for (int i = 0; i < m_fields.size(); ++i)
        if (qstrcmp(m_info[i].column, column) == 0) return m_fields[i];
    return nullptr;
}

int CDlgPeriodFilter::exec() {
    // Cancel keeps what the filter held before it was opened, even after a refused
    // "Установить", so that the description always tells what the page shows.
    struct Saved {
        bool period, time;
        QDate startDate, endDate;
        QTime startTime, endTime, dayStart, dayEnd;
        QStringList texts;
    } saved{m_periodOn->isChecked(), m_timeOn->isChecked(), m_startDate->date(), m_endDate->date(),
            m_startTime->time(),     m_endTime->time(),    m_dayStart->time(),  m_dayEnd->time(), {}};
    for (QLineEdit* e : m_fields) saved.texts << e->text();
    // OnApply clears m_condition when it refuses a field, so a copy is needed to bring the old
    // condition back.
    const CSqlCondition savedCondition = m_condition;
    const int result = CDlgEdit::exec();
    // Reset also ends in accept, so its emptied state passes this test and is kept.
    if (result != QDialog::Accepted) {
        m_periodOn->setChecked(saved.period);
        m_timeOn->setChecked(saved.time);
        m_startDate->setDate(saved.startDate);
        m_endDate->setDate(saved.endDate);
        m_startTime->setTime(saved.startTime);
        m_endTime->setTime(saved.endTime);
        m_dayStart->setTime(saved.dayStart);
        m_dayEnd->setTime(saved.dayEnd);
        for (int i = 0; i < m_fields.size(); ++i) m_fields[i]->setText(saved.texts[i]);
        // The page keeps the condition it has: the description must keep describing it.
        m_condition = savedCondition;
        UpdateEnabled();
    }
    return result;
}

// Disabling a control leaves its value in place, so switching a box off and on again brings back
// the same dates and times. What counts for the condition is the check box, not the enabled state.
void CDlgPeriodFilter::UpdateEnabled() {
    for (QWidget* w : std::initializer_list<QWidget*>{m_startDate, m_endDate, m_startTime, m_endTime})
        w->setEnabled(m_periodOn->isChecked());
    m_dayStart->setEnabled(m_timeOn->isChecked());
    m_dayEnd->setEnabled(m_timeOn->isChecked());
}

// Gives, for example, the column between today's 00:00:00 and today's 23:59:59, both ends
// included. The column is a parameter because the first condition names it differently from the
// later ones.
std::string CDlgPeriodFilter::Period(const char* column) const {
    const QDate sd = m_startDate->date(), ed = m_endDate->date();
    const QTime st = m_startTime->time(), et = m_endTime->time();
    // Dates from the pickers, never typed text: written as the backend's own literals.
    return ColumnRef(m_dialect, column) + " BETWEEN " +
           m_dialect.TimestampLiteral(sd.year(), sd.month(), sd.day(), st.hour(), st.minute(), st.second()) +
           " AND " + m_dialect.TimestampLiteral(ed.year(), ed.month(), ed.day(), et.hour(), et.minute(), et.second());
}

void CDlgPeriodFilter::OnApply() {
    // A character the code page lacks would be searched as '?': told, nothing filtered.
    if (!TextsFitCodePage(this, CodePageSearchMessage)) return;
    // Built in a local variable and copied to m_condition only after every field has been
    // accepted, so a half-built condition never becomes visible.
    CSqlCondition condition;
    if (m_periodOn->isChecked()) condition.text = Period(m_dateColumn);
    if (m_timeOn->isChecked()) {
        const std::string date = ColumnRef(m_dialect, m_dateColumn);
        // The time of day of each row in seconds, to compare with a plain number range: a window
        // from 09:00 to 18:30 becomes BETWEEN 32400 AND 66600. The numbers come from the time
        // pickers and go straight into the text, so no values are bound.
        const std::string seconds = "(" + m_dialect.DatePart(SqlDatePart::Hour, date) + "*3600 + " +
                                    m_dialect.DatePart(SqlDatePart::Minute, date) + "*60 + " +
                                    m_dialect.DatePart(SqlDatePart::Second, date) + ")";
        condition.And({seconds + " BETWEEN " + std::to_string(Seconds(m_dayStart->time())) + " AND " +
                           std::to_string(Seconds(m_dayEnd->time())),
                       {}});
    }
    // The fields in the order of the condition.
    std::vector<int> order(m_info.size());
    // Holds field indexes, not fields: sorting it changes the order of testing and leaves m_info
    // and m_fields as they are laid out.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
        // A field without a place of its own uses its layout index. For the marking codes the
        // places 2, 3, 4, 1, 0 give the order discount, price, code, mark1, mark2.
        auto place = [this](int i) { return m_info[i].order < 0 ? i : m_info[i].order; };
        return place(a) < place(b);
    });
    for (int i : order) {
        const QString column = QString::fromStdString(ColumnRef(m_dialect, m_info[i].column));
        if (!AppendFilterCondition(condition, m_dialect, column, m_fields[i]->text(), m_info[i].numeric)) {
            // The first refused field ends the attempt. The dialog stays open with the cursor in
            // that field, and if the user then cancels, exec puts the earlier condition back.
            m_condition.Clear();
            QMessageBox::warning(this,
                                 m_errorCaption ? QString::fromUtf8(m_errorCaption) : QApplication::applicationName(),
                                 FilterFieldMessage(m_info[i].label, m_info[i].numeric, m_table, m_info[i].column));
            m_fields[i]->setFocus();
            return;
        }
    }
    m_condition = condition;
    accept();
}

// Leaves no restriction at all, unlike a new filter, which starts with the period switched on. The
// dates go to the current day, not to the day the constructor was given, and the dialog closes as
// accepted so that the page takes over the empty condition.
void CDlgPeriodFilter::OnReset() {
    m_periodOn->setChecked(false);
    m_startDate->setDate(QDate::currentDate());
    m_endDate->setDate(QDate::currentDate());
    m_startTime->setTime(kDayStart);
    m_endTime->setTime(kDayEnd);
    m_timeOn->setChecked(false);
    m_dayStart->setTime(kDayStart);
    m_dayEnd->setTime(kDayEnd);
    for (QLineEdit* e : m_fields) e->clear();
    m_condition.Clear();
    UpdateEnabled();
    accept();
}

// Parts follow the layout, not the order of the condition, and are joined with semicolons: a code
// of 15 and a price of 20 in the history filter read "Код товара: 15; Цена: 20". With nothing set
// the result is empty.
QString CDlgPeriodFilter::GetDescription() const {
    QStringList parts;
    // Here the letter с is the Cyrillic one.
    if (m_periodOn->isChecked())
        parts << QStringLiteral("Период с: ") + m_startDate->date().toString(QStringLiteral("dd.MM.yyyy ")) +
                     m_startTime->time().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" по ") +
                     m_endDate->date().toString(QStringLiteral("dd.MM.yyyy ")) +
                     m_endTime->time().toString(QStringLiteral("HH:mm:ss"));
    if (m_timeOn->isChecked())
        parts << QStringLiteral("Время с: ") + m_dayStart->time().toString(QStringLiteral("HH:mm:ss")) +
                     QStringLiteral(" по ") + m_dayEnd->time().toString(QStringLiteral("HH:mm:ss"));
    // Fields with empty text are left out. The marking codes have no description labels, so there
    // only the typed text appears.
    for (int i = 0; i < m_fields.size(); ++i)
        if (!m_fields[i]->text().isEmpty()) parts << QString::fromUtf8(m_info[i].words) + m_fields[i]->text();
    return parts.join(QStringLiteral("; "));
}

/*
 * Builds a WHERE condition for discount rules from an optional period, an optional daily window
 * and a list of text fields given by the caller, and describes the same choice in words. OnSet
 * gathers the condition in a local variable and hands it to m_where only when every field has been
 * accepted; OnReset empties both the fields and m_where. GetDescription reads the widgets and not
 * m_where. Each listed field has three separate orders: its screen row, its place in the condition
 * and its place in the description.
 */
#include "manager/pages/dlg_rule_filter.h"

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
#include <vector>

#include "manager/data/sql_fragment.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
// These serve both as the window's default, the whole day, and as the times that widen the picked
// dates to full days.
const QTime kDayStart(0, 0, 0), kDayEnd(23, 59, 59);

QDateEdit* MakeDate(QWidget* parent, const char* id) {
    QDateEdit* edit = MakeDateEdit(parent, id);
    edit->setAlignment(Qt::AlignRight);
    edit->setDate(QDate::currentDate());
    return edit;
}

QTimeEdit* MakeTime(QWidget* parent, const char* id, QTime time) {
    QTimeEdit* edit = MakeTimeEdit(parent, id);
    edit->setTime(time);
    return edit;
}
}  // namespace

CDlgRuleFilter::CDlgRuleFilter(const ISqlDialect& dialect, const char* table, std::span<const Field> fields,
                               QWidget* parent)
    : CDlgEdit(parent), m_dialect(dialect), m_table(table) {
    setWindowTitle(QStringLiteral("Параметры фильтра"));
    setWindowIcon(ShellIcon(208));
    m_periodOn = new QCheckBox(QStringLiteral(" Срок действия "), this);
    m_periodOn->setObjectName(QStringLiteral("check1052"));
    m_dateFrom = MakeDate(this, "date1125");
    m_dateTo = MakeDate(this, "date1127");
    m_timeOn = new QCheckBox(QStringLiteral(" Время действия "), this);
    m_timeOn->setObjectName(QStringLiteral("check1053"));
    m_timeFrom = MakeTime(this, "time1131", kDayStart);
    m_timeTo = MakeTime(this, "time1135", kDayEnd);

    auto* grid = new QGridLayout;
    grid->addWidget(m_periodOn, 0, 0);
    grid->addWidget(m_dateFrom, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("--"), this), 0, 2);
    grid->addWidget(m_dateTo, 0, 3);
    grid->addWidget(m_timeOn, 1, 0);
    grid->addWidget(m_timeFrom, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("--"), this), 1, 2);
    grid->addWidget(m_timeTo, 1, 3);
    // Made in screen order (the tab order); kept in the list's order (the condition's).
    std::vector<std::pair<int, int>> rows;   // screen row, index in the list
    // A negative layoutRow means the field's own place in the list. Rows 2, -1 and 0 give the
    // pairs (2,0), (1,1) and (0,2), so the fields are made in the order 2, 1, 0. No two fields may
    // end up with the same row, or they would share a grid cell; mixing negative and explicit rows
    // needs care for that reason.
    for (int i = 0; i < int(fields.size()); ++i) rows.push_back({fields[i].layoutRow >= 0 ? fields[i].layoutRow : i, i});
    std::sort(rows.begin(), rows.end());
    std::vector<QLineEdit*> edits(fields.size(), nullptr);
    for (const auto& [row, i] : rows) {
        const Field& f = fields[i];
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(f.id));
        if (f.numeric) MarkNumberField(edit);   // the filter's own check names what it takes
        auto* label = new QLabel(QString::fromUtf8(f.label), this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The period and the window take the first two grid rows, so the listed fields start at
        // row 2.
        grid->addWidget(label, 2 + row, 0);
        grid->addWidget(edit, 2 + row, 1, 1, 3);
        edits[i] = edit;
    }
    for (size_t i = 0; i < fields.size(); ++i) m_fields.push_back({fields[i], edits[i]});
    auto [set, reset] = MakeFilterButtons(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(FilterButtonRow(set, reset, true));

    connect(set, &QPushButton::clicked, this, &CDlgRuleFilter::OnSet);
    connect(reset, &QPushButton::clicked, this, &CDlgRuleFilter::OnReset);
    connect(m_periodOn, &QCheckBox::toggled, this, &CDlgRuleFilter::UpdateEnabled);
    connect(m_timeOn, &QCheckBox::toggled, this, &CDlgRuleFilter::UpdateEnabled);
    // Both boxes start unticked and have sent no signal yet, so the pickers are disabled by a
    // direct call.
    UpdateEnabled();
}

// Compares the column names as text, so the caller need not pass the same pointer; null when the
// list has no such column.
QLineEdit* CDlgRuleFilter::Edit(const char* column) const {
    for (const Entry& e : m_fields)
        if (qstrcmp(e.field.column, column) == 0) return e.edit;
    return nullptr;
}

// A disabled picker keeps its value, so unticking and ticking a box again brings the same range
// back.
void CDlgRuleFilter::UpdateEnabled() {
    m_dateFrom->setEnabled(m_periodOn->isChecked());
    m_dateTo->setEnabled(m_periodOn->isChecked());
    m_timeFrom->setEnabled(m_timeOn->isChecked());
    m_timeTo->setEnabled(m_timeOn->isChecked());
}

std::string CDlgRuleFilter::Stamp(const QDate& d, const QTime& t) const {
    return m_dialect.TimestampLiteral(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

void CDlgRuleFilter::OnSet() {
    // A character the code page lacks would be searched as '?': told, nothing filtered.
    if (!TextsFitCodePage(this, CodePageSearchMessage)) return;
    CSqlCondition where;
    // Takes rules whose range contains the whole range asked for, not ones that merely overlap it.
    // Asked for 10.03 to 12.03, a rule of 01.03 to 31.03 matches and one of 11.03 to 31.03 does
    // not. Two NULLs mean no limit and match too; a rule with one NULL end fails both halves, as
    // comparing with NULL is never true. The outer parentheses hold the OR together when other
    // conditions are joined with AND.
    auto covers = [this](const char* from, const char* to, const std::string& a, const std::string& b) {
        const std::string f = ColumnRef(m_dialect, from), t = ColumnRef(m_dialect, to);
        return "((" + f + " <= " + a + " AND " + t + " >= " + b + ") OR (" + f + " IS NULL AND " + t + " IS NULL))";
    };
    // Dates and times come from the pickers, never from typed text.
    if (m_periodOn->isChecked())
        where.text = covers("dateFrom", "dateTo", Stamp(m_dateFrom->date(), kDayStart), Stamp(m_dateTo->date(), kDayEnd));
    if (m_timeOn->isChecked()) {
        // The picked times are put on the day that rule windows are stored on; on another day the
        // comparison would be decided by the date and not by the time.
        const QDate day(kRuleTimeYear, 1, 1);
        CSqlCondition window;
        window.text = covers("timeFrom", "timeTo", Stamp(day, m_timeFrom->time()), Stamp(day, m_timeTo->time()));
        where.And(window);
    }
    // The fields are added in list order, after the period and the window. The first one refused
    // ends the loop, so the user hears of one field at a time.
    for (const Entry& e : m_fields) {
        const QString column = QString::fromStdString(ColumnRef(m_dialect, e.field.column));
        if (!AppendFilterCondition(where, m_dialect, column, e.edit->text(), e.field.numeric)) {
            // A refused field also drops the condition set earlier, so m_where stays empty until a
            // later OnSet succeeds. The dialog stays open with the cursor in that field.
            m_where.Clear();
            QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(),
                        FilterFieldMessage(e.field.label, e.field.numeric, m_table, e.field.column), QMessageBox::Ok,
                        this)
                .exec();
            e.edit->setFocus();
            return;
        }
    }
    // Only a condition built in full gets here, so m_where never holds part of one.
    m_where = where;
    accept();
}

// Puts back the state the constructor left: both boxes off, today's dates, the whole day, empty
// texts. It closes with accept, as OnSet does, so the caller tells a reset by the empty condition
// and not by the dialog's result.
void CDlgRuleFilter::OnReset() {
    m_periodOn->setChecked(false);
    m_dateFrom->setDate(QDate::currentDate());
    m_dateTo->setDate(QDate::currentDate());
    m_timeOn->setChecked(false);
    m_timeFrom->setTime(kDayStart);
    m_timeTo->setTime(kDayEnd);
    for (const Entry& e : m_fields) e.edit->clear();
    m_where.Clear();
    UpdateEnabled();
    accept();
}

QString CDlgRuleFilter::GetDescription() const {
    // Each describedAt must lie between 0 and the number of fields less one, as it is used
    // directly as an index. With the values 1 and 0 the second field is described first. If two
    // fields share a place the later one wins, and the slot left null is skipped below.
    QList<const Entry*> ordered(m_fields.size(), nullptr);
    for (const Entry& e : m_fields) ordered[e.field.describedAt] = &e;
    QStringList parts;
    for (const Entry* e : ordered)
        if (e && !e->edit->text().isEmpty()) parts << QString::fromUtf8(e->field.words) + e->edit->text();
    if (m_periodOn->isChecked())
        parts << QStringLiteral("Дата: ") + m_dateFrom->date().toString(QStringLiteral("dd.MM.yyyy")) +
                     QStringLiteral(" - ") + m_dateTo->date().toString(QStringLiteral("dd.MM.yyyy"));
    // The end of the window is written with dots.
    if (m_timeOn->isChecked())
        parts << QStringLiteral("Время: ") + m_timeFrom->time().toString(QStringLiteral("HH:mm:ss")) +
                     QStringLiteral(" - ") + m_timeTo->time().toString(QStringLiteral("HH.mm.ss"));
    // A ticked period and window give, for example, "Дата: 01.03.2025 - 31.03.2025; Время:
    // 08:00:00 - 20.00.00". With no text typed and both boxes off the result is an empty string.
    return parts.join(QStringLiteral("; "));
}

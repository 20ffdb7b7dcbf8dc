#include "manager/pages/dlg_rule_edit.h"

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

#include "manager/pages/dlg_rule_filter.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
const QTime kDayStart(0, 0, 0), kDayEnd(23, 59, 59);

// An end of a period or a window; one that is not there (invalid) shows blank.
void ShowDate(QDateEdit* edit, const QDate& date) {
    edit->setSpecialValueText(date.isValid() ? QString() : QStringLiteral(" "));
    edit->setDate(date.isValid() ? date : edit->minimumDate());
}

void ShowTime(QTimeEdit* edit, const QTime& time) {
    edit->setSpecialValueText(time.isValid() ? QString() : QStringLiteral(" "));
    edit->setTime(time.isValid() ? time : edit->minimumTime());
}

bool Blank(const QDateTimeEdit* edit) { return !edit->specialValueText().isEmpty(); }
}  // namespace

CDlgRuleEdit::CDlgRuleEdit(bool addMode, const char* table, QWidget* parent) : CDlgEdit(parent), m_table(table) {
    setWindowTitle(addMode ? QStringLiteral("Параметры скидки") : QStringLiteral(" Изменение скидки "));
    setWindowIcon(ShellIcon(addMode ? 184 : 185));
    m_percent = new QLineEdit(this);
    NumberOnly(m_percent, m_table, "discount", -100, 100);
    m_percent->setObjectName(QStringLiteral("edit1077"));
    m_percent->setAlignment(Qt::AlignRight);
    m_percent->setMaximumWidth(80);
    m_periodOn = new QCheckBox(QStringLiteral(" Срок действия "), this);
    m_periodOn->setObjectName(QStringLiteral("check1052"));
    m_dateFrom = MakeDateEdit(this, "date1125");
    m_dateTo = MakeDateEdit(this, "date1127");
    for (QDateEdit* d : {m_dateFrom, m_dateTo}) d->setAlignment(Qt::AlignRight);
    m_timeOn = new QCheckBox(QStringLiteral(" Время действия "), this);
    m_timeOn->setObjectName(QStringLiteral("check1053"));
    m_timeFrom = MakeTimeEdit(this, "time1131");
    m_timeTo = MakeTimeEdit(this, "time1135");

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Процент скидки (надбавки)"), this));
    top->addWidget(m_percent);
    auto pair = [this](QCheckBox* box, QWidget* a, QWidget* b) {
        auto* group = new QGroupBox(this);
        auto* g = new QGridLayout(group);
        g->addWidget(box, 0, 0, 1, 4);
        g->addWidget(new QLabel(QStringLiteral("c"), group), 1, 0);
        g->addWidget(a, 1, 1);
        g->addWidget(new QLabel(QStringLiteral("по"), group), 1, 2);
        g->addWidget(b, 1, 3);
        return group;
    };
    auto* fields = new QGroupBox(this);
    m_fieldGrid = new QGridLayout(fields);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(pair(m_periodOn, m_dateFrom, m_dateTo));
    layout->addWidget(pair(m_timeOn, m_timeFrom, m_timeTo));
    layout->addWidget(fields);
    for (QCheckBox* box : {m_periodOn, m_timeOn}) {
        connect(box, &QCheckBox::stateChanged, this, &CDlgRuleEdit::UpdateEnabled);
        connect(box, &QCheckBox::clicked, this, [this, box] { LeaveHalf(box); });
    }
}

void CDlgRuleEdit::FinishLayout() {
    // Made last, so that it follows the derived fields in the tab order.
    m_save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    connect(m_save, &QPushButton::clicked, this, &CDlgRuleEdit::OnSave);
    static_cast<QVBoxLayout*>(layout())->addWidget(m_save, 0, Qt::AlignHCenter);
}

QLineEdit* CDlgRuleEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

void CDlgRuleEdit::UpdateEnabled() {
    // A half ticked box is a pair kept as stored: its ends are shown, not edited.
    const bool period = m_periodOn->checkState() == Qt::Checked, time = m_timeOn->checkState() == Qt::Checked;
    m_dateFrom->setEnabled(period);
    m_dateTo->setEnabled(period);
    m_timeFrom->setEnabled(time);
    m_timeTo->setEnabled(time);
}

void CDlgRuleEdit::ShowPair(QCheckBox* box, bool on, bool half) {
    box->setTristate(half);
    box->setCheckState(half ? Qt::PartiallyChecked : on ? Qt::Checked : Qt::Unchecked);
}

void CDlgRuleEdit::LeaveHalf(QCheckBox* box) {
    // Once clicked, the box is on or off like any other; an end that was not there gets the
    // dialog's default.
    if (!box->isTristate() || box->checkState() == Qt::PartiallyChecked) return;
    box->setTristate(false);
    if (box == m_periodOn) {
        for (QDateEdit* end : {m_dateFrom, m_dateTo})
            if (Blank(end)) ShowDate(end, QDate::currentDate());
    } else {
        if (Blank(m_timeFrom)) ShowTime(m_timeFrom, kDayStart);
        if (Blank(m_timeTo)) ShowTime(m_timeTo, kDayEnd);
    }
}

int CDlgRuleEdit::exec() {
    const Rule& r = m_rule;
    ShowNumber(m_percent, r.percent);
    ShowPair(m_periodOn, r.periodOn, r.periodHalf);
    ShowDate(m_dateFrom, r.dateFrom);
    ShowDate(m_dateTo, r.dateTo);
    ShowPair(m_timeOn, r.timeOn, r.timeHalf);
    ShowTime(m_timeFrom, r.timeFrom);
    ShowTime(m_timeTo, r.timeTo);
    ShowFields();
    UpdateEnabled();
    m_percent->setFocus();
    m_percent->selectAll();
    return CDlgEdit::exec();
}

void CDlgRuleEdit::OnSave() {
    Rule r = m_rule;
    if (!TextsFitCodePage(this)) return;
    if (!ReadNumber(this, m_percent, r.percent)) return;
    if (!ReadFields()) return;
    r.periodOn = m_periodOn->checkState() == Qt::Checked;
    r.periodHalf = m_periodOn->checkState() == Qt::PartiallyChecked;
    if (!r.periodHalf) {
        r.dateFrom = m_dateFrom->date();
        r.dateTo = m_dateTo->date();
    }
    r.timeOn = m_timeOn->checkState() == Qt::Checked;
    r.timeHalf = m_timeOn->checkState() == Qt::PartiallyChecked;
    if (!r.timeHalf) {
        r.timeFrom = m_timeFrom->time();
        r.timeTo = m_timeTo->time();
    }
    m_rule = r;
    if (r.percent != 0) return accept();
    QMessageBox(QMessageBox::NoIcon, QApplication::applicationName(), QStringLiteral("Введите значение скидки"),
                QMessageBox::Ok, this)
        .exec();
    m_percent->selectAll();
    m_percent->setFocus();
}

void CDlgRuleEdit::LoadTimes(const FieldValue& dateFrom, const FieldValue& dateTo, const FieldValue& timeFrom,
                             const FieldValue& timeTo) {
    const QDateTime df = RowDateTime(dateFrom), dt = RowDateTime(dateTo);
    m_rule.periodOn = df.isValid() && dt.isValid();
    m_rule.periodHalf = df.isValid() != dt.isValid();
    if (m_rule.periodOn || m_rule.periodHalf) {
        m_rule.dateFrom = df.date();
        m_rule.dateTo = dt.date();
    }
    const QDateTime tf = RowDateTime(timeFrom), tt = RowDateTime(timeTo);
    m_rule.timeOn = tf.isValid() && tt.isValid();
    m_rule.timeHalf = tf.isValid() != tt.isValid();
    if (m_rule.timeOn || m_rule.timeHalf) {
        m_rule.timeFrom = tf.time();
        m_rule.timeTo = tt.time();
    }
}

void CDlgRuleEdit::StoreTimes(FieldValue& dateFrom, FieldValue& dateTo, FieldValue& timeFrom,
                              FieldValue& timeTo) const {
    const Rule& r = m_rule;
    const bool period = r.periodOn || r.periodHalf, time = r.timeOn || r.timeHalf;
    const auto at = [](bool on, const QDate& day, const QTime& time) {
        return on && day.isValid() && time.isValid() ? QDateTime(day, time) : QDateTime();
    };
    SetRowDate(dateFrom, at(period, r.dateFrom, kDayStart));
    SetRowDate(dateTo, at(period, r.dateTo, kDayEnd));
    const QDate day(kRuleTimeYear, 1, 1);
    SetRowDate(timeFrom, at(time, day, r.timeFrom));
    SetRowDate(timeTo, at(time, day, r.timeTo));
}

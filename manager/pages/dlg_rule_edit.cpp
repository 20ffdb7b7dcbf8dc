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
}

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
    connect(m_periodOn, &QCheckBox::toggled, this, &CDlgRuleEdit::UpdateEnabled);
    connect(m_timeOn, &QCheckBox::toggled, this, &CDlgRuleEdit::UpdateEnabled);
}

void CDlgRuleEdit::FinishLayout() {
    // Made last, so that it follows the derived fields in the tab order.
    m_save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    connect(m_save, &QPushButton::clicked, this, &CDlgRuleEdit::OnSave);
    static_cast<QVBoxLayout*>(layout())->addWidget(m_save, 0, Qt::AlignHCenter);
}

QLineEdit* CDlgRuleEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

void CDlgRuleEdit::UpdateEnabled() {
    m_dateFrom->setEnabled(m_periodOn->isChecked());
    m_dateTo->setEnabled(m_periodOn->isChecked());
    m_timeFrom->setEnabled(m_timeOn->isChecked());
    m_timeTo->setEnabled(m_timeOn->isChecked());
}

int CDlgRuleEdit::exec() {
    const Rule& r = m_rule;
    ShowNumber(m_percent, r.percent);
    m_periodOn->setChecked(r.periodOn);
    m_dateFrom->setDate(r.dateFrom);
    m_dateTo->setDate(r.dateTo);
    m_timeOn->setChecked(r.timeOn);
    m_timeFrom->setTime(r.timeFrom);
    m_timeTo->setTime(r.timeTo);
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
    r.periodOn = m_periodOn->isChecked();
    r.dateFrom = m_dateFrom->date();
    r.dateTo = m_dateTo->date();
    r.timeOn = m_timeOn->isChecked();
    r.timeFrom = m_timeFrom->time();
    r.timeTo = m_timeTo->time();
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
    if (m_rule.periodOn) {
        m_rule.dateFrom = df.date();
        m_rule.dateTo = dt.date();
    }
    const QDateTime tf = RowDateTime(timeFrom), tt = RowDateTime(timeTo);
    m_rule.timeOn = tf.isValid() && tt.isValid();
    if (m_rule.timeOn) {
        m_rule.timeFrom = tf.time();
        m_rule.timeTo = tt.time();
    }
}

void CDlgRuleEdit::StoreTimes(FieldValue& dateFrom, FieldValue& dateTo, FieldValue& timeFrom,
                              FieldValue& timeTo) const {
    const Rule& r = m_rule;
    SetRowDate(dateFrom, r.periodOn ? QDateTime(r.dateFrom, kDayStart) : QDateTime());
    SetRowDate(dateTo, r.periodOn ? QDateTime(r.dateTo, kDayEnd) : QDateTime());
    const QDate day(kRuleTimeYear, 1, 1);
    SetRowDate(timeFrom, r.timeOn ? QDateTime(day, r.timeFrom) : QDateTime());
    SetRowDate(timeTo, r.timeOn ? QDateTime(day, r.timeTo) : QDateTime());
}

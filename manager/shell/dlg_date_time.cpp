/*
 * Carries a date and a time from two members into two pickers and back. showEvent fills the
 * pickers, and only OnSet writes the members, so closing the dialog any other way leaves the
 * caller's values as they were.
 */
#include "manager/shell/dlg_date_time.h"

#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

CDlgDateTime::CDlgDateTime(QWidget* parent) : CDlgEdit(parent)
{
    setWindowTitle(QStringLiteral("Установка даты и времени"));
    setWindowIcon(ShellIcon(IDI_DATETIME));

    m_datePicker = new QDateEdit(this);
    m_datePicker->setObjectName(QStringLiteral("date1052"));
    m_datePicker->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    m_datePicker->setCalendarPopup(true);
    m_datePicker->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_timePicker = new QTimeEdit(this);
    m_timePicker->setObjectName(QStringLiteral("time1053"));
    m_timePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    m_timePicker->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* group = new QGroupBox(QStringLiteral("Текущие значения"), this);
    auto* form = new QFormLayout(group);
    form->addRow(QStringLiteral("Дата"), m_datePicker);
    form->addRow(QStringLiteral("Время"), m_timePicker);

    m_btnSet = new CButtonCtrl(QStringLiteral("Установить"), this);
    m_btnSet->setObjectName(QStringLiteral("button1015"));
    m_btnSet->SetIcon(IDI_APPLY, IDI_APPLY, 16, CButtonCtrl::IconLeft);
    connect(m_btnSet, &QPushButton::clicked, this, &CDlgDateTime::OnSet);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_btnSet);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void CDlgDateTime::showEvent(QShowEvent* event)
{
    // The pickers show the members when the dialog opens.
    m_datePicker->setDate(m_date.toLocalTime().date());
    // Pickers hold plain clock values, so a member kept in UTC is converted first.
    m_timePicker->setTime(m_time.toLocalTime().time());
    CDlgEdit::showEvent(event);
}

// Replaces only half of each member: if m_date held 10:15:00, it gets the chosen day and keeps
// 10:15:00, while m_time keeps its own day. The members are set before accept(), because the
// caller reads them once the dialog has ended.
void CDlgDateTime::OnSet()
{
    m_date = QDateTime(m_datePicker->date(), m_date.toLocalTime().time());
    m_time = QDateTime(m_time.toLocalTime().date(), m_timePicker->time());
    accept();
}

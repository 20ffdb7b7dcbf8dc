#include "manager/shell/dlg_password.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

CDlgPassword::CDlgPassword(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Введите пароль"));
    setWindowIcon(ShellIcon(IDI_PASSWORD));
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("edit1050"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setMaxLength(kMaxLength);
    TellTooLong(m_edit);
    m_edit->setMinimumWidth(180);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(m_edit);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(m_edit, &QLineEdit::returnPressed, this, &CDlgPassword::OnOK);
}

void CDlgPassword::OnOK()
{
    // A device's password goes out in the code page: never with a character changed. (A local
    // user's password is kept in Unicode: its prompt marks the field so.)
    if (!TextsFitCodePage(this))
        return;
    m_strPassword = m_edit->text();
    accept();
}

/*
 * Moves connection details between the caller's string fields and the edits of a modal form. The
 * constructor builds the empty form; exec() loads the strings each time the dialog is run, and the
 * apply button copies the edits back before the dialog closes. Cancel takes QDialog's reject path,
 * which copies nothing, so the caller's strings stay as they were.
 */
#include "manager/app/dlg_login.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/refused_input.h"

namespace {
QString U(const char* text) { return QString::fromUtf8(text); }
}  // namespace

CDlgLogin::CDlgLogin(QWidget* parent) : CDlgEdit(parent) {
    setWindowTitle(U("Ошибка соединения с сервером"));
    auto* group = new QGroupBox(U("Проверьте правильность реквизитов для соединения"), this);
    auto* form = new QFormLayout(group);
    m_server = new QLineEdit(group);
    m_user = new QLineEdit(group);
    m_password = new QLineEdit(group);
    m_password->setEchoMode(QLineEdit::Password);
    m_database = new QLineEdit(group);
    form->addRow(U("Сервер:"), m_server);
    form->addRow(U("Пользователь:"), m_user);
    form->addRow(U("Пароль:"), m_password);
    form->addRow(U("База данных:"), m_database);

    auto* errorLabel = new QLabel(U("Ошибка соединения с SQL сервером"), this);
    m_error = new QPlainTextEdit(this);
    m_error->setReadOnly(true);

    m_apply = new CButtonCtrl(U("Применить"), this);
    m_cancel = new CButtonCtrl(U("Отменить"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_apply);
    buttons->addWidget(m_cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(errorLabel);
    layout->addWidget(m_error);
    layout->addLayout(buttons);
    resize(420, 360);
    connect(m_apply, &QPushButton::clicked, this, &CDlgLogin::OnApply);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
}

int CDlgLogin::exec() {
    // The limits come before the texts because QLineEdit cuts a text to its limit: a server name
    // of 45 characters shows its first 40, and those 40 are what applying hands back.
    m_server->setMaxLength(kServerLimit);
    m_user->setMaxLength(kFieldLimit);
    m_password->setMaxLength(kFieldLimit);
    m_database->setMaxLength(kFieldLimit);
    for (QLineEdit* e : {m_server, m_user, m_password, m_database}) TellTooLong(e);
    m_server->setText(m_strServer);
    m_user->setText(m_strUser);
    m_password->setText(m_strPassword);
    m_database->setText(m_strDatabase);
    m_error->setPlainText(m_strError);
    return CDlgEdit::exec();
}

void CDlgLogin::OnApply() {
    // Copied before accept(), since accept() ends exec() and the caller then reads these fields.
    // The texts go back as entered, neither trimmed nor checked here.
    m_strServer = m_server->text();
    m_strUser = m_user->text();
    m_strPassword = m_password->text();
    m_strDatabase = m_database->text();
    accept();
}

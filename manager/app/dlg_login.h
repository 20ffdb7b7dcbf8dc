#pragma once
// The SQL login dialog, shown after the database connection failed: the connection details to
// correct and the database's error text. "Применить" closes with OK, "Отменить" with Cancel.
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class QLineEdit;
class QPlainTextEdit;

class CDlgLogin : public CDlgEdit {
    Q_OBJECT
public:
    static constexpr int kServerLimit = 40, kFieldLimit = 20;

    explicit CDlgLogin(QWidget* parent = nullptr);

    // Filled by the caller before exec(); after OK the four fields hold what the user entered.
    QString m_strServer, m_strUser, m_strPassword, m_strDatabase, m_strError;

    int exec() override;

    QLineEdit* ServerEdit() const { return m_server; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QLineEdit* DatabaseEdit() const { return m_database; }
    QPlainTextEdit* ErrorText() const { return m_error; }
    CButtonCtrl* ApplyButton() const { return m_apply; }
    CButtonCtrl* CancelButton() const { return m_cancel; }

private:
    void OnApply();

    QLineEdit* m_server = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_database = nullptr;
    QPlainTextEdit* m_error = nullptr;
    CButtonCtrl* m_apply = nullptr;
    CButtonCtrl* m_cancel = nullptr;
};

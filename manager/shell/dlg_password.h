#pragma once
// Asks for a password: Enter closes with OK, Escape or the close box with Cancel.
#include <QDialog>

class QLineEdit;

class CDlgPassword : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 10;

    explicit CDlgPassword(QWidget* parent = nullptr);

    // The typed password, valid after OK.
    QString m_strPassword;

    QLineEdit* Edit() const { return m_edit; }

private:
    void OnOK();

    QLineEdit* m_edit = nullptr;
};

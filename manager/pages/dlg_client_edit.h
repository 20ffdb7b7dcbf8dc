#pragma once
// The client card dialog of the clients page: the values only, checked before OK (code and
// name filled in, the discount a percentage, the code used by no other client).
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class ISqlDbLib;
class QLineEdit;

class CDlgClientEdit : public CDlgEdit {
    Q_OBJECT
public:
    struct Values {
        QString code, name, note, track2;
        double discount = 0, credit = 0, sum = 0;
        long long clientId = 0;   // the client being changed; left out of the duplicate test
    };

    CDlgClientEdit(ISqlDbLib& db, bool addMode, QWidget* parent = nullptr);

    // Set before exec() in change mode, read after OK (the code then without blanks at its ends).
    Values m_values;

    int exec() override;
    // "Сохранить": reads and checks the fields; closes with OK when they pass.
    void OnSave();

    QLineEdit* Field(const char* name) const;
    CButtonCtrl* SaveButton() const { return m_save; }

private:
    bool Refuse(const char* text, QWidget* focus, const char* caption);
    bool CodeInUse(const QString& code);

    ISqlDbLib& m_db;
    bool m_bAddMode;
    QLineEdit *m_code, *m_discount, *m_name, *m_credit, *m_sum, *m_track2, *m_note;
    CButtonCtrl* m_save;
};

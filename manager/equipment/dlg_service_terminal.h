#pragma once
// The service dialog of the payment terminals: one operation (payment, its cancellation, the
// close of the terminal's day, the further operations) run on the terminal of one row of the
// equipment page, the terminal's answer shown in the code field.
#include <QString>

#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class CTableEquipment;
class QComboBox;
class QLineEdit;

class CDlgServicePaymentTerminal : public CDlgEdit {
    Q_OBJECT
public:
    static constexpr int kCodeLength = 6;

    CDlgServicePaymentTerminal(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    void OnOperationChange();
    void OnTest();

    int m_nOperation = 0;
    double m_dAmount = 0;
    QString m_strCode;

    QComboBox* OperationList() const { return m_operation; }
    QLineEdit* AmountEdit() const { return m_amount; }
    QLineEdit* CodeEdit() const { return m_code; }
    CButtonCtrl* TestButton() const { return m_test; }

private:
    // Controls into the members; false (with a message) when a value is refused.
    bool ReadControls(bool validate);
    void ShowMembers();

    CTableEquipment& m_rowset;
    int m_nRow;
    QComboBox* m_operation = nullptr;
    QLineEdit* m_amount = nullptr;
    QLineEdit* m_code = nullptr;
    CButtonCtrl* m_test = nullptr;
};

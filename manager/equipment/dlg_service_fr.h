#pragma once
// The service dialog of the fiscal registers: X and Z reports and the register's date and time,
// each one service request for the device of one row of the equipment page. The row is read
// again for every operation.
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class CTableEquipment;

class CDlgServiceFR : public CDlgEdit {
    Q_OBJECT
public:
    CDlgServiceFR(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    void OnXReport() { Report("X_REPORT"); }
    void OnZReport() { Report("Z_REPORT"); }
    void OnDateTime();

    CButtonCtrl* XButton() const { return m_buttons[0]; }
    CButtonCtrl* ZButton() const { return m_buttons[1]; }
    CButtonCtrl* DateTimeButton() const { return m_buttons[2]; }

private:
    void Report(const char* command);
    void EnableButtons(bool enable);
    // The row's eqId and eqType; false (with the database's error shown) when they cannot be read.
    bool ReadRow(int& eqId, int& eqType);

    CTableEquipment& m_rowset;
    int m_nRow;
    CButtonCtrl* m_buttons[3] = {};
};

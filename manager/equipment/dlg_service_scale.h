#pragma once
// The settings service dialogs of label scales: "Получить" reads the device's settings into the
// controls, "Установить" writes the controls back, and the clearing buttons empty a table of the
// device after the operator confirmed it. Nothing is kept in the database.
#include <QString>

#include "link/ravl_service.h"
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class CTableEquipment;
class CRavlSocket;
class QComboBox;
class QGridLayout;
class QLineEdit;

class CDlgServiceScale : public CDlgEdit {
    Q_OBJECT
public:
    CDlgServiceScale(CTableEquipment& rowset, int row, const QString& caption, QWidget* parent = nullptr);

    void OnGet();
    void OnSet();

    CButtonCtrl* GetButton() const { return m_get; }
    CButtonCtrl* SetButton() const { return m_set; }

protected:
    // Reads the device into the members and the members into the controls; false on failure.
    virtual bool Read(CRavlSocket& link, int eqId) = 0;
    // Takes the controls (false with a message when a value is refused), then writes the device.
    virtual bool Validate() = 0;
    virtual bool Write(CRavlSocket& link, int eqId) = 0;
    // Whether a successful write closes the dialog.
    virtual bool ClosesAfterWrite() const { return true; }

    // A button that asks `question` (No by default) and then sends `command` without payload.
    CButtonCtrl* AddClearButton(const QString& text, const char* command, const QString& question);
    // Lays the buttons out below the controls of `grid`.
    void FinishLayout();
    // A refused value: the message and the focus on its control.
    bool Refuse(QWidget* control, const QString& message);

    QGridLayout* m_grid = nullptr;

private:
    bool RowId(int& eqId);

    CTableEquipment& m_rowset;
    int m_nRow;
    CButtonCtrl* m_get = nullptr;
    CButtonCtrl* m_set = nullptr;
    std::vector<CButtonCtrl*> m_clear;
};

class CDlgServiceCASCL : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceCASCL(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    CasClConfig m_config;
    QLineEdit* LabelFormatEdit() const { return m_labelFormat; }
    QComboBox* WeighedList() const { return m_weighedType; }
    QLineEdit* WeighedEdit() const { return m_weighedBarcode; }
    QComboBox* PieceList() const { return m_pieceType; }
    QLineEdit* PieceEdit() const { return m_pieceBarcode; }
    QLineEdit* ShopEdit() const { return m_shop; }
    QLineEdit* PhoneEdit() const { return m_phone; }
    QLineEdit* AddressEdit() const { return m_address; }
    CButtonCtrl* ClearGoodsButton() const { return m_clearGoods; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;

private:
    void ShowMembers();

    QLineEdit* m_labelFormat = nullptr;
    QComboBox* m_weighedType = nullptr;
    QLineEdit* m_weighedBarcode = nullptr;
    QComboBox* m_pieceType = nullptr;
    QLineEdit* m_pieceBarcode = nullptr;
    QLineEdit* m_shop = nullptr;
    QLineEdit* m_phone = nullptr;
    QLineEdit* m_address = nullptr;
    CButtonCtrl* m_clearGoods = nullptr;
};

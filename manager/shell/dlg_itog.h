#pragma once
// The totals box ("Итоги") of the pages: the number of records, the total sum, the quantity and,
// where it applies, the number of receipts of what the current filter shows. The caller fills
// the texts (as a rule with FormatNumber) before showing it.
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class QGroupBox;
class QLabel;
class QLineEdit;

class CDlgItog : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgItog(bool showReceipts = false, QWidget* parent = nullptr);
    ~CDlgItog() override;

    void setVisible(bool visible) override;

    QString m_strCount;      // "Количество записей"
    QString m_strSum;        // "Общая сумма"
    QString m_strQuantity;   // "Количество"
    QString m_strReceipts;   // "Количество чеков", shown only with the receipts line

    CButtonCtrl* OkButton() const { return m_ok; }
    QGroupBox* Box() const { return m_box; }

protected:
    // Shows the texts and drops the receipts line when it does not apply.
    virtual void OnInitDialog();


private:
    QLineEdit* AddLine(int row, const QString& label, const QString& id);

    CButtonCtrl* m_ok = nullptr;
    QGroupBox* m_box = nullptr;
    QLineEdit* m_count = nullptr;
    QLineEdit* m_sum = nullptr;
    QLineEdit* m_quantity = nullptr;
    QLabel* m_receiptsLabel = nullptr;
    QLineEdit* m_receipts = nullptr;
    bool m_bShowReceipts = false;
    bool m_initialised = false;
};

#pragma once
// The scale parameter dialogs: barcode and label settings kept in the parameter text (eqInfo) of
// the scale's equipment row, saved at once, and for Bizerba, DIGI and Mera also sent to the
// running scale.
#include <QString>
#include <QStringList>

#include "link/ravl_service.h"
#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class CTableEquipment;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;

class CDlgServiceParams : public CDlgEdit {
    Q_OBJECT
public:
    CDlgServiceParams(CTableEquipment& rowset, int row, const QString& caption, bool withGet,
                      QWidget* parent = nullptr);

    virtual void OnGet() {}
    void OnSet();

    CButtonCtrl* GetButton() const { return m_get; }
    CButtonCtrl* SetButton() const { return m_set; }

    // The first `count` fields of a stored text, split at TABs: a field is taken only when the
    // TAB behind it is there, the last one takes the rest; empty fields stay empty.
    static QStringList StoredFields(const QString& text, int count);

protected:
    // Takes the controls and formats the new parameter text; false (refused) stops the save.
    virtual bool Compose(QString& info) = 0;
    // Sends the settings to the scale after the save; true when there is nothing to send.
    virtual bool Send(int eqId) = 0;

    QString StoredInfo();
    int RowId();
    // A refused value: the message after the control's name, and the focus on the control.
    bool Refuse(QWidget* control, const QString& message);
    // A value that does not read or fit: refused by the control's name, showing the value.
    bool Unreadable(QWidget* control, const QString& text, long long lowest, long long highest);
    void FinishLayout();
    // The controls now show the stored fields: each control left as it is keeps its field.
    void ShowedStored(const QStringList& fields);
    // Field `field` of the new text: the stored one, exactly, while its control shows it as it
    // was filled; else what the control composes.
    QString Kept(const QWidget* control, int field, const QString& composed) const;
    // The stored field as a number within [lowest, highest], when its control was left as shown;
    // else `chosen`. A stored field that does not read or fit is refused by the control's name.
    bool KeptNumber(QWidget* control, int field, int chosen, long long lowest, long long highest, int& value);
    // A number for the scale from a control's text, typed or stored and left as shown: empty is 0;
    // one that does not read or fit is refused by the control's name, never sent as a guess.
    bool SentNumber(QWidget* control, const QString& text, long long lowest, long long highest);

    QGridLayout* m_grid = nullptr;

private:
    QStringList m_shownFields;
    bool SaveInfo(const QString& info);

    CTableEquipment& m_rowset;
    int m_nRow;
    CButtonCtrl* m_get = nullptr;
    CButtonCtrl* m_set = nullptr;
};

class CDlgServiceAclas : public CDlgServiceParams {
    Q_OBJECT
public:
    CDlgServiceAclas(CTableEquipment& rowset, int row, QWidget* parent = nullptr);
    void OnGet() override;

    QLineEdit* WeighedEdit() const { return m_weighed; }
    QLineEdit* PieceEdit() const { return m_piece; }
    QComboBox* FormatList() const { return m_format; }
    QLineEdit* LabelEdit() const { return m_label; }

protected:
    bool Compose(QString& info) override;
    bool Send(int) override { return true; }

private:
    QLineEdit *m_weighed = nullptr, *m_piece = nullptr, *m_label = nullptr;
    QComboBox* m_format = nullptr;
};

class CDlgServiceBizerba : public CDlgServiceParams {
    Q_OBJECT
public:
    CDlgServiceBizerba(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    BizerbaConfig m_config;
    QLineEdit* WeighedEdit() const { return m_weighed; }
    QComboBox* WeighedFormatList() const { return m_weighedFormat; }
    QLineEdit* PieceEdit() const { return m_piece; }
    QComboBox* PieceFormatList() const { return m_pieceFormat; }
    QCheckBox* PricePerPieceBox() const { return m_pricePerPiece; }
    QLineEdit* Line1Edit() const { return m_line1; }
    QLineEdit* Line2Edit() const { return m_line2; }

protected:
    bool Compose(QString& info) override;
    bool Send(int eqId) override;

private:
    QLineEdit *m_weighed = nullptr, *m_piece = nullptr, *m_line1 = nullptr, *m_line2 = nullptr;
    QComboBox *m_weighedFormat = nullptr, *m_pieceFormat = nullptr;
    QCheckBox* m_pricePerPiece = nullptr;
};

class CDlgServiceDigi : public CDlgServiceParams {
    Q_OBJECT
public:
    CDlgServiceDigi(CTableEquipment& rowset, int row, QWidget* parent = nullptr);
    void OnGet() override;

    DigiConfig m_config;
    QCheckBox* ExtraBox() const { return m_extra; }
    QLineEdit* PrefixEdit() const { return m_prefix; }
    QComboBox* FormatList() const { return m_format; }
    QLineEdit* Line1Edit() const { return m_line1; }
    QLineEdit* Line2Edit() const { return m_line2; }

protected:
    bool Compose(QString& info) override;
    bool Send(int eqId) override;

private:
    void ShowMembers();
    QCheckBox* m_extra = nullptr;
    QLineEdit *m_prefix = nullptr, *m_line1 = nullptr, *m_line2 = nullptr;
    QComboBox* m_format = nullptr;
};

class CDlgServiceMera : public CDlgServiceParams {
    Q_OBJECT
public:
    CDlgServiceMera(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    QLineEdit* PrefixEdit() const { return m_prefix; }
    QLineEdit* LineEdit() const { return m_line; }

protected:
    bool Compose(QString& info) override;
    bool Send(int eqId) override;

private:
    QLineEdit *m_prefix = nullptr, *m_line = nullptr;
};

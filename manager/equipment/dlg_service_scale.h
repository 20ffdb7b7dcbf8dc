#pragma once
// The settings service dialogs of label scales: "Получить" reads the device's settings into the
// controls, "Установить" writes the controls back, and the clearing buttons empty a table of the
// device after the operator confirmed it. Nothing is kept in the database.
#include <QComboBox>
#include <QString>

#include "link/ravl_service.h"
#include "manager/shell/dlg_edit.h"
#include "manager/shell/shown_value.h"

class CButtonCtrl;
class CTableEquipment;
class CRavlSocket;
class QButtonGroup;
class QCheckBox;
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

    // A button that asks `question` (No by default) and then sends `command` without payload;
    // `done` (with its caption) is shown after a success when given.
    CButtonCtrl* AddClearButton(const QString& text, const char* command, const QString& question,
                                const QString& done = {}, const QString& doneCaption = {}, bool icon = true);
    // Lays the buttons out below the controls of `grid`.
    void FinishLayout();
    // A refused value: the message after the control's name, and the focus on the control.
    bool Refuse(QWidget* control, const QString& message);
    // A whole number in [low, high] from an edit (no range when low > high, nor for the device's
    // own value left as Получить showed it); false, refused, when it is not one.
    bool ReadNumber(QLineEdit* edit, long long low, long long high, long long& out);
    // The choice of a list as the device takes it: the device's own value `kept` while the list
    // still shows what it was given (a code the list lacks shows no choice), else the index chosen.
    template <class T>
    static T Chosen(const QComboBox* list, T kept);

    // Makes an edit take what ReadNumber reads with that range: digits, and a leading minus only
    // where the range takes negatives; another key or paste is told at once with ReadNumber's
    // message.
    static void NumberField(QLineEdit* edit, long long low, long long high);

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

// Eight check boxes for the bits of one byte, the lowest first.
struct FlagBoxes {
    QCheckBox* box[8] = {};
    unsigned char Byte() const;
    void Show(unsigned char value);
};

class CDlgServiceCas : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceCas(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    CasConfig m_config;
    QLineEdit* DepartmentEdit() const { return m_department; }
    QLineEdit* LabelFormatEdit() const { return m_labelFormat; }
    QComboBox* FormatList() const { return m_format; }
    QLineEdit* OffsetEdit() const { return m_offset; }
    QCheckBox* Flag(int bit) const { return m_flags.box[bit]; }
    QLineEdit* AutoPrintEdit() const { return m_autoPrint; }
    QLineEdit* Line1Edit() const { return m_line1; }
    QLineEdit* Line2Edit() const { return m_line2; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;

private:
    void ShowMembers();
    QLineEdit *m_department = nullptr, *m_labelFormat = nullptr, *m_offset = nullptr, *m_autoPrint = nullptr;
    QLineEdit *m_line1 = nullptr, *m_line2 = nullptr;
    QComboBox* m_format = nullptr;
    FlagBoxes m_flags;
};

class CDlgServiceMassaK : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceMassaK(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    MassaKConfig m_config;
    QComboBox* LabelFormatList() const { return m_labelFormat; }
    QComboBox* LabelLengthList() const { return m_labelLength; }
    QLineEdit* WeighedEdit() const { return m_weighed; }
    QLineEdit* PieceEdit() const { return m_piece; }
    QComboBox* FormatList() const { return m_format; }
    QCheckBox* PrintDateBox() const { return m_printDate; }
    QLineEdit* TextEdit(int i) const { return m_texts[i]; }  // mark code, adverts 1 and 2, headers 1 and 2

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;

private:
    void ShowMembers();
    QComboBox *m_labelFormat = nullptr, *m_labelLength = nullptr, *m_format = nullptr;
    QLineEdit *m_weighed = nullptr, *m_piece = nullptr;
    QCheckBox *m_printDate = nullptr, *m_printPrice = nullptr, *m_printMark = nullptr;
    QLineEdit* m_texts[5] = {};
};

class CDlgServiceMassaVPM : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceMassaVPM(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    MassaVpmConfig m_config;
    QComboBox* LabelList() const { return m_label; }
    QLineEdit* WeighedPrefixEdit() const { return m_weighedPrefix; }
    QComboBox* WeighedFormatList() const { return m_weighedFormat; }
    QLineEdit* PiecePrefixEdit() const { return m_piecePrefix; }
    QComboBox* PieceFormatList() const { return m_pieceFormat; }
    QLineEdit* ShopEdit() const { return m_shop; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;
    bool ClosesAfterWrite() const override { return false; }

private:
    void ShowMembers();
    QComboBox *m_label = nullptr, *m_weighedFormat = nullptr, *m_pieceFormat = nullptr;
    QLineEdit *m_weighedPrefix = nullptr, *m_piecePrefix = nullptr, *m_shop = nullptr;
};

class CDlgServiceMettler : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceMettler(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    MettlerConfig m_config;
    QLineEdit* PrefixEdit() const { return m_prefix; }
    QComboBox* FormatList() const { return m_format; }
    QLineEdit* ShopEdit() const { return m_shop; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;
    bool ClosesAfterWrite() const override { return false; }

private:
    void ShowMembers();
    QComboBox *m_label = nullptr, *m_format = nullptr;
    QLineEdit *m_prefix = nullptr, *m_shop = nullptr;
};

class CDlgServiceShtrihPrint : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceShtrihPrint(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    ShtrihPrintConfig m_config;
    // The six lists: print mode, print type, label format, prefix type, goods access, barcode format.
    QComboBox* ListAt(int i) const { return m_lists[i]; }
    // The byte edits: weighed, piece and total prefix, print offset, contrast.
    QLineEdit* ByteEdit(int i) const { return m_bytes[i]; }
    QLineEdit* AutoPrintEdit() const { return m_autoPrint; }
    QCheckBox* Flag(int bit) const { return m_flags.box[bit]; }
    // Packing, accounting by goods, price recording, price change, free price.
    QCheckBox* Check(int i) const { return m_checks[i]; }
    QLineEdit* Line1Edit() const { return m_line1; }
    QLineEdit* Line2Edit() const { return m_line2; }
    CButtonCtrl* ClearGoodsButton() const { return m_clearGoods; }
    CButtonCtrl* ClearTotalsButton() const { return m_clearTotals; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;

private:
    void ShowMembers();
    QComboBox* m_lists[6] = {};
    QLineEdit* m_bytes[5] = {};
    QLineEdit *m_autoPrint = nullptr, *m_line1 = nullptr, *m_line2 = nullptr;
    QCheckBox* m_checks[5] = {};
    FlagBoxes m_flags;
    CButtonCtrl *m_clearGoods = nullptr, *m_clearTotals = nullptr;
};

class CDlgServiceLotaON : public CDlgServiceScale {
    Q_OBJECT
public:
    CDlgServiceLotaON(CTableEquipment& rowset, int row, QWidget* parent = nullptr);

    LotaOnConfig m_config;
    QLineEdit* DateEdit() const { return m_date; }
    QLineEdit* TimeEdit() const { return m_time; }
    QLineEdit* FactoryEdit() const { return m_factory; }
    QCheckBox* PriceSalesBox() const { return m_priceSales; }
    QButtonGroup* SizeGroup() const { return m_sizes; }
    CButtonCtrl* ClearGoodsButton() const { return m_clearGoods; }
    CButtonCtrl* ClearHistoryButton() const { return m_clearHistory; }

protected:
    bool Read(CRavlSocket& link, int eqId) override;
    bool Validate() override;
    bool Write(CRavlSocket& link, int eqId) override;

private:
    void ShowMembers();
    QLineEdit *m_date = nullptr, *m_time = nullptr, *m_factory = nullptr;
    QCheckBox* m_priceSales = nullptr;
    QButtonGroup* m_sizes = nullptr;
    CButtonCtrl *m_clearGoods = nullptr, *m_clearHistory = nullptr;
};

template <class T>
T CDlgServiceScale::Chosen(const QComboBox* list, T kept) {
    return LeftAsShown(list) || list->currentIndex() < 0 ? kept : static_cast<T>(list->currentIndex());
}

#pragma once
// The parameter dialogs of the equipment page: each edits the parameter text (eqInfo, TAB-separated
// fields that the server's device class reads when it builds the device) of one row of the page's
// equipment recordset, in the row's buffer; the page writes the row on Apply. A dialog is made for
// one row and lives until the page builds its property list again.
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "manager/shell/prop_list_item.h"

class CButtonCtrl;
class CTableEquipment;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

// The part every parameter dialog shares: the row it edits and its OK button.
class CEqRowDialog : public IPropListItemDlg {
    Q_OBJECT
public:
    CEqRowDialog(CTableEquipment& rowset, int row, const QString& caption);
    // The dialogs are bound to their row when made.
    void SetValue(void*) override {}
    CButtonCtrl* OkButton() const { return m_ok; }
    // The dialog's working values into its controls (done each time it opens).
    virtual void OnInitDialog() = 0;
    // Takes the controls, writes the row and ends with OK; stays open when a value is refused.
    virtual void OnSave() = 0;

    // The row's parameter text as UTF-16 (its window fetched first).
    QString InfoText();
    // Writes the parameter text into the row's buffer. A text longer than the column's 250
    // characters is refused with a message, as cutting it would lose part of a field. A dialog
    // whose controls the user left as it opened writes nothing: the stored text stays as it is,
    // fields this dialog does not know or cannot show (a printer no longer listed) included.
    bool WriteInfo(const QString& text);
    // The row's interface column.
    int RowInterface();

    // The folder chooser of the "..." buttons: (parent, file name, filter caption) -> the chosen
    // file's path or empty. Replaceable for tests (empty restores the file dialog).
    using FileChooser = std::function<QString(QWidget*, const QString&, const QString&)>;
    static void SetFileChooser(FileChooser chooser);
    static QString ChooseFile(QWidget* parent, const QString& fileName, const QString& caption);

protected:
    void showEvent(QShowEvent* event) override;
    // Adds the OK button (its caption) below the controls laid out so far.
    void FinishLayout(QLayout* controls, const QString& okText);
    // What the controls show: texts, choices and checks.
    QStringList ControlState() const;

    CTableEquipment& m_rowset;
    int m_nRow;
    CButtonCtrl* m_ok = nullptr;
    QString m_strOwnCaption;
    QStringList m_shownState;   // the controls as the dialog opened
};

// A row's parameter text as UTF-16 (its window fetched first); empty when the row is gone.
QString RowInfoText(CTableEquipment& rowset, int row);
// The fields of a parameter text by position, an empty one included; at least `count` of them,
// those the text does not reach given as `absent`.
QStringList PositionalFields(const QString& text, int count, const QString& absent);
// A stored number field as the server reads it (the strict reader) within [lowest, highest];
// `fallback` when it does not read or fit.
long long StrictField(const QString& field, long long lowest, long long highest, long long fallback);
// The rounding flag of a parameter text as the server reads it: 0 for blanks or 0, 1 for another
// number, -1 for a text that is no number (the server makes no device of it).
int RoundingFlag(const QString& text);

class CDlgEqInfoPos6200 : public CEqRowDialog {
    Q_OBJECT
public:
    CDlgEqInfoPos6200(CTableEquipment& rowset, int row);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;

    int m_nPrinter[3] = {};       // as the server reads them; -1 for a field that is no number
    long m_nDepartment[3] = {};   // as stored: a department past 255 is kept until it is changed
    QComboBox* PrinterList(int i) const { return m_printers[i]; }
    QLineEdit* DepartmentEdit(int i) const { return m_departments[i]; }

private:
    QComboBox* m_printers[3] = {};
    QLineEdit* m_departments[3] = {};
    bool m_bListed = false;  // the printer query worked
    QStringList m_stored;    // the stored fields by position, at least six
};

class CDlgEqInfoEkr3110 : public CEqRowDialog {
    Q_OBJECT
public:
    // rounding: the flag the dialog starts with (RoundingFlag: -1 shows neither choice).
    CDlgEqInfoEkr3110(CTableEquipment& rowset, int row, int rounding);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;

    int m_nRounding = 0;
    QRadioButton* OffButton() const { return m_off; }
    QRadioButton* OnButton() const { return m_on; }

private:
    QRadioButton* m_off = nullptr;
    QRadioButton* m_on = nullptr;
};

class CDlgEqInfoOrion : public CEqRowDialog {
    Q_OBJECT
public:
    CDlgEqInfoOrion(CTableEquipment& rowset, int row);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;

    long m_nDigits = 0;   // as stored: digits past 99 are kept until they are changed
    int m_nRule = 1;
    QLineEdit* DigitsEdit() const { return m_digits; }
    QComboBox* RuleList() const { return m_rule; }

private:
    QLineEdit* m_digits = nullptr;
    QComboBox* m_rule = nullptr;
    QStringList m_stored;   // the stored digits and rule by position
};

class CDlgEqInfoVM8117 : public CEqRowDialog {
    Q_OBJECT
public:
    CDlgEqInfoVM8117(CTableEquipment& rowset, int row);
    QString GetValueText(void*) override;
    void OnInitDialog() override;
    void OnSave() override;

    bool m_bGoods = false, m_bClients = false, m_bStream = false;
    QCheckBox* Box(int i) const { return m_boxes[i]; }

private:
    void Read(const QString& text);
    QCheckBox* m_boxes[3] = {};
    QStringList m_stored;   // the stored flags by position, at least three
};

// The exchange folders of the POS exchanges (Anker: export and import; Sarment: data load, shift
// report and change flags).
class CDlgEqInfoFolders : public CEqRowDialog {
    Q_OBJECT
public:
    struct Folder {
        const char* label;     // the edit's label
        const char* fileName;  // what the "..." dialog proposes
        const char* caption;   // its filter entry
    };
    CDlgEqInfoFolders(CTableEquipment& rowset, int row, const QString& caption, const QString& valueText,
                      std::vector<Folder> folders);
    QString GetValueText(void*) override { return m_strValueText; }
    void OnInitDialog() override;
    void OnSave() override;
    void OnBrowse(int folder);

    std::vector<QString> m_folders;
    QLineEdit* FolderEdit(int i) const { return m_edits[i]; }

private:
    QString m_strValueText;
    std::vector<Folder> m_rows;
    std::vector<QLineEdit*> m_edits;
};

class CDlgEqInfoAnker : public CDlgEqInfoFolders {
    Q_OBJECT
public:
    CDlgEqInfoAnker(CTableEquipment& rowset, int row);
};

class CDlgEqInfoSarment : public CDlgEqInfoFolders {
    Q_OBJECT
public:
    CDlgEqInfoSarment(CTableEquipment& rowset, int row);
};

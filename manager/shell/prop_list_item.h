#pragma once
// One row of the property list: a name and a value bound to a variable of the owner. The editor
// kind says how the value is shown and edited, the value type what the bound variable is.
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <ctime>
#include <vector>

#include "manager/shell/dlg_edit.h"

class CPropListBox;

// Editor kinds.
enum PropListKind {
    PLK_GROUP = 1,       // header: name only, shaded; the selection skips it
    PLK_CHECKGROUP = 2,  // header with a check box; its children show only while checked
    PLK_STATIC = 3,      // name and value, not editable
    PLK_EDIT = 4,        // in-place edit box with a character filter
    PLK_FOLDER = 5,      // open-file dialog for a fixed file name; the folder is stored
    PLK_FILE = 6,        // open-file dialog; the whole path is stored
    PLK_CHECK = 7,       // check box with "Да" or "Нет"
    PLK_PASSWORD = 8,    // edit box showing '*'
    PLK_CHOICE = 9,      // drop-down list of choices
    PLK_DIALOG = 10,     // modal IPropListItemDlg
    PLK_IPADDRESS = 11,  // in-place IP address control
    PLK_DATETIME = 12,   // in-place date and time picker
};

// Value types (what the bound variable is).
enum PropListValueType {
    PLV_STRING = 100,       // QString
    PLV_FLAG = 101,         // int, 0 or 1
    PLV_INT = 102,          // int
    PLV_UINT = 103,         // unsigned int
    PLV_DOUBLE = 104,       // double
    PLV_UDOUBLE = 105,      // double, not negative
    PLV_BYTE = 106,         // unsigned char
    PLV_CHARS = 107,        // char buffer of maximum length + 1 bytes, code page 1251
    PLV_IPADDRESS = 108,    // four separate unsigned chars
    PLV_INT64 = 109,        // qint64
    PLV_UINT64 = 110,       // quint64
    PLV_DIALOG = 111,       // whatever the item's dialog understands
    PLV_TIME = 112,         // std::time_t, seconds
    PLV_OLEDATETIME = 113,  // QDateTime; an invalid one is the invalid date
};

// Date modes of types 112 and 113 (held in the maximum length).
enum PropListDateMode { PLD_DATETIME = 0, PLD_DATE = 1, PLD_TIME = 2 };

// Base of the dialogs that edit kind 10 items.
class IPropListItemDlg : public CDlgEdit {
    Q_OBJECT
public:
    explicit IPropListItemDlg(QWidget* parent = nullptr) : CDlgEdit(parent) {}

    QString m_strCaption;

    virtual void SetValue(void* value) = 0;
    // The text the list shows for the value.
    virtual QString GetValueText(void* value) = 0;

protected:
    // The list puts the item's name into the caption text before it runs the dialog.
    void showEvent(QShowEvent* event) override;
};

// Follows a choice item's stored value that is none of its choices.
inline const QString kNotInChoices = QStringLiteral(" (нет в списке)");

class CPropListItem {
public:
    CPropListItem(CPropListBox* list, int position, const QString& name, int kind, int type);
    virtual ~CPropListItem() = default;
    CPropListItem(const CPropListItem&) = delete;
    CPropListItem& operator=(const CPropListItem&) = delete;

    void AddChoice(const QString& display, const QString& stored);
    void BindString(QString* value);
    // The binding of the item's own value type (none for 108).
    void* GetValuePtr() const;
    // The value's text as the list shows it (the display text for a choice item; a stored value
    // that is none of the choices, followed by kNotInChoices; m_strUnread while it is set).
    QString FormatValue();
    void ParseValue(const QString& text);
    bool IsChecked();
    void SetCheck(int flag);

    int m_nKind;
    int m_nType;
    int m_nMaxLength = 10; // date mode for types 112 and 113
    int m_nDecimals = 0;
    int m_bSelected = 0;
    int m_bFocused = 0;
    int m_bReadOnly = 0;
    int m_nPosition;       // row index, -1 while the item has no row
    QString m_strName;
    QString m_strFilter;   // '|'-separated pairs: "Лог файлы (*.log)|*.log|"
    QString m_strDefExt;
    QString m_strFileName;
    QStringList m_arrChoices;
    IPropListItemDlg* m_pDialog = nullptr;
    QHash<QString, QString> m_mapDisplayToValue;
    QHash<QString, QString> m_mapValueToDisplay;
    QString m_strText;
    // A stored value the bound number cannot hold (a text that is no number): an edit item shows
    // it as it is, and leaves it alone, until a value is typed over it (ParseValue). Empty when
    // the bound value is what is shown.
    QString m_strUnread;
    int m_nCheck = 0;
    // Bounds of a whole number typed in an edit box (what the bound column holds); none while
    // the lowest lies above the highest.
    double m_dLowest = 1, m_dHighest = 0;
    // A text item whose text is read as a number where it is used (a device's password or
    // time-out): 1, a whole number within the bounds above; 2, a number not below m_dLowest. An
    // empty text is taken (it stands for the default). 0: any text.
    int m_nTextNumber = 0;
    // The bounds a typed number is held to: the item's own, else, for a whole number, what its
    // box lets in (its length in digits, within its type); false when there are none.
    bool Bounds(double& lowest, double& highest) const;
    bool IsWholeNumber() const;
    // Whether a typed text lies within the bounds; an empty text does not, as in the dialogs.
    bool WithinBounds(const QString& text) const;
    // Whether the item's edit box holds text (a number item holds digits).
    bool HoldsText() const { return m_nType == PLV_STRING || m_nType == PLV_CHARS; }
    // Whether a number item takes the typed text: decimal notation only (a sign where the type
    // has one, a point where it has decimals) within the bounds; a text item takes any.
    bool TakesNumber(const QString& text) const;
    // What the edit box of a number item takes, in the words of the field's message; empty for
    // a text item.
    QString TakesText() const;

    int* m_pFlag = nullptr;
    QString* m_pString = nullptr;
    char* m_pChars = nullptr;
    int* m_pInt = nullptr;
    unsigned* m_pUInt = nullptr;
    qint64* m_pInt64 = nullptr;
    quint64* m_pUInt64 = nullptr;
    double* m_pDouble = nullptr;
    unsigned char* m_pByte = nullptr;

    int m_nNameWidth = 100;
    CPropListBox* m_pList;
    std::vector<CPropListItem*> m_children;

    unsigned char* m_pIp[4] = {nullptr, nullptr, nullptr, nullptr};
    void* m_pDialogValue = nullptr;
    std::time_t* m_pTime = nullptr;
    QDateTime* m_pOleDate = nullptr;

    bool HasAllIpBytes() const;
    // The date value of types 112 and 113 (the current time for other types).
    QDateTime DateValue() const;
    void SetDateValue(const QDateTime& value);

private:
    void RebuildText();
    void ShowChildren(bool show);
};

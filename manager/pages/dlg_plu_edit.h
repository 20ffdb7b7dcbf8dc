#pragma once
// The goods edit dialog: one goods row entered or changed, with the checks the page relies on
// (required fields, marking type with its flag, a code no other row uses), and the label
// dialog that edits the row's label text as fourteen lines.
#include <QDateTime>
#include <QStringList>

#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class ISqlDbLib;
class QCheckBox;
class QDateEdit;
class QLineEdit;

// The label text is up to fourteen lines separated by a single "\r".
constexpr int kLabelLines = 14;
constexpr int kLabelLineLength = 60;
// The highest goods group a goods item or a discount rule takes (one range for the one column).
constexpr double kHighestGoodsGroup = 1000000000;
// The lines the label dialog shows for a text: an empty line inside it becomes " ", leading
// breaks are skipped, lines after the fourteenth are dropped. Always fourteen entries.
QStringList SplitLabelText(const QString& text);
// How many lines of a text SplitLabelText drops: those after the fourteenth.
int HiddenLabelLines(const QString& text);
// The text stored for the lines: joined by "\r" and trimmed at both ends (breaks included).
QString JoinLabelLines(const QStringList& lines);

// The fourteen lines of a label. A stored line longer than a line the user may type is shown
// whole and kept; OK after edits to a text with lines past the fourteenth asks first, as those
// lines go.
class CDlgPluLabelEdit : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgPluLabelEdit(QWidget* parent = nullptr);
    // hidden: lines of the stored text after the fourteenth, which the dialog cannot show.
    void SetLines(const QStringList& lines, int hidden = 0);
    QStringList Lines() const;
    // Whether the lines differ from those set: an unchanged text is left as it is stored.
    bool Edited() const { return Lines() != m_shown; }
    QLineEdit* Line(int index) const { return m_lines.at(index); }

    void accept() override;

private:
    QList<QLineEdit*> m_lines;
    QStringList m_shown;
    int m_hidden = 0;
};

class CDlgPluEdit : public CDlgEdit {
    Q_OBJECT
public:
    // The values, filled by the caller before exec() in edit mode and read after OK.
    struct Values {
        QString code, section, name, barCode;
        int department = 1;
        double price = 0, quantityStep = 0, quantity = 0, tolerance = 0;
        bool discountOn = false;
        double discount = 0;
        bool expiryOn = false;
        QDateTime expiry = QDateTime::currentDateTime();
        int hours = 0;   // the column's own type: a stored -5 shows as -5
        // The shelf life is a date or a number of hours, never both: a row that has both opens
        // with the hours (the page asks before the dialog runs, so the date stays if left alone).
        void OneShelfLife();
        int taxGroup = 0;
        int goodsGroup = 0;
        bool blocked = false;
        int markingType = 0;   // "Тип маркировки", column isMarkers
        int markingFlag = 0;   // "Признак маркировки", column typeMarker
        QString label;
        bool labelEdited = false;   // the label dialog changed the text: the page stores it
        long long key = 0;     // pluId of the row being changed
    };

    CDlgPluEdit(ISqlDbLib& db, bool addMode, QWidget* parent = nullptr);
    ~CDlgPluEdit() override;

    Values m_values;
    // sections on: a section is required and the code is unique within its section.
    bool m_bSections = false;

    int exec() override;
    // "Сохранить": reads and checks the fields; closes with OK when they pass.
    void OnSave();
    void OnLabel();

    QLineEdit* Field(const char* name) const;
    QCheckBox* DiscountBox() const { return m_discountOn; }
    QCheckBox* ExpiryBox() const { return m_expiryOn; }
    QDateEdit* ExpiryDate() const { return m_expiry; }
    CButtonCtrl* SaveButton() const { return m_save; }
    CButtonCtrl* LabelButton() const { return m_labelButton; }

private:
    void ShowValues();
    // Reads every field; false (with the message and the focus on the field) on a refused one.
    bool ReadValues();
    void UpdateEnabled();
    bool Refuse(const char* text, QWidget* focus, const char* caption = "Ошибка");
    bool CodeInUse();

    ISqlDbLib& m_db;
    bool m_bAddMode;
    QLineEdit *m_code, *m_section, *m_department, *m_name, *m_price, *m_step, *m_quantity, *m_tolerance,
        *m_discount, *m_barCode, *m_hours, *m_taxGroup, *m_goodsGroup, *m_markingType, *m_markingFlag;
    QCheckBox *m_discountOn, *m_expiryOn, *m_blocked;
    QDateEdit* m_expiry;
    CButtonCtrl *m_save, *m_labelButton;
};

// "Загрузка товаров": overwrite (0) or add (1) the file's quantities. Enter presses Продолжить
// (Отмена when that has the focus); Отмена and Escape load nothing.
class CDlgPluLoad : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgPluLoad(QWidget* parent = nullptr);
    int m_nMode = 0;
    QWidget* Choice(int mode) const;

protected:
    bool PreTranslateMessage(QWidget* focus, QKeyEvent* key) override;

private:
    void OnContinue();

    QList<QWidget*> m_choices;
    CButtonCtrl* m_continue = nullptr;
    CButtonCtrl* m_cancel = nullptr;
};

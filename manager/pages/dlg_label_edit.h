#pragma once
// One row of a label printer's queue changed: its place in the queue, its number of labels,
// its best-before date and its fourteen text lines (edited in the goods label editor). The
// code and the price are shown, never changed.
#include <QDate>
#include <QStringList>

#include "manager/shell/dlg_edit.h"

class CButtonCtrl;
class QCheckBox;
class QDateEdit;
class QLineEdit;

// The queue's stored text for fourteen lines: always thirteen "\r", empty lines kept.
QString JoinQueueLabelLines(const QStringList& lines);

class CDlgLabelEdit : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgLabelEdit(QWidget* parent = nullptr);

    // Set before exec(), read after OK.
    int m_nNpp = 0;
    QString m_strCode;
    int m_nCount = 0;
    double m_dPrice = 0;
    bool m_bDateOn = false;
    QDate m_date = QDate::currentDate();
    QStringList m_lines;   // fourteen
    int m_nHiddenLines = 0;       // lines of the stored text after the fourteenth
    bool m_bLinesEdited = false;  // after OK: the lines were changed (the page stores them only then)

    int exec() override;
    // "Сохранить": the position (1 to 999999999) and the count read; OK when they pass.
    void OnSave();
    // "...": the fourteen lines in the goods label editor; OK takes them back.
    void OnEditLines();

    QLineEdit* Field(const char* name) const;
    QCheckBox* DateBox() const { return m_dateOn; }
    QDateEdit* DateEdit() const { return m_dateEdit; }
    CButtonCtrl* SaveButton() const { return m_save; }
    CButtonCtrl* LinesButton() const { return m_linesButton; }

private:
    void ShowValues();

    QLineEdit *m_npp, *m_code, *m_line1, *m_price, *m_count;
    QCheckBox* m_dateOn;
    QDateEdit* m_dateEdit;
    CButtonCtrl *m_linesButton, *m_save;
};

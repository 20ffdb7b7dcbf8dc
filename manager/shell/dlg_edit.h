#pragma once
// Base of every modal dialog of the manager in which the user types values: one keyboard
// behaviour (Enter and the arrows move between fields, Space opens a combo box, Esc cancels) and
// the filter language of the filter dialogs.
#include <QDialog>

#include "manager/data/sql_condition.h"

class ISqlDialect;

class CDlgEdit : public QDialog {
    Q_OBJECT
public:
    explicit CDlgEdit(QWidget* parent = nullptr);
    ~CDlgEdit() override;

    // Turns what the user typed into one field of a filter dialog into a condition on `column`
    // (an SQL expression of the program, never user text) and joins it to `where` with " AND ".
    // True when the text was empty (nothing appended) or a condition was appended; false when the
    // text does not follow the filter language (`where` unchanged). Text values are bound as
    // parameters; numbers pass the number check and are written as typed. A pattern matches
    // without regard to case, Cyrillic included, in the dialect's way.
    static bool AppendFilterCondition(CSqlCondition& where, const ISqlDialect& dialect, const QString& column,
                                      const QString& text, bool numeric);

    // The number check of the numeric forms: the value's "%.3f" form contains the value as typed.
    static bool IsFilterNumber(const QString& value);

    // What a number field says when it refuses a value: "Введите число от <lowest> до <highest>."
    // ("целое число" for whole numbers), the bounds with as few decimals as they need.
    static QString NumberRangeMessage(bool integer, double lowest, double highest);

    // OK is refused while a text field holds a character the code page lacks (TextsFitCodePage):
    // whatever the dialog does with its texts, none is stored or sent with a character changed.
    void done(int result) override;

protected:
    // Every one-line field of the dialog takes no control character (OneLineOnly), those made
    // since it was last shown included.
    void showEvent(QShowEvent* event) override;
    // The keyboard rules; true when the key was consumed.
    virtual bool PreTranslateMessage(QWidget* focus, QKeyEvent* key);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

#pragma once
// A filter dialog of plain fields, one per column, each a text or a numeric condition of the
// manager's filter language: the conditions become one bound WHERE condition for the page and
// the words printed over its report. The clients and discounts pages use it with their fields.
#include <QList>

#include <span>

#include "manager/data/sql_condition.h"
#include "manager/shell/dlg_edit.h"

class ISqlDialect;
class QLineEdit;

class CDlgColumnFilter : public CDlgEdit {
    Q_OBJECT
public:
    struct Field {
        const char* id;       // object name of the edit
        const char* label;    // beside the edit
        const char* column;
        const char* words;    // the part's label in the description
        bool numeric;
        bool afterButtons = false;   // reached after "Установить" and "Отменить" with Enter and Tab
    };
    // table: the one the columns belong to.
    CDlgColumnFilter(const ISqlDialect& dialect, const char* table, std::span<const Field> fields,
                     QWidget* parent = nullptr);

    // The condition of the last "Установить" (empty after "Отменить").
    const CSqlCondition& Condition() const { return m_where; }
    // The non-empty fields as typed, in the dialog's order: "<words><text>" joined by "; ".
    QString GetDescription() const;

    // "Установить": the conditions in the fields' order; a field the language cannot read is
    // refused and the dialog stays open with no condition.
    void OnSet();
    // "Отменить": every field emptied, no condition, the dialog ends with OK.
    void OnReset();

    QLineEdit* Edit(const char* column) const;

private:
    struct Entry {
        Field field;
        QLineEdit* edit;
    };
    const ISqlDialect& m_dialect;
    const char* m_table;
    QList<Entry> m_fields;
    CSqlCondition m_where;
};

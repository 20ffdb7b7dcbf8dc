#pragma once
// "Очистка данных": the user picks tables, confirms, and the chosen tables are emptied together.
#include <QCheckBox>
#include <vector>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_edit.h"

class CDlgClearData : public CDlgEdit {
    Q_OBJECT
public:
    explicit CDlgClearData(QWidget* parent = nullptr);

    void OnClear();
    // The box of a table name ("plu", "history" ...); null for an unknown one.
    QCheckBox* Box(const char* table) const;
    CButtonCtrl* ClearButton() const { return m_clear; }

private:
    struct Entry {
        const char* table;
        QCheckBox* box;
    };
    std::vector<Entry> m_entries;
    CButtonCtrl* m_clear = nullptr;
};

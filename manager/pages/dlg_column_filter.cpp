/*
 * Builds a form from a table of fields and turns what is typed into one SQL condition and one line
 * of description. The constructor leaves m_fields in the order of that table, and OnSet, OnReset
 * and GetDescription all walk it. The owner runs the dialog and, after OK, reads Condition(),
 * which changes only in OnSet and OnReset.
 */
#include "manager/pages/dlg_column_filter.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "manager/data/sql_fragment.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

CDlgColumnFilter::CDlgColumnFilter(const ISqlDialect& dialect, const char* table, std::span<const Field> fields,
                                   QWidget* parent)
    : CDlgEdit(parent), m_dialect(dialect), m_table(table) {
    setWindowTitle(QStringLiteral("Параметры фильтра"));
    setWindowIcon(ShellIcon(208));
    auto* grid = new QGridLayout;
    auto add = [&](const Field& f, int row) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(f.id));
        edit->setMinimumWidth(220);
        if (f.numeric) MarkNumberField(edit);   // the filter's own check names what it takes
        auto* label = new QLabel(QString::fromUtf8(f.label), this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        m_fields.push_back({f, edit});
    };
    // Widgets are made in tab order: the fields before the buttons, then the buttons, then the
    // fields that come after them; the rows keep the dialog's order on screen.
    int row = 0;
    for (const Field& f : fields) {
        if (!f.afterButtons) add(f, row);
        // Counts the postponed fields too, which leaves their grid row free. The clients' note,
        // the sixth field, is skipped in this pass and put in row 5 by the next one.
        ++row;
    }
    auto [set, reset] = MakeFilterButtons(this);
    row = 0;
    for (const Field& f : fields) {
        if (f.afterButtons) add(f, row);
        ++row;
    }
    // The description and the condition follow the dialog's order, not the tab order.
    QList<Entry> ordered;
    // Entries are matched by id, so ids must be unique within a table: two fields sharing one
    // would each collect both entries.
    for (const Field& f : fields)
        for (const Entry& e : m_fields)
            if (qstrcmp(e.field.id, f.id) == 0) ordered.push_back(e);
    m_fields = ordered;

    connect(set, &QPushButton::clicked, this, &CDlgColumnFilter::OnSet);
    connect(reset, &QPushButton::clicked, this, &CDlgColumnFilter::OnReset);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(FilterButtonRow(set, reset, true));
}

// Compares the column name exactly, letter case included; null when no field has that column.
QLineEdit* CDlgColumnFilter::Edit(const char* column) const {
    for (const Entry& e : m_fields)
        if (qstrcmp(e.field.column, column) == 0) return e.edit;
    return nullptr;
}

void CDlgColumnFilter::OnSet() {
    // A character the code page lacks would be searched as '?': told, nothing filtered.
    if (!TextsFitCodePage(this, CodePageSearchMessage)) return;
    // Built apart from m_where, which is replaced only after each field has been read.
    CSqlCondition where;
    for (const Entry& e : m_fields) {
        const QString column = QString::fromStdString(ColumnRef(m_dialect, e.field.column));
        if (!AppendFilterCondition(where, m_dialect, column, e.edit->text(), e.field.numeric)) {
            // Drops the condition of an earlier OnSet as well, so a refused entry does not leave
            // the old one behind.
            m_where.Clear();
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ошибка"),
                            FilterFieldMessage(e.field.label, e.field.numeric, m_table, e.field.column),
                            QMessageBox::Ok, this);
            box.exec();
            e.edit->setFocus();
            return;
        }
    }
    m_where = where;
    accept();
}

void CDlgColumnFilter::OnReset() {
    for (const Entry& e : m_fields) e.edit->clear();
    m_where.Clear();
    accept();
}

// Takes the texts from the edits, not from m_where. With 5 as the discount and 100 as the credit
// it gives "Скидка: 5; Кредит: 100".
QString CDlgColumnFilter::GetDescription() const {
    QString out;
    for (const Entry& e : m_fields) {
        if (e.edit->text().isEmpty()) continue;
        if (!out.isEmpty()) out += QStringLiteral("; ");
        out += QString::fromUtf8(e.field.words) + e.edit->text();
    }
    return out;
}

/*
 * Builds a dialog of check boxes, one per clearable database table, and on confirmation hands the
 * ticked table names to the application's configuration object for emptying. The constructor makes
 * the boxes from one table of captions and names, and the click handler looks them up again by
 * name while walking a second list, which fixes the order of deletion. The two lists must
 * therefore hold the same names.
 */
#include "manager/admin/dlg_clear_data.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstring>

#include "manager/app/ravl_manager_app.h"
#include "manager/shell/shell_icons.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

struct Choice {
    const char* caption;
    const char* table;
};
// The boxes in the dialog's order.
const Choice kChoices[] = {
    {"Коды товаров", "plu"},
    {"Клиенты", "client"},
    {"События", "events"},
    {"Скидки (надбавки) по товарам", "discounts"},
    {"Скидки (надбавки) по клиентам", "clientDiscount"},
    {"Локальные клиенты", "offlineClient"},
    {"История продаж", "history"},
    {"Оборудование", "equipment"},
    {"Локальные товары", "offlineplu"},
    {"Этикетки", "label"},
};
// The order of deletion: the sales history before the goods and devices it refers to.
const char* const kOrder[] = {"history", "plu", "client", "equipment", "offlineplu",
                              "events", "label", "discounts", "clientDiscount", "offlineClient"};

}  // namespace

CDlgClearData::CDlgClearData(QWidget* parent) : CDlgEdit(parent) {
    setWindowTitle(U("Очистка данных"));
    setWindowIcon(ShellIcon(205));
    auto* group = new QGroupBox(U("Выберите таблицы"), this);
    auto* grid = new QGridLayout(group);
    int i = 0;
    for (const Choice& c : kChoices) {
        auto* box = new QCheckBox(U(c.caption), group);
        // Fills columns of five from top to bottom: box 7 goes to row 2, column 1.
        grid->addWidget(box, i % 5, i / 5);
        m_entries.push_back({c.table, box});
        ++i;
    }
    m_clear = new CButtonCtrl(U("Очистить"), this);
    m_clear->SetIcon(152, 152, 16, CButtonCtrl::IconLeft);
    m_clear->setMinimumWidth(120);
    connect(m_clear, &QPushButton::clicked, this, &CDlgClearData::OnClear);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_clear);
    layout->addLayout(row);
}

// Compares the text, not the pointers, since the same name is a separate literal in each list.
QCheckBox* CDlgClearData::Box(const char* table) const {
    for (const Entry& e : m_entries)
        if (std::strcmp(e.table, table) == 0) return e.box;
    return nullptr;
}

void CDlgClearData::OnClear() {
    std::vector<std::string> chosen;
    // Walks the deletion order, not the screen order: with "plu" and "history" ticked, "history"
    // still goes first. A name here without a box would dereference null.
    for (const char* table : kOrder)
        if (Box(table)->isChecked()) chosen.emplace_back(table);
    if (chosen.empty()) {
        QMessageBox::warning(this, U("Ошибка"), U("Необходимо выбрать таблицу"));
        Box("plu")->setFocus();
        return;
    }
    QMessageBox ask(QMessageBox::Question, U("Внимание"), U("Вы действительно хотите удалить \nданные из выбранных таблиц?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Enter pressed by reflex answers No, so nothing is deleted.
    ask.setDefaultButton(QMessageBox::No);
    // Any answer but Yes keeps the dialog open with its ticks.
    if (ask.exec() != QMessageBox::Yes) {
        setFocus();
        return;
    }
    // Errors are shown by the configuration object; the dialog closes once the user confirmed.
    if (CRavlManagerApp* app = CRavlManagerApp::Instance()) app->Config().ClearTables(chosen);
    accept();
}

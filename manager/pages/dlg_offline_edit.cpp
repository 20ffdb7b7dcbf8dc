/*
 * Two dialogs that change one row of a device's list, one for goods and one for clients. The
 * caller fills the public members before exec(); showEvent copies them to the fields, and accept
 * reads the editable fields back, so the members are current only after OK. The "..." button is
 * the exception: it updates members and fields at once with the picked goods or client. Code, name
 * and the amounts that belong to the picked record are read-only.
 */
#include "manager/pages/dlg_offline_edit.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "manager/pages/dlg_offline_pick.h"
#include "manager/pages/dlg_plu_filter.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

namespace {
// The two flags are easy to swap in a call: readOnly comes first, then right, which is passed on
// as MakeEdit's number flag.
QLineEdit* MakeRowEdit(QWidget* parent, const char* id, bool readOnly, bool right) {
    QLineEdit* e = MakeEdit(parent, id, 0, right);
    e->setReadOnly(readOnly);
    return e;
}

CButtonCtrl* PickButton(QWidget* parent) {
    auto* b = new CButtonCtrl(QStringLiteral("..."), parent);
    b->setObjectName(QStringLiteral("button1140"));
    b->setFixedWidth(30);
    return b;
}

// The frame both row dialogs share: "№ п/п", the code with its "..." button, the name across,
// and "Сохранить" under the grid. The dialog adds its own rows to the grid from row 3.
QGridLayout* LayOutRow(CDlgEdit* dlg, const QString& codeLabel, QLineEdit* npp, QLineEdit* code, QLineEdit* name,
                       CButtonCtrl* pick, CButtonCtrl* save) {
    dlg->setWindowTitle(QStringLiteral("Изменение данных"));
    dlg->setWindowIcon(ShellIcon(185));
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("№ п/п"), dlg), 0, 0);
    grid->addWidget(npp, 0, 1);
    grid->addWidget(new QLabel(codeLabel, dlg), 1, 0);
    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(code);
    codeRow->addWidget(pick);
    grid->addLayout(codeRow, 1, 1);
    grid->addWidget(name, 2, 0, 1, 2);
    name->setMinimumWidth(300);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save);
    // Constructed with the dialog as parent, this becomes its layout and owns the two added to it,
    // so the returned grid needs no delete.
    auto* layout = new QVBoxLayout(dlg);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    return grid;
}
}  // namespace

// ---------------------------------------------------------------- goods row

CDlgOfflinePluEdit::CDlgOfflinePluEdit(int eqId, QString section, QWidget* parent)
    : CDlgEdit(parent), m_nEqId(eqId), m_strSection(std::move(section)) {
    m_npp = MakeRowEdit(this, "edit1141", false, true);
    NumberOnly(m_npp, "offlineplu", "npp", 1, 999999999);
    // Code, name and price are read-only and change only together through OnPickGoods, so they
    // always describe the same goods.
    m_code = MakeRowEdit(this, "edit1070", true, false);
    m_q = MakeRowEdit(this, "edit1083", false, true);
    NumberOnly(m_q, "offlineplu", "q");
    m_date = MakeDateEdit(this, "date1052");
    m_price = MakeRowEdit(this, "edit1076", true, true);
    m_name = MakeRowEdit(this, "edit1075", true, false);
    m_check = new QCheckBox(QStringLiteral("Годен до"), this);
    m_check->setObjectName(QStringLiteral("check1142"));
    m_days = MakeRowEdit(this, "edit1086", false, true);
    NumberOnly(m_days, "offlineplu", "bDays", 0, 999);
    auto* pick = PickButton(this);
    CButtonCtrl* save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    QGridLayout* grid = LayOutRow(this, QStringLiteral("Код товара"), m_npp, m_code, m_name, pick, save);
    grid->addWidget(new QLabel(QStringLiteral("Цена"), this), 3, 0);
    grid->addWidget(m_price, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Кол-во"), this), 4, 0);
    grid->addWidget(m_q, 4, 1);
    grid->addWidget(m_check, 5, 0);
    grid->addWidget(m_date, 5, 1);
    grid->addWidget(new QLabel(QStringLiteral("Срок годности (дней)"), this), 6, 0);
    grid->addWidget(m_days, 6, 1);
    connect(save, &QPushButton::clicked, this, &CDlgOfflinePluEdit::accept);
    connect(pick, &QPushButton::clicked, this, &CDlgOfflinePluEdit::OnPickGoods);
    // clicked, not toggled: setChecked() in ShowMembers must not run OnExpiryCheck, which writes 0
    // into the days.
    connect(m_check, &QCheckBox::clicked, this, &CDlgOfflinePluEdit::OnExpiryCheck);
}

// With 5 days and a date both set, the date is switched off and reset to now, and the 5 stays.
// With 0 days nothing changes, so a date alone survives.
void CDlgOfflinePluEdit::OneShelfLife() {
    if (m_nDays == 0) return;
    m_bExpiry = false;
    m_expiry = QDateTime::currentDateTime();
}

// The conflict between days and date is settled before the fields are filled; the other way round
// the box would still show the date as active.
void CDlgOfflinePluEdit::showEvent(QShowEvent* event) {
    OneShelfLife();
    ShowMembers();
    CDlgEdit::showEvent(event);
}

// Overwrites every field from the members, so it suits only the opening of the dialog: later it
// would lose what was typed.
void CDlgOfflinePluEdit::ShowMembers() {
    ShowNumber(m_npp, m_nNpp);
    m_code->setText(m_strCode);
    m_name->setText(m_strName);
    ShowNumber(m_q, m_dQuantity);
    m_price->setText(NumberText(m_dPrice));
    m_check->setChecked(m_bExpiry);
    m_date->setDate(m_expiry.date());
    ShowNumber(m_days, m_nDays);
    // Exactly one of the two is enabled, which keeps the user from entering a date and a number of
    // days together.
    m_date->setEnabled(m_bExpiry);
    m_days->setEnabled(!m_bExpiry);
}

void CDlgOfflinePluEdit::OnExpiryCheck() {
    // Only the shelf life follows the box: the other fields keep what was typed, checked on save.
    m_bExpiry = m_check->isChecked();
    // accept parses the days even while the field is greyed, so it must hold a valid number; 0
    // also means that no days apply. Unticking leaves the 0 there for the user to change.
    if (m_bExpiry) m_days->setText(QStringLiteral("0"));
    m_date->setEnabled(m_bExpiry);
    m_days->setEnabled(!m_bExpiry);
}

// Cancel changes nothing. After OK only the three fields of the goods are shown again: number,
// quantity and shelf life may hold typed text that no member has yet.
void CDlgOfflinePluEdit::OnPickGoods() {
    CDlgPluFind dlg(false, nullptr);
    dlg.m_strBaseFilter = m_pickCondition;
    if (dlg.exec() != QDialog::Accepted) return;
    m_strCode = dlg.m_strCode;
    m_strName = dlg.m_strName;
    m_dPrice = dlg.m_dPrice;
    m_code->setText(m_strCode);
    m_name->setText(m_strName);
    m_price->setText(NumberText(m_dPrice));
}

// All three numbers are parsed before any member is set, so a refused field keeps the dialog open
// with the members unchanged.
void CDlgOfflinePluEdit::accept() {
    double npp = 0, q = 0, days = 0;
    if (!ReadNumber(this, m_npp, npp)) return;
    if (!ReadNumber(this, m_q, q)) return;
    if (!ReadNumber(this, m_days, days)) return;
    // The field's limit of 999999999 fits in an int, so the cast cannot overflow.
    m_nNpp = static_cast<int>(npp);
    m_dQuantity = q;
    // The box decides which shelf life counts: ticked gives 0 days and the date, unticked with 12
    // typed gives 12 days and no expiry.
    m_nDays = m_check->isChecked() ? 0 : static_cast<int>(days);
    m_bExpiry = m_check->isChecked();
    // The date is taken at midnight whether or not the box is ticked; m_bExpiry tells if it
    // applies.
    m_expiry = QDateTime(m_date->date(), QTime(0, 0));
    CDlgEdit::accept();
}

// ---------------------------------------------------------------- client row

CDlgOfflineClientEdit::CDlgOfflineClientEdit(int eqId, QWidget* parent) : CDlgEdit(parent), m_nEqId(eqId) {
    m_npp = MakeRowEdit(this, "edit1141", false, true);
    NumberOnly(m_npp, "offlineclient", "npp", 1, 999999999);
    // These four show the client's own data and cannot be typed into; only the number in the list
    // is open to change.
    m_code = MakeRowEdit(this, "edit1091", true, false);
    m_name = MakeRowEdit(this, "edit1147", true, false);
    m_discount = MakeRowEdit(this, "edit1077", true, true);
    m_credit = MakeRowEdit(this, "edit1095", true, true);
    auto* pick = PickButton(this);
    CButtonCtrl* save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    QGridLayout* grid = LayOutRow(this, QStringLiteral("Код клиента"), m_npp, m_code, m_name, pick, save);
    grid->addWidget(new QLabel(QStringLiteral("Скидка"), this), 3, 0);
    grid->addWidget(m_discount, 3, 1);
    grid->addWidget(new QLabel(QStringLiteral("Кредит"), this), 4, 0);
    grid->addWidget(m_credit, 4, 1);
    connect(save, &QPushButton::clicked, this, &CDlgOfflineClientEdit::accept);
    connect(pick, &QPushButton::clicked, this, &CDlgOfflineClientEdit::OnPickClient);
}

// Fills the fields before the base class handles the event, so the dialog comes up with the
// caller's values.
void CDlgOfflineClientEdit::showEvent(QShowEvent* event) {
    ShowMembers();
    CDlgEdit::showEvent(event);
}

void CDlgOfflineClientEdit::ShowMembers() {
    ShowNumber(m_npp, m_nNpp);
    m_code->setText(m_strCode);
    m_name->setText(m_strName);
    m_discount->setText(NumberText(m_dDiscount));
    m_credit->setText(NumberText(m_dCredit));
}

// Takes the four values into the members at once, so accept has no need to read them from the
// fields. Cancel leaves the previous client in place.
void CDlgOfflineClientEdit::OnPickClient() {
    CDlgOfflineClientPick dlg(nullptr, nullptr);
    dlg.m_strBaseFilter = m_pickCondition;
    if (dlg.exec() != QDialog::Accepted) return;
    m_strCode = dlg.m_strCode;
    m_strName = dlg.m_strName;
    m_dDiscount = dlg.m_dDiscount;
    m_dCredit = dlg.m_dCredit;
    // The picked client's fields only: "№ п/п" keeps what was typed.
    m_code->setText(m_strCode);
    m_name->setText(m_strName);
    m_discount->setText(NumberText(m_dDiscount));
    m_credit->setText(NumberText(m_dCredit));
}

// Only the number is read back. If it does not parse, the dialog stays open and m_nNpp keeps its
// value.
void CDlgOfflineClientEdit::accept() {
    double npp = 0;
    if (!ReadNumber(this, m_npp, npp)) return;
    m_nNpp = static_cast<int>(npp);
    CDlgEdit::accept();
}

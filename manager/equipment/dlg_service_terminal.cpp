/*
 * Runs one operation on the payment terminal held in a given equipment row. Controls and public
 * members mirror each other: ReadControls copies the controls into the members and ShowMembers
 * writes them back. Choosing another operation clears the amount and code; the test button
 * validates both, sends them through the application's link and shows the resulting code.
 */
#include "manager/equipment/dlg_service_terminal.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/number_field.h"
#include "manager/shell/refused_input.h"
#include "sql/sql_db_lib.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

}  // namespace

// Keeps a reference to the rowset and a row number, not a copy of the row, so the rowset must
// outlive the dialog.
CDlgServicePaymentTerminal::CDlgServicePaymentTerminal(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgEdit(parent), m_rowset(rowset), m_nRow(row) {
    setWindowTitle(U("Сервис платежного терминала"));
    setWindowIcon(EqIcon(kEqIconServiceDialog));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(10, 10, 10, 10);
    m_operation = new QComboBox(this);
    // An item's position is the operation number passed to the link: 0 payment, 1 cancellation, 2
    // day close, 3 further operations. Reordering the list changes what is run.
    for (const char* item : {"Оплата товаров (услуг)", "Отмена оплаты товаров (услуг)", "Закрытие дня",
                             "Дополнительные операции"})
        m_operation->addItem(U(item));
    m_amount = new QLineEdit(this);
    m_amount->setAlignment(Qt::AlignRight);
    // The terminal's payment is written to the sales history with this amount: what its sum
    // column holds, never below zero (a cancellation says so by its operation).
    NumberOnly(m_amount, "history", "summa", 0);
    m_code = new QLineEdit(this);
    // Digits only as typed, six at most; the terminal's answer put there may be longer and is
    // checked on "Тест".
    m_code->setMaxLength(kCodeLength);
    SetOwnValidator(m_code, new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_code));
    TellRejectedInput(m_code, DigitsMessage(kCodeLength));
    m_test = new CButtonCtrl(U("Тест"), this);
    QIcon icon = EqIcon(kEqIconTest);
    m_test->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
    grid->addWidget(new QLabel(U("Операция"), this), 0, 0);
    grid->addWidget(m_operation, 0, 1, 1, 2);
    grid->addWidget(new QLabel(U("Сумма"), this), 1, 0);
    grid->addWidget(m_amount, 1, 1);
    grid->addWidget(new QLabel(U("Код авторизации"), this), 2, 0);
    grid->addWidget(m_code, 2, 1);
    grid->addWidget(m_test, 1, 2, 2, 1);
    grid->setColumnStretch(1, 1);
    // Filled before the signals are connected, so OnOperationChange runs just once here, by the
    // direct call.
    ShowMembers();
    OnOperationChange();
    connect(m_operation, &QComboBox::currentIndexChanged, this, [this] { OnOperationChange(); });
    connect(m_test, &QPushButton::clicked, this, [this] { OnTest(); });
}

bool CDlgServicePaymentTerminal::ReadControls(bool validate) {
    // With nothing selected currentIndex is -1, which is taken as operation 0.
    m_nOperation = std::max(0, m_operation->currentIndex());
    // Unchecked, the amount is about to be reset: nothing to read.
    if (validate && !ReadNumber(this, m_amount, m_dAmount)) return false;
    if (validate && m_code->text().size() > kCodeLength) {
        QMessageBox::warning(this, U("Внимание"), U("Введите не более %1 символов.").arg(kCodeLength));
        m_code->setFocus();
        return false;
    }
    m_strCode = m_code->text();
    return true;
}

void CDlgServicePaymentTerminal::ShowMembers() {
    m_operation->setCurrentIndex(m_nOperation);
    m_amount->setText(QString::number(m_dAmount, 'f', 2));
    m_code->setText(m_strCode);
}

void CDlgServicePaymentTerminal::OnOperationChange() {
    ReadControls(false);
    m_dAmount = 0;
    m_strCode.clear();
    // Payment needs an amount, cancellation an amount and a code; operations 2 and 3 leave both
    // fields disabled.
    m_amount->setEnabled(m_nOperation == 0 || m_nOperation == 1);
    m_code->setEnabled(m_nOperation == 1);
    // Sets the index that is already current, so the combo box emits no change and this method is
    // not entered again.
    ShowMembers();
}

void CDlgServicePaymentTerminal::OnTest() {
    if (!ReadControls(true)) return;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    int eqId = 0;
    try {
        // The row is looked up by number at each press, so that number must still mean the same
        // equipment.
        eqId = static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqId).i);
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return;
    }
    // Carries the typed code in and the resulting code out. It is copied back only on success;
    // otherwise, or with no application object, m_strCode keeps the typed value.
    std::string code = m_strCode.toStdString();
    const bool done = app && app->Link().TestPaymentTerminal(eqId, m_nOperation, m_dAmount, code);
    if (done) m_strCode = QString::fromStdString(code);
    ShowMembers();
    if (done) QMessageBox::information(this, U("Внимание"), U("Операция выполнена успешно"));
}

/*
 * Holds the common behaviour of the scale service dialogs and, built on it, the CAS CL5000 dialog.
 * Getting looks up the equipment id in the row, lets Read fill the members and controls, then
 * marks the controls as shown. Setting runs Validate, which moves the controls into the members,
 * then Write, and closes the dialog if ClosesAfterWrite agrees. The shown marks let a device value
 * that no range or list covers go back unchanged. A derived constructor has to add its controls
 * and clearing buttons before it calls FinishLayout.
 */
#include "manager/equipment/dlg_service_scale.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include "common/format.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/field_label.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shown_value.h"
#include "sql/sql_db_lib.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
std::string S(const QString& text) { return text.toStdString(); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

// What a number field of these dialogs takes (no range when low > high).
QString RangeText(long long low, long long high) {
    return low <= high ? U("Введите целое число от %1 до %2.").arg(low).arg(high) : U("Введите целое число.");
}

}  // namespace

// Keeps a reference to the rowset, so the rowset must outlive the dialog. The grid and both
// buttons are only created here; nothing is laid out until FinishLayout.
CDlgServiceScale::CDlgServiceScale(CTableEquipment& rowset, int row, const QString& caption, QWidget* parent)
    : CDlgEdit(parent), m_rowset(rowset), m_nRow(row) {
    setWindowTitle(caption);
    setWindowIcon(EqIcon(kEqIconServiceDialog));
    m_grid = new QGridLayout;
    m_get = new CButtonCtrl(U("Получить"), this);
    m_set = new CButtonCtrl(U("Установить"), this);
    QIcon get = EqIcon(kEqIconGet), set = EqIcon(kEqIconSet);
    m_get->SetIcon(get, get, 16, CButtonCtrl::IconLeft);
    m_set->SetIcon(set, set, 16, CButtonCtrl::IconLeft);
    connect(m_get, &QPushButton::clicked, this, [this] { OnGet(); });
    connect(m_set, &QPushButton::clicked, this, [this] { OnSet(); });
}

CButtonCtrl* CDlgServiceScale::AddClearButton(const QString& text, const char* command, const QString& question,
                                              const QString& done, const QString& doneCaption, bool withIcon) {
    auto* button = new CButtonCtrl(text, this);
    if (withIcon) {
        QIcon icon = EqIcon(kEqIconDelete);
        button->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
    }
    // The click handler captures this copy, so it does not depend on how long the caller's pointer
    // stays valid.
    const std::string sub = command;
    connect(button, &QPushButton::clicked, this, [this, sub, question, done, doneCaption] {
        // Emptying a device's table cannot be undone: No is the default answer.
        if (QMessageBox::question(this, U("Внимание"), question, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
        int eqId = 0;
        CRavlManagerApp* app = CRavlManagerApp::Instance();
        // The id is looked up at the time of the click; without an application or a readable row
        // nothing is sent.
        if (!app || !RowId(eqId)) return;
        std::string answer;
        if (app->Link().Execute(ServiceLine(eqId, sub), answer, true) && !done.isEmpty())
            QMessageBox::information(this, doneCaption, done);
    });
    // FinishLayout places the buttons from this list, so a button added after that call would
    // never get into the layout.
    m_clear.push_back(button);
    return button;
}

void CDlgServiceScale::FinishLayout() {
    // Constructing the layout with the dialog as parent installs it, and adding m_grid to it hands
    // the grid over as well; a second call would find a layout already installed.
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(m_grid);
    auto* buttons = new QHBoxLayout;
    for (CButtonCtrl* b : m_clear) buttons->addWidget(b);
    // The stretch keeps the clearing buttons at the left edge, away from the get and set buttons
    // at the right.
    buttons->addStretch(1);
    buttons->addWidget(m_get);
    buttons->addWidget(m_set);
    outer->addLayout(buttons);
}

// The result is false in every case, so a caller can show the message and fail in one return
// statement.
bool CDlgServiceScale::Refuse(QWidget* control, const QString& message) {
    QMessageBox::warning(this, U("Внимание"), FieldRefusal(control, message));
    control->setFocus();
    return false;
}

bool CDlgServiceScale::ReadNumber(QLineEdit* edit, long long low, long long high, long long& out) {
    bool ok = false;
    // Empty text or a lone minus fails the conversion and is refused below, although the field's
    // validator lets both be typed where a sign is allowed.
    const long long value = edit->text().trimmed().toLongLong(&ok);
    // The device's own value left as it was shown goes back as it came, whatever the range.
    const bool ranged = low <= high && !LeftAsShown(edit);
    // With a range of 1 to 60 a typed 61 is refused, but a 61 that came from the device and was
    // left alone passes. Whatever skips the range must still fit 32 bits, because callers cast the
    // result to int.
    if (!ok || (ranged && (value < low || value > high)) || (!ranged && (value < INT32_MIN || value > INT32_MAX)))
        return Refuse(edit, RangeText(low, high));
    out = value;
    return true;
}

void CDlgServiceScale::NumberField(QLineEdit* edit, long long low, long long high) {
    // A range of 0 to 99 gives the pattern [0-9]*, while no range or a negative low end gives
    // -?[0-9]*. The pattern checks characters only; the limits are checked by ReadNumber.
    const QString sign = low > high || low < 0 ? QStringLiteral("-?") : QString();
    SetOwnValidator(edit, new QRegularExpressionValidator(QRegularExpression(sign + QStringLiteral("[0-9]*")), edit));
    TellRejectedInput(edit, RangeText(low, high));
    MarkNumberField(edit);
}

// Database errors are reported here, so callers just stop on false; eqId is then not to be used.
bool CDlgServiceScale::RowId(int& eqId) {
    try {
        eqId = static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqId).i);
        return true;
    } catch (const CDBException& e) {
        ReportDbError(this, e);
        return false;
    }
}

void CDlgServiceScale::OnGet() {
    int eqId = 0;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    // The marks are set only after a successful Read has filled the controls. Marking earlier
    // would record the old contents as the device's values.
    if (app && RowId(eqId) && Read(app->Link(), eqId)) MarkAllShown(this);
}

void CDlgServiceScale::OnSet() {
    // The controls are checked before the row is looked up, so a refused value costs no access to
    // the rowset or the link.
    if (!Validate()) return;
    int eqId = 0;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    if (!app || !RowId(eqId)) return;
    if (Write(app->Link(), eqId) && ClosesAfterWrite()) accept();
}

// ------------------------------------------------------------------ CAS CL5000

namespace {

// The barcode types of the lists, in list order, by the scale's code.
constexpr unsigned char kCasClCodes[] = {1, 4, 9};

// Turns a scale code into a list position: 4 gives 1, while a code outside the table, such as 7,
// gives -1, which a combo box shows as no choice.
int CasClIndex(unsigned char code) {
    for (int i = 0; i < 3; ++i)
        if (kCasClCodes[i] == code) return i;
    return -1;
}

QLineEdit* Edit(QWidget* parent, int limit) {
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(limit);
    TellTooLong(edit);
    return edit;
}

}  // namespace

CDlgServiceCASCL::CDlgServiceCASCL(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U("Сервис весов \"CAS CL5000\""), parent) {
    m_labelFormat = Edit(this, 2);
    NumberField(m_labelFormat, 1, 60);
    m_weighedType = new QComboBox(this);
    m_pieceType = new QComboBox(this);
    // The item order has to match kCasClCodes, since a position is translated through that table:
    // the third item goes out as code 9.
    for (QComboBox* list : {m_weighedType, m_pieceType}) list->addItems({"EAN-13", "I20F5", "CODE128"});
    m_weighedBarcode = Edit(this, 30);
    m_pieceBarcode = Edit(this, 30);
    m_shop = Edit(this, 26);
    m_phone = Edit(this, 20);
    m_address = Edit(this, 80);
    m_grid->addWidget(new QLabel(U("Номер формата этикетки"), this), 0, 0);
    m_grid->addWidget(m_labelFormat, 0, 1);
    m_grid->addWidget(new QLabel(U("Формат штрих-кода весового товара"), this), 1, 0);
    m_grid->addWidget(m_weighedType, 1, 1);
    m_grid->addWidget(m_weighedBarcode, 1, 2);
    m_grid->addWidget(new QLabel(U("Формат штрих-кода штучного товара"), this), 2, 0);
    m_grid->addWidget(m_pieceType, 2, 1);
    m_grid->addWidget(m_pieceBarcode, 2, 2);
    m_grid->addWidget(new QLabel(U("Название магазина"), this), 3, 0);
    m_grid->addWidget(m_shop, 3, 1, 1, 2);
    m_grid->addWidget(new QLabel(U("Телефон"), this), 4, 0);
    m_grid->addWidget(m_phone, 4, 1, 1, 2);
    m_grid->addWidget(new QLabel(U("Адрес"), this), 5, 0);
    m_grid->addWidget(m_address, 5, 1, 1, 2);
    m_grid->setColumnStretch(2, 1);
    m_clearGoods = AddClearButton(U("Удалить товары"), "CLEAR_PLU", U("Очистить таблицу товаров?"));
    FinishLayout();
    // Fills the controls from the initial members, so the dialog opens consistent before anything
    // has been read.
    ShowMembers();
    resize(620, sizeHint().height());
}

void CDlgServiceCASCL::ShowMembers() {
    m_labelFormat->setText(QString::number(m_config.labelFormat));
    m_weighedType->setCurrentIndex(CasClIndex(m_config.weighedCode));
    m_weighedBarcode->setText(Q(m_config.weighedBarcode));
    m_pieceType->setCurrentIndex(CasClIndex(m_config.pieceCode));
    m_pieceBarcode->setText(Q(m_config.pieceBarcode));
    m_shop->setText(Q(m_config.shopName));
    m_phone->setText(Q(m_config.phone));
    m_address->setText(Q(m_config.address));
}

bool CDlgServiceCASCL::Read(CRavlSocket& link, int eqId) {
    // On failure the controls keep what they showed before.
    if (!link.GetConfigCASCL(eqId, m_config)) return false;
    m_config.weighedBarcode = TrimBlanks(m_config.weighedBarcode);
    m_config.pieceBarcode = TrimBlanks(m_config.pieceBarcode);
    ShowMembers();
    return true;
}

bool CDlgServiceCASCL::Validate() {
    long long format = 0;
    // The only check that can refuse comes first, so a refusal leaves m_config untouched.
    if (!ReadNumber(m_labelFormat, 1, 60, format)) return false;
    m_config.labelFormat = static_cast<int>(format);
    // A type the lists lack, left as shown, goes back as the scale gave it.
    auto code = [](QComboBox* list, unsigned char kept) {
        // Picking the second item gives 4. An untouched list or an empty choice gives back the
        // kept code, which also avoids indexing the table with -1.
        return LeftAsShown(list) || list->currentIndex() < 0 ? kept : kCasClCodes[list->currentIndex()];
    };
    m_config.weighedCode = code(m_weighedType, m_config.weighedCode);
    m_config.pieceCode = code(m_pieceType, m_config.pieceCode);
    m_config.weighedBarcode = TrimBlanks(S(m_weighedBarcode->text()));
    m_config.pieceBarcode = TrimBlanks(S(m_pieceBarcode->text()));
    m_config.shopName = S(m_shop->text());
    m_config.phone = S(m_phone->text());
    m_config.address = S(m_address->text());
    return true;
}

// Sends the whole of m_config, so it relies on Validate having just copied the controls into it.
bool CDlgServiceCASCL::Write(CRavlSocket& link, int eqId) { return link.SetConfigCASCL(eqId, m_config); }

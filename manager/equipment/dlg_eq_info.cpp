#include "manager/equipment/dlg_eq_info.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <climits>

#include "common/strict_number.h"
#include "common/text.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/eq_catalogue.h"
#include "manager/equipment/eq_icons.h"
#include "manager/equipment/eq_row.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/file_dialog.h"
#include "manager/shell/field_label.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shown_value.h"
#include "manager/shell/shell_icons.h"
#include "manager/shell/write_wait.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

constexpr int kInfoWidth = 250;  // the parameter text column

QString AskFile(QWidget* parent, const QString& fileName, const QString& caption) {
    return AskOpenFileName(parent, fileName, caption + " (*)");
}

CEqRowDialog::FileChooser& Chooser() {
    static CEqRowDialog::FileChooser chooser = AskFile;
    return chooser;
}

// Digits only, up to maxLength of them; a key or paste it does not take is told with `takes`,
// the message its save refuses a value with.
QLineEdit* MakeDigitsEdit(QWidget* parent, int maxLength, const QString& takes) {
    auto* e = new QLineEdit(parent);
    e->setMaxLength(maxLength);
    SetOwnValidator(e, new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
    TellRejectedInput(e, takes);
    return e;
}

}  // namespace

// ------------------------------------------------------------------ the shared part

CEqRowDialog::CEqRowDialog(CTableEquipment& rowset, int row, const QString& caption)
    : IPropListItemDlg(nullptr), m_rowset(rowset), m_nRow(row), m_strOwnCaption(caption) {
    setWindowTitle(caption);
    setWindowIcon(EqIcon(kEqIconDialog));
}

void CEqRowDialog::SetFileChooser(FileChooser chooser) { Chooser() = chooser ? std::move(chooser) : FileChooser(AskFile); }

QString CEqRowDialog::ChooseFile(QWidget* parent, const QString& fileName, const QString& caption) {
    return Chooser()(parent, fileName, caption);
}

void CEqRowDialog::showEvent(QShowEvent* event) {
    m_strCaption = m_strOwnCaption;  // the dialog's own caption, not the item's name
    OnInitDialog();
    m_shownState = ControlState();
    MarkAllShown(this);
    IPropListItemDlg::showEvent(event);
}

QStringList CEqRowDialog::ControlState() const {
    QStringList state;
    for (const QLineEdit* e : findChildren<QLineEdit*>()) state << e->text();
    for (const QComboBox* c : findChildren<QComboBox*>()) state << QString::number(c->currentIndex()) + c->currentText();
    for (const QAbstractButton* b : findChildren<QAbstractButton*>())
        if (b->isCheckable()) state << (b->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    return state;
}

void CEqRowDialog::FinishLayout(QLayout* controls, const QString& okText) {
    m_ok = new CButtonCtrl(okText, this);
    m_ok->SetIcon(IDI_OK, IDI_OK, 16, CButtonCtrl::IconLeft);
    m_ok->setAutoDefault(false);
    connect(m_ok, &QPushButton::clicked, this, [this] { OnSave(); });
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
}

QString RowInfoText(CTableEquipment& rowset, int row) {
    try {
        const FieldValue& v = rowset.At(row, CTableEquipment::kEqInfo);
        return QString::fromStdString(Cp1251ToUtf8(v.null ? std::string() : v.s));
    } catch (const std::exception&) {
        return {};
    }
}

QString CEqRowDialog::InfoText() { return RowInfoText(m_rowset, m_nRow); }

bool CEqRowDialog::WriteInfo(const QString& text) {
    if (isVisible() && ControlState() == m_shownState) return true;
    // The dialog's fields first (the character shown where it was typed), then what they make.
    if (!TextsFitCodePage(this) || !TextFitsCodePage(this, text)) return false;
    std::string bytes = Utf8ToCp1251(text.toStdString());
    if (bytes.size() > kInfoWidth) {
        QMessageBox::warning(this, U("Внимание"), U("Параметры не помещаются в 250 символов."));
        return false;
    }
    try {
        FieldValue& v = m_rowset.At(m_nRow, CTableEquipment::kEqInfo);
        v.null = false;
        v.s = bytes;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int CEqRowDialog::RowInterface() {
    try {
        return static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kInterface).i);
    } catch (const std::exception&) {
        return 0;
    }
}

// ------------------------------------------------------------------ kitchen printers

QStringList PositionalFields(const QString& text, int count, const QString& absent) {
    QStringList fields = text.isEmpty() ? QStringList() : text.split('\t');
    while (fields.size() < count) fields << absent;
    return fields;
}

long long StrictField(const QString& field, long long lowest, long long highest, long long fallback) {
    long long value = 0;
    return ReadWholeIn(field.toStdString(), lowest, highest, value) ? value : fallback;
}

int RoundingFlag(const QString& text) {
    // Blanks are no setting, as the server takes them: no rounding.
    if (text.count(u' ') == text.size()) return 0;
    long long flag = 0;
    if (!ReadWholeIn(text.toStdString(), LLONG_MIN, LLONG_MAX, flag)) return -1;
    return flag != 0 ? 1 : 0;
}

CDlgEqInfoPos6200::CDlgEqInfoPos6200(CTableEquipment& rowset, int row)
    : CEqRowDialog(rowset, row, U("Подключенное оборудование")) {
    // The server reads the pairs by position: an empty field is a field of its own.
    // A field the text does not reach is the 0 the dialog shows and writes for it.
    m_stored = PositionalFields(InfoText(), 6, QStringLiteral("0"));
    for (int i = 0; i < 3; ++i) {
        m_nPrinter[i] = static_cast<int>(StrictField(m_stored[2 * i], 0, INT_MAX, -1));
        m_nDepartment[i] = static_cast<long>(StrictField(m_stored[2 * i + 1], 0, LONG_MAX, 0));
    }
    auto* grid = new QFormLayout;
    for (int i = 0; i < 3; ++i) {
        m_printers[i] = new QComboBox(this);
        m_printers[i]->setMinimumWidth(220);
        m_departments[i] = MakeDigitsEdit(this, 3, U("Введите целое число от 0 до 255."));
        grid->addRow(U("Принтер %1").arg(i + 1), m_printers[i]);
        grid->addRow(U("Отдел %1").arg(i + 1), m_departments[i]);
    }
    FinishLayout(grid, U("OK"));
}

QString CDlgEqInfoPos6200::GetValueText(void*) { return U("Подключенное оборудование"); }

void CDlgEqInfoPos6200::OnInitDialog() {
    std::vector<EqDeviceBrief> devices;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    int serverId = app ? app->Config().serverId : 0;
    for (QComboBox* list : m_printers) list->clear();
    m_bListed = false;
    bool givenUp = false;
    try {
        // Off the interface thread: a host gone silent holds nothing, and Отмена lists nothing
        // (the printers stored are then kept as they are).
        ReadWaiting(this, m_rowset.Database(), ReadFor::Look,
                    [&](ISqlDbLib& own) { m_bListed = ReadServerDevices(own, serverId, devices); });
    } catch (const CReadGivenUp& e) {
        givenUp = true;
        ReportDbError(this, e);
    } catch (const CDBException&) {
        m_bListed = false;
    }
    if (!m_bListed && !givenUp) {
        QMessageBox::critical(this, U("Ошибка"), U("Ошибка чтения информации о\nприсоединенном оборудовании"));
    } else if (m_bListed) {
        for (QComboBox* list : m_printers) {
            list->addItem(U("[ID = 0] Не выбрано"), 0);
            for (const EqDeviceBrief& d : devices)
                if (ModelCategory(d.eqType) == 7 && d.mode == 5)
                    list->addItem(U("[ID = %1] %2").arg(d.eqId).arg(ModelName(d.eqType)), d.eqId);
        }
        for (int i = 0; i < 3; ++i) {
            // A stored printer that is no kitchen printer now (or no device at all, or no number)
            // stays chosen, as stored, until another is chosen; an empty field is none chosen.
            const QString& stored = m_stored[2 * i];
            const bool none = stored.isEmpty();
            if (!none && (m_nPrinter[i] < 0 || m_printers[i]->findData(m_nPrinter[i]) < 0)) {
                QString name = U("[ID = %1]").arg(stored);
                for (const EqDeviceBrief& d : devices)
                    if (d.eqId == m_nPrinter[i]) name += ' ' + ModelName(d.eqType);
                m_printers[i]->addItem(name, m_nPrinter[i]);
                m_printers[i]->setCurrentIndex(m_printers[i]->count() - 1);
            } else {
                m_printers[i]->setCurrentIndex(m_printers[i]->findData(none ? 0 : m_nPrinter[i]));
            }
        }
    }
    // Shown as stored, an empty field as empty.
    for (int i = 0; i < 3; ++i) SetShownText(m_departments[i], m_stored[2 * i + 1]);
}

void CDlgEqInfoPos6200::OnSave() {
    // Each field in its place; one left as shown is written back exactly as stored ("7x", 300 or
    // empty alike), only what the user changed is composed.
    QStringList fields = m_stored;
    for (int i = 0; i < 3; ++i) {
        if (LeftAsShown(m_departments[i])) continue;
        long long value = 0;
        if (!ReadWholeIn(m_departments[i]->text().toStdString(), 0, 255, value)) {
            QMessageBox::warning(this, U("Внимание"), FieldRefusal(m_departments[i], U("Введите целое число от 0 до 255.")));
            m_departments[i]->setFocus();
            return;
        }
        fields[2 * i + 1] = QString::number(value);
    }
    for (int i = 0; i < 3; ++i) {
        // After a failed query the lists are empty: the stored printers stay.
        if (m_bListed && !LeftAsShown(m_printers[i])) fields[2 * i] = QString::number(m_printers[i]->currentData().toInt());
    }
    if (WriteInfo(fields.join('\t'))) accept();
}

// ------------------------------------------------------------------ rounding to tens

CDlgEqInfoEkr3110::CDlgEqInfoEkr3110(CTableEquipment& rowset, int row, int rounding)
    : CEqRowDialog(rowset, row, U("Дополнительно")), m_nRounding(rounding) {
    auto* group = new QGroupBox(U("Округление"), this);
    m_off = new QRadioButton(U("Нет"), group);
    m_on = new QRadioButton(U("Есть"), group);
    auto* g = new QVBoxLayout(group);
    g->addWidget(m_off);
    g->addWidget(m_on);
    auto* layout = new QVBoxLayout;
    layout->addWidget(group);
    FinishLayout(layout, U("OK"));
}

QString CDlgEqInfoEkr3110::GetValueText(void*) {
    const QString stored = InfoText();
    m_nRounding = RoundingFlag(stored);
    // A text that is no number is shown as it stands, not as the number it begins with.
    if (m_nRounding < 0) return stored;
    return m_nRounding ? U("Округление до 10 руб") : U("Без округления");
}

void CDlgEqInfoEkr3110::OnInitDialog() {
    // A stored text that is no number is neither choice; it stays as stored until one is chosen.
    for (QRadioButton* b : {m_off, m_on}) {
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
    }
    if (m_nRounding >= 0) (m_nRounding ? m_on : m_off)->setChecked(true);
}

void CDlgEqInfoEkr3110::OnSave() {
    m_nRounding = m_on->isChecked() ? 1 : 0;
    if (WriteInfo(m_nRounding ? QString::number(m_nRounding) : QString())) accept();
}

// ------------------------------------------------------------------ rounding of line amounts

namespace {
const char* const kRules[] = {"Вниз", "Матем.", "Вверх"};
}

CDlgEqInfoOrion::CDlgEqInfoOrion(CTableEquipment& rowset, int row) : CEqRowDialog(rowset, row, U("Дополнительно")) {
    // By position, as the server reads them: digits, then the rule.
    m_stored = PositionalFields(InfoText(), 2, QString());
    m_nDigits = static_cast<long>(StrictField(m_stored[0], 0, LONG_MAX, 0));
    if (!m_stored[1].isEmpty()) m_nRule = static_cast<int>(StrictField(m_stored[1], INT_MIN, INT_MAX, -1));
    m_digits = MakeDigitsEdit(this, 3, U("Введите целое число от 0 до 99."));
    m_rule = new QComboBox(this);
    for (const char* r : kRules) m_rule->addItem(U(r));
    auto* form = new QFormLayout;
    form->addRow(U("Кол-во разрядов округления"), m_digits);
    form->addRow(U("Правило округления"), m_rule);
    FinishLayout(form, U("OK"));
}

QString CDlgEqInfoOrion::GetValueText(void*) {
    if (m_nDigits == 0) return U("Без округления");
    // Ten to the power of the digits, written out: it need not fit a machine number.
    QString power = "1" + QString(static_cast<qsizetype>(m_nDigits), '0');
    QString rule = m_nRule >= 0 && m_nRule < 3 ? U(kRules[m_nRule]) : QString();
    return U("Округление до %1 руб. %2").arg(power, rule);
}

void CDlgEqInfoOrion::OnInitDialog() {
    // As stored ("7x" and 150 alike); no text is no rounding.
    SetShownText(m_digits, m_stored[0].isEmpty() ? QStringLiteral("0") : m_stored[0]);
    m_rule->setCurrentIndex(m_nRule >= 0 && m_nRule < 3 ? m_nRule : -1);
}

void CDlgEqInfoOrion::OnSave() {
    // Stored digits and a stored rule, left as shown, go back exactly as stored.
    QString digits = m_stored[0].isEmpty() ? QStringLiteral("0") : m_stored[0];
    if (!LeftAsShown(m_digits)) {
        long long typed = 0;
        if (!ReadWholeIn(m_digits->text().toStdString(), 0, 99, typed)) {
            QMessageBox::warning(this, U("Внимание"), FieldRefusal(m_digits, U("Введите целое число от 0 до 99.")));
            m_digits->setFocus();
            return;
        }
        digits = QString::number(typed);
    }
    if (!LeftAsShown(m_rule)) m_nRule = m_rule->currentIndex();
    const QString rule = LeftAsShown(m_rule) && !m_stored[1].isEmpty() ? m_stored[1] : QString::number(m_nRule);
    m_nDigits = static_cast<long>(StrictField(digits, 0, LONG_MAX, 0));
    // No digits, no text, whatever the rule; digits that do not read stay with their rule.
    const bool none = StrictField(digits, 0, LONG_MAX, -1) == 0;
    const QString text = none ? QString() : digits + '\t' + rule;
    if (WriteInfo(text)) accept();
}

// ------------------------------------------------------------------ caching

CDlgEqInfoVM8117::CDlgEqInfoVM8117(CTableEquipment& rowset, int row) : CEqRowDialog(rowset, row, U("Дополнительно")) {
    Read(InfoText());
    const char* labels[] = {" Кешировать товары", " Кешировать клиентов", "Использовать потоковый TCP протокол"};
    auto* layout = new QVBoxLayout;
    for (int i = 0; i < 3; ++i) {
        m_boxes[i] = new QCheckBox(U(labels[i]), this);
        layout->addWidget(m_boxes[i]);
    }
    FinishLayout(layout, U("OK"));
}

void CDlgEqInfoVM8117::Read(const QString& text) {
    // By position, as the server reads them: a flag is on when its field reads as 1.
    m_stored = PositionalFields(text, 3, QStringLiteral("0"));
    bool* flags[] = {&m_bGoods, &m_bClients, &m_bStream};
    for (int i = 0; i < 3; ++i) *flags[i] = StrictField(m_stored[i], 1, 1, 0) == 1;
}

QString CDlgEqInfoVM8117::GetValueText(void*) {
    bool goods = m_bGoods, clients = m_bClients, stream = m_bStream;
    Read(InfoText());
    QString text = m_bGoods && m_bClients ? U("Кеширование товаров и клиентов")
                   : m_bGoods             ? U("Кеширование товаров")
                   : m_bClients           ? U("Кеширование клиентов")
                                          : U("Кеширование отключено");
    if (m_bStream) text += U(" (Потоковый TCP)");
    m_bGoods = goods, m_bClients = clients, m_bStream = stream;
    return text;
}

void CDlgEqInfoVM8117::OnInitDialog() {
    Read(InfoText());
    bool serial = RowInterface() == 0;
    if (serial) m_bStream = false;  // the stream protocol needs a socket
    m_boxes[0]->setChecked(m_bGoods);
    m_boxes[1]->setChecked(m_bClients);
    m_boxes[2]->setChecked(m_bStream);
    m_boxes[2]->setEnabled(!serial);
}

void CDlgEqInfoVM8117::OnSave() {
    m_bGoods = m_boxes[0]->isChecked();
    m_bClients = m_boxes[1]->isChecked();
    m_bStream = m_boxes[2]->isChecked();
    // A flag left as shown goes back as stored ("7x" or 2 alike); the stream flag of a serial
    // line is always written, as it cannot be on there.
    const bool flags[] = {m_bGoods, m_bClients, m_bStream};
    QStringList fields = m_stored;
    for (int i = 0; i < 3; ++i)
        if (!LeftAsShown(m_boxes[i]) || (i == 2 && !m_boxes[2]->isEnabled())) fields[i] = QString::number(int(flags[i]));
    if (WriteInfo(fields.join('\t'))) accept();
}

// ------------------------------------------------------------------ exchange folders

CDlgEqInfoFolders::CDlgEqInfoFolders(CTableEquipment& rowset, int row, const QString& caption,
                                     const QString& valueText, std::vector<Folder> folders)
    : CEqRowDialog(rowset, row, caption), m_strValueText(valueText), m_rows(std::move(folders)) {
    // By position, as the server reads them: an empty folder keeps the next one in its place.
    const QStringList f = PositionalFields(InfoText(), static_cast<int>(m_rows.size()), QString());
    auto* form = new QFormLayout;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_folders.push_back(f.value(static_cast<int>(i)));
        auto* edit = new QLineEdit(this);
        edit->setMinimumWidth(300);
        auto* browse = new QPushButton("...", this);
        browse->setFixedWidth(30);
        browse->setAutoDefault(false);
        connect(browse, &QPushButton::clicked, this, [this, i] { OnBrowse(static_cast<int>(i)); });
        auto* line = new QHBoxLayout;
        line->addWidget(edit);
        line->addWidget(browse);
        form->addRow(U(m_rows[i].label), line);
        m_edits.push_back(edit);
    }
    FinishLayout(form, U("Сохранить"));
}

void CDlgEqInfoFolders::OnInitDialog() {
    for (size_t i = 0; i < m_edits.size(); ++i) m_edits[i]->setText(m_folders[i]);
}

void CDlgEqInfoFolders::OnBrowse(int folder) {
    const Folder& f = m_rows[static_cast<size_t>(folder)];
    QString path = ChooseFile(this, U(f.fileName), U(f.caption));
    if (path.isEmpty()) return;
    int cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    QString chosen = cut < 0 ? path : path.left(cut + 1);
    if (chosen.isEmpty()) return;
    m_folders[static_cast<size_t>(folder)] = chosen;
    OnInitDialog();
}

void CDlgEqInfoFolders::OnSave() {
    for (size_t i = 0; i < m_edits.size(); ++i) m_folders[i] = m_edits[i]->text();
    QStringList parts(m_folders.begin(), m_folders.end());
    if (WriteInfo(parts.join('\t'))) accept();
}

CDlgEqInfoAnker::CDlgEqInfoAnker(CTableEquipment& rowset, int row)
    : CDlgEqInfoFolders(rowset, row, U("Настройка каталогов обмена"), U("Настройка каталогов обмена"),
                        {{"Экспорт данных", "Файлы для экспорта", "Каталог для экспорта файлов"},
                         {"Импорт данных", "Файлы импорта данных", "Каталог импорта данных"}}) {}

CDlgEqInfoSarment::CDlgEqInfoSarment(CTableEquipment& rowset, int row)
    : CDlgEqInfoFolders(rowset, row, U("Настройка системных каталогов"), U("Настройка системных каталогов"),
                        {{"Загрузка данных", "Файлы для загрузки", "Каталог для загрузки файлов"},
                         {"Сменный отчет", "Файлы сменного отчета", "Каталог сменного отчета"},
                         {"Флаги изменений", "Файлы флагов изменений", "Каталог флагов изменений"}}) {}

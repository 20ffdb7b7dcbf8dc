// The scale settings dialogs, member by member: their controls, limits and conversions.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "common/format.h"
#include "link/ravl_socket.h"
#include "manager/equipment/dlg_service_scale.h"
#include "manager/shell/refused_input.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
std::string S(const QString& text) { return text.toStdString(); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The limit stops overlong typing at the control, which is why the text fields need no length
// check in the Validate methods.
QLineEdit* Edit(QWidget* parent, int limit) {
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(limit);
    TellTooLong(edit);
    return edit;
}

// Items are added in the given order, and most dialogs here use an item's position as the device's
// code, so inserting or moving an item changes what is sent.
QComboBox* List(QWidget* parent, std::initializer_list<const char*> items) {
    auto* list = new QComboBox(parent);
    // Long barcode layouts would stretch the dialog: the list shows them in full when open.
    list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Together with the policy above this fixes the closed width at about 24 characters, whatever
    // the longest item is.
    list->setMinimumContentsLength(24);
    for (const char* item : items) list->addItem(U(item));
    return list;
}

// A label and its control on the next row of the grid (the control over `span` columns).
void Row(QGridLayout* grid, QWidget* parent, const char* label, QWidget* control, int span = 1) {
    // The row count is read before adding, so each call lands below everything already in the grid
    // and the order of calls is the order on screen.
    const int row = grid->rowCount();
    grid->addWidget(new QLabel(U(label), parent), row, 0);
    grid->addWidget(control, row, 1, 1, span);
}

}  // namespace

// Box n supplies bit n: with boxes 0 and 3 checked the result is 1 + 8 = 9. The boxes have to
// exist, so Flags must have run first.
unsigned char FlagBoxes::Byte() const {
    unsigned value = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (box[bit]->isChecked()) value |= 1u << bit;
    return static_cast<unsigned char>(value);
}

// The reverse of Byte: 9 checks boxes 0 and 3 and clears the other six, so no state is left from
// an earlier value.
void FlagBoxes::Show(unsigned char value) {
    for (int bit = 0; bit < 8; ++bit) box[bit]->setChecked((value >> bit) & 1);
}

namespace {

// The eight boxes in a group of two columns.
QGroupBox* Flags(QWidget* parent, const char* title, FlagBoxes& flags, const char* const (&labels)[8]) {
    // Taking the labels as a reference to an array of eight makes the compiler reject a table of
    // another length. The created boxes are stored in flags, which the dialog later uses to read
    // and show the byte.
    auto* group = new QGroupBox(U(title), parent);
    auto* grid = new QGridLayout(group);
    for (int bit = 0; bit < 8; ++bit) {
        flags.box[bit] = new QCheckBox(U(labels[bit]), group);
        // The first four bits fill the left column and the last four the right one: bit 5 goes to
        // row 1, column 1.
        grid->addWidget(flags.box[bit], bit % 4, bit / 4);
    }
    return group;
}

}  // namespace

// Passed in this order as low and high, the pair makes ReadNumber accept any 32-bit number and
// NumberField allow a leading minus.
constexpr long long kAny = 1, kNone = 0;  // low > high: no range
// The highest of each byte of the Shtrih-Print settings: the three prefixes, offset and contrast.
constexpr long long kShtrihPrintHighs[5] = {99, 99, 99, 7, 15};

// ------------------------------------------------------------------ CAS LP-1.6

CDlgServiceCas::CDlgServiceCas(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U("Сервис весов \"CAS LP-1.6\""), parent) {
    // The lengths of the number fields follow their ranges: three characters for up to 999, two
    // for up to 99.
    m_department = Edit(this, 3);
    m_labelFormat = Edit(this, 2);
    // An item's position is the format code, from 0 for no barcode to 8 for the last layout.
    m_format = List(this, {"Штрих-код не печатается",
                           "ГрКод6 ГрКод5 ГрКод4 ГрКод3 ГрКод2 ГрКод1 Код6 Код5 Код4 Код3 Код2 Код1",
                           "Отд3 Отд2 Отд1 ГрКод6 ГрКод5 ГрКод4 ГрКод3 ГрКод2 ГрКод1 Код3 Код2 Код1",
                           "Отд2 Отд1 Код6 Код5 Код4 Код3 Код2 Код1 Сумма4 Сумма3 Сумма2 Сумма1",
                           "Отд2 Отд1 Код5 Код4 Код3 Код2 Код1 Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                           "Отд2 Отд1 Код4 Код3 Код2 Код1 Сумма6 Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                           "Отд2 Отд1 Код3 Код2 Код1 Сумма7 Сумма6 Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                           "Отд2 Отд1 Код5 Код4 Код3 Код2 Код1 Вес5 Вес4 Вес3 Вес2 Вес1",
                           "Отд2 Отд1 Код6 Код5 Код4 Код3 Код2 Код1 Вес4 Вес3 Вес2 Вес1"});
    m_offset = Edit(this, 2);
    // Eleven characters hold the longest 32-bit number, -2147483648, sign included.
    m_autoPrint = Edit(this, 11);
    NumberField(m_department, 0, 999);
    NumberField(m_labelFormat, 1, 99);
    NumberField(m_offset, 1, 99);
    NumberField(m_autoPrint, kAny, kNone);
    m_line1 = Edit(this, 28);
    m_line2 = Edit(this, 28);
    // The labels are in bit order, lowest first; moving one would make its box switch a different
    // bit of the flags byte.
    static const char* const kFlags[8] = {"Изменение цены разрешено", "Изменение цены с сохранением изменения",
                                          "Печать номера PLU", "Печать группового кода", "Печать даты упаковки",
                                          "Печать срока годности", "Печать номера этикетки", "Печать времени упаковки"};
    Row(m_grid, this, "Номер отдела", m_department);
    Row(m_grid, this, "Номер формата этикетки", m_labelFormat);
    Row(m_grid, this, "Формат штрихового кода", m_format);
    Row(m_grid, this, "Сдвиг печати", m_offset);
    m_grid->addWidget(Flags(this, "Особенности печати", m_flags, kFlags), m_grid->rowCount(), 0, 1, 2);
    Row(m_grid, this, "Величина изменения веса для автоматической печати (гр.)", m_autoPrint);
    Row(m_grid, this, "Название магазина (1 строка)", m_line1);
    Row(m_grid, this, "Название магазина (2 строка)", m_line2);
    // Both fields accept 1 to 99, so the members start at 1 and the dialog opens with values that
    // ReadNumber takes. This must come before ShowMembers, which copies them into the edits.
    m_config.labelFormat = 1;
    m_config.offset = 1;
    FinishLayout();
    ShowMembers();
}

void CDlgServiceCas::ShowMembers() {
    m_department->setText(QString::number(m_config.department));
    m_labelFormat->setText(QString::number(m_config.labelFormat));
    // A code past the last item, such as 9, leaves the list without a choice, and Chosen then
    // keeps that code in m_config.
    m_format->setCurrentIndex(m_config.format < m_format->count() ? m_config.format : -1);
    m_offset->setText(QString::number(m_config.offset));
    m_flags.Show(m_config.flags);
    m_autoPrint->setText(QString::number(m_config.autoPrintGrams));
    m_line1->setText(Q(m_config.line1));
    m_line2->setText(Q(m_config.line2));
}

bool CDlgServiceCas::Read(CRavlSocket& link, int eqId) {
    // A failed request returns before ShowMembers, so the operator's current entries stay on
    // screen.
    if (!link.GetConfigCas(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

bool CDlgServiceCas::Validate() {
    // The numbers are gathered in locals and reach m_config only after all four were accepted, so
    // a refusal changes no member.
    long long department, labelFormat, offset, autoPrint;
    // The chain stops at the first refused field, so the operator gets one message at a time, with
    // the focus on that field.
    if (!ReadNumber(m_department, 0, 999, department) || !ReadNumber(m_labelFormat, 1, 99, labelFormat) ||
        !ReadNumber(m_offset, 1, 99, offset) || !ReadNumber(m_autoPrint, kAny, kNone, autoPrint))
        return false;
    // The cast loses nothing, because ReadNumber refuses numbers outside 32 bits even when no
    // range applies.
    m_config.department = int(department);
    m_config.labelFormat = static_cast<unsigned char>(labelFormat);
    // The current member is passed in as the value to keep, so the member has to hold the device's
    // code until this line.
    m_config.format = Chosen(m_format, m_config.format);
    m_config.offset = static_cast<unsigned char>(offset);
    m_config.flags = m_flags.Byte();
    m_config.autoPrintGrams = int(autoPrint);
    m_config.line1 = S(m_line1->text());
    m_config.line2 = S(m_line2->text());
    return true;
}

// Sends every setting, including those the operator did not touch; m_config carries them over from
// the last read.
bool CDlgServiceCas::Write(CRavlSocket& link, int eqId) { return link.SetConfigCas(eqId, m_config); }

// ------------------------------------------------------------------ Massa-K

CDlgServiceMassaK::CDlgServiceMassaK(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U(" Сервис весов \"Масса-К\""), parent) {
    // Positions 0 to 3 stand for the letters A to D in m_config. The length list below works
    // differently: its member holds the item's text, not its position.
    m_labelFormat = List(this, {"A", "B", "C", "D"});
    m_labelLength = List(this, {"00", "30", "40", "50", "60", "70", "80", "90"});
    m_weighed = Edit(this, 2);
    m_piece = Edit(this, 2);
    // The position is the code, from 0 to 15. The items at 5 and 12 read alike, and so do those at
    // 13 and 15, yet each is a code of its own; dropping one would shift or lose codes.
    m_format = List(this, {"Штриховой код не печатается",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Сумма1 Сумма2 Сумма3 Сумма4 Сумма5",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Сумма1 Сумма2 Сумма3 Сумма4 Сумма5 Сумма6",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Вес1 Вес2 Вес3 Вес4 Вес5",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Код6 Вес1 Вес2 Вес3 Вес4",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Код6 Вес1 Вес2 Вес3 Вес4 (Вес > 10000)",
                           "Группа1 Группа2 Код1 Код2 Код3 Код4 Код5 Вес1 Вес2 Вес3 Вес4 Вес5",
                           "Группа1 Группа2 Код1 Код2 Код3 Код4 Код5 Код6 Вес1 Вес2 Вес3 Вес4",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Контр.знак Вес1 Вес2 Вес3 Вес4",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Контр.знак Вес1 Вес2 Вес3 Вес4 Вес5",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 К.знак Сумма1 Сумма2 Сумма3 Сумма4",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 К.знак Сумма1 Сумма2 Сумма3 Сумма4 Сумма5",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Код6 Вес1 Вес2 Вес3 Вес4 (Вес > 10000)",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Код6 Сумма1 Сумма2 Сумма3 Сумма4",
                           "ОтдВ1 ОтдВ2 ОтдШ1 ОтдШ2 Группа1 Группа2 Код1 Код2 Код3 Код4 Код5 Код6",
                           "Отд1 Отд2 Код1 Код2 Код3 Код4 Код5 Код6 Сумма1 Сумма2 Сумма3 Сумма4"});
    m_printDate = new QCheckBox(U(" Печать даты"), this);
    m_printPrice = new QCheckBox(U(" Печать цены и стоимости"), this);
    m_printMark = new QCheckBox(U(" Печать знака сертификации"), this);
    // The five texts share one array so that ShowMembers and Validate can loop over them; index 0
    // is the certification mark code, which is shorter than the four lines after it.
    m_texts[0] = Edit(this, 4);
    for (int i = 1; i < 5; ++i) m_texts[i] = Edit(this, 24);
    Row(m_grid, this, "Формат этикетки:", m_labelFormat);
    Row(m_grid, this, "Длина этикетки:", m_labelLength);
    Row(m_grid, this, "Номер отдела для взвешиваемого товара:", m_weighed);
    Row(m_grid, this, "Номер отдела для штучного товара:", m_piece);
    Row(m_grid, this, "Формат штрихового кода:", m_format);
    // The boxes carry their own captions, so they go in the control column without a label.
    for (QCheckBox* box : {m_printDate, m_printPrice, m_printMark}) m_grid->addWidget(box, m_grid->rowCount(), 1);
    Row(m_grid, this, "Код знака сертификации:", m_texts[0]);
    Row(m_grid, this, "1 строка рекламной информации:", m_texts[1]);
    Row(m_grid, this, "2 строка рекламной информации:", m_texts[2]);
    Row(m_grid, this, "1 строка заголовка:", m_texts[3]);
    Row(m_grid, this, "2 строка заголовка:", m_texts[4]);
    // Opens the dialog with no label format chosen. If the operator sets the device without
    // choosing one, Validate turns the -1 into 0.
    m_config.labelFormat = -1;
    FinishLayout();
    ShowMembers();
}

void CDlgServiceMassaK::ShowMembers() {
    // Anything outside 0 to 3, the initial -1 included, shows as no choice.
    m_labelFormat->setCurrentIndex(m_config.labelFormat >= 0 && m_config.labelFormat < 4 ? m_config.labelFormat : -1);
    int length = -1;
    const QString text = Q(m_config.labelLength).trimmed();
    // An empty length is skipped because every string starts with an empty one, and the first item
    // would be picked wrongly.
    for (int i = 0; i < m_labelLength->count() && !text.isEmpty(); ++i)
        if (m_labelLength->itemText(i).startsWith(text)) {
            length = i;
            break;
        }
    m_labelLength->setCurrentIndex(length);
    m_weighed->setText(Q(m_config.weighedDepartment));
    m_piece->setText(Q(m_config.pieceDepartment));
    m_format->setCurrentIndex(m_config.format >= 0 && m_config.format < m_format->count() ? m_config.format : -1);
    m_printDate->setChecked(m_config.printDate != 0);
    m_printPrice->setChecked(m_config.printPrice != 0);
    m_printMark->setChecked(m_config.printMark != 0);
    // The order must be the same as in the control array and in the table of Validate; a swap in
    // one place would write a text into another setting.
    const std::string* texts[5] = {&m_config.markCode, &m_config.advert1, &m_config.advert2, &m_config.header1,
                                   &m_config.header2};
    for (int i = 0; i < 5; ++i) m_texts[i]->setText(Q(*texts[i]));
}

bool CDlgServiceMassaK::Read(CRavlSocket& link, int eqId) {
    if (!link.GetConfigMassaK(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

// Has no numeric fields to refuse, so it always returns true; the department numbers are taken as
// text, just as they stand in the edits.
bool CDlgServiceMassaK::Validate() {
    // The scale needs a letter: a format never chosen goes as "A".
    m_config.labelFormat = std::max(0, Chosen(m_labelFormat, m_config.labelFormat));
    // An untouched list leaves the member alone, so a length received as "4" and shown as "40"
    // goes back as "4". A changed list stores the item's text, or an empty string when nothing is
    // chosen.
    if (!LeftAsShown(m_labelLength))
        m_config.labelLength = m_labelLength->currentIndex() < 0 ? std::string() : S(m_labelLength->currentText());
    m_config.weighedDepartment = S(m_weighed->text());
    m_config.pieceDepartment = S(m_piece->text());
    // A negative format with no choice made becomes 0, the item that prints no barcode. A device
    // code above the list is kept, since only negative values are raised.
    m_config.format = std::max(0, Chosen(m_format, m_config.format));
    m_config.printDate = m_printDate->isChecked();
    m_config.printPrice = m_printPrice->isChecked();
    m_config.printMark = m_printMark->isChecked();
    // Pointers to the members, in the order of the control array, let one loop store the five
    // texts.
    std::string* texts[5] = {&m_config.markCode, &m_config.advert1, &m_config.advert2, &m_config.header1,
                             &m_config.header2};
    for (int i = 0; i < 5; ++i) *texts[i] = S(m_texts[i]->text());
    return true;
}

// Depends on Validate having replaced negative format codes by 0 beforehand.
bool CDlgServiceMassaK::Write(CRavlSocket& link, int eqId) { return link.SetConfigMassaK(eqId, m_config); }

// ------------------------------------------------------------------ Massa-K VPM

CDlgServiceMassaVPM::CDlgServiceMassaVPM(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U(" Сервис весов \"Масса-К\" (ВПМ)"), parent) {
    // The positions 0 to 2 are the label format codes that ShowMembers accepts.
    m_label = List(this, {" 58 x 30 мм", " 58 x 40 мм", " 58 x 60 мм"});
    m_weighedPrefix = Edit(this, 2);
    m_weighedFormat = List(this, {"Префикс + 5Код + 5Вес", "Префикс + 6Код + 4Вес"});
    m_piecePrefix = Edit(this, 2);
    m_pieceFormat = List(this, {"Префикс + 5Код + 5Кол", "Префикс + 6Код + 4Кол"});
    m_shop = Edit(this, 36);
    Row(m_grid, this, "Формат этикетки", m_label);
    // Builds one titled box with a prefix and a format and puts it on the next free row across
    // both columns. Weighed and piece goods use the same form, so the two boxes stay alike.
    auto group = [this](const char* title, QLineEdit* prefix, QComboBox* format) {
        auto* box = new QGroupBox(U(title), this);
        auto* grid = new QGridLayout(box);
        grid->addWidget(new QLabel(U("Префикс"), box), 0, 0);
        // The edit was created as a child of the dialog; adding it to the box's layout makes the
        // box its parent, and the box then owns it.
        grid->addWidget(prefix, 0, 1);
        grid->addWidget(new QLabel(U("Формат"), box), 1, 0);
        grid->addWidget(format, 1, 1);
        m_grid->addWidget(box, m_grid->rowCount(), 0, 1, 2);
    };
    group("Весовой товар", m_weighedPrefix, m_weighedFormat);
    group("Штучный товар", m_piecePrefix, m_pieceFormat);
    auto* shop = new QGroupBox(U("Название магазина"), this);
    (new QGridLayout(shop))->addWidget(m_shop, 0, 0);
    m_grid->addWidget(shop, m_grid->rowCount(), 0, 1, 2);
    // Zero selects the first item of each list, so the dialog opens with valid choices even before
    // the device is read.
    m_config.weighedFormat = m_config.pieceFormat = m_config.labelFormat = 0;
    FinishLayout();
    ShowMembers();
}

void CDlgServiceMassaVPM::ShowMembers() {
    // A code outside the three items shows as no choice and is kept by Chosen when the settings go
    // back.
    m_label->setCurrentIndex(m_config.labelFormat >= 0 && m_config.labelFormat <= 2 ? m_config.labelFormat : -1);
    m_weighedPrefix->setText(Q(m_config.weighedPrefix));
    // The two layouts have codes 0 and 1; a code of 2, for example, leaves the list blank instead
    // of showing a layout the device does not use.
    m_weighedFormat->setCurrentIndex(m_config.weighedFormat == 0 || m_config.weighedFormat == 1 ? m_config.weighedFormat : -1);
    m_piecePrefix->setText(Q(m_config.piecePrefix));
    m_pieceFormat->setCurrentIndex(m_config.pieceFormat == 0 || m_config.pieceFormat == 1 ? m_config.pieceFormat : -1);
    m_shop->setText(Q(m_config.shopName));
}

bool CDlgServiceMassaVPM::Read(CRavlSocket& link, int eqId) {
    // The controls change only when the whole configuration was received.
    if (!link.GetConfigMassaVPM(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

// Nothing is refused here: the prefixes are free text of up to two characters, and a list without
// a choice falls back to the member's present code.
bool CDlgServiceMassaVPM::Validate() {
    m_config.labelFormat = Chosen(m_label, m_config.labelFormat);
    m_config.weighedPrefix = S(m_weighedPrefix->text());
    m_config.weighedFormat = Chosen(m_weighedFormat, m_config.weighedFormat);
    m_config.piecePrefix = S(m_piecePrefix->text());
    m_config.pieceFormat = Chosen(m_pieceFormat, m_config.pieceFormat);
    m_config.shopName = S(m_shop->text());
    return true;
}

// A successful write leaves this dialog open, because the class overrides ClosesAfterWrite to
// return false.
bool CDlgServiceMassaVPM::Write(CRavlSocket& link, int eqId) { return link.SetConfigMassaVPM(eqId, m_config); }

// ------------------------------------------------------------------ Mettler Toledo

CDlgServiceMettler::CDlgServiceMettler(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U(" Сервис весов \"Mettler Toledo\""), parent) {
    // The single item is for display only: neither ShowMembers nor Validate connects this list
    // with m_config.
    m_label = List(this, {" 58 x 30 мм"});
    m_prefix = Edit(this, 2);
    m_format = List(this, {"Префикс + 5Код + 5Вес", "Префикс + 6Код + 4Вес"});
    m_shop = Edit(this, 37);
    Row(m_grid, this, "Формат этикетки", m_label);
    Row(m_grid, this, "Префикс", m_prefix);
    Row(m_grid, this, "Формат", m_format);
    auto* shop = new QGroupBox(U("Название магазина"), this);
    (new QGridLayout(shop))->addWidget(m_shop, 0, 0);
    m_grid->addWidget(shop, m_grid->rowCount(), 0, 1, 2);
    // Selects the first barcode layout for the opening state; it has to be set before ShowMembers
    // reads it.
    m_config.format = 0;
    FinishLayout();
    ShowMembers();
}

void CDlgServiceMettler::ShowMembers() {
    m_prefix->setText(Q(m_config.prefix));
    // Code 0 is five digits of code and five of weight, code 1 is six and four; any other code
    // shows no choice.
    m_format->setCurrentIndex(m_config.format == 0 || m_config.format == 1 ? m_config.format : -1);
    m_shop->setText(Q(m_config.shopName));
}

bool CDlgServiceMettler::Read(CRavlSocket& link, int eqId) {
    if (!link.GetConfigMettler(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

// Accepts whatever the controls hold, so setting always goes on to the write. An unknown format
// code survives through Chosen.
bool CDlgServiceMettler::Validate() {
    m_config.prefix = S(m_prefix->text());
    m_config.format = Chosen(m_format, m_config.format);
    m_config.shopName = S(m_shop->text());
    return true;
}

// As with the VPM scale, success does not close the dialog, so the operator can go on changing
// settings.
bool CDlgServiceMettler::Write(CRavlSocket& link, int eqId) { return link.SetConfigMettler(eqId, m_config); }

// ------------------------------------------------------------------ Shtrih-Print

CDlgServiceShtrihPrint::CDlgServiceShtrihPrint(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U("Сервис весов \"Штрих-Принт\""), parent) {
    // The index in m_lists ties a control to its label and to its member, so the label table here
    // and the member tables of ShowMembers and Validate have to keep the same order. Within a list
    // the position is the device's code.
    m_lists[0] = List(this, {"Нет", "Да", "Авто"});
    m_lists[1] = List(this, {"Этикетка", "Лента"});
    m_lists[2] = List(this, {"58x30, шк", "58x40, шк", "58x50, шк", "58x60, шк", "58x40, шк, с разметкой",
                             "58x60, шк, с разметкой", "58x30 с разметкой", "58x40 с разметкой", "58x50 с разметкой",
                             "58x60 с разметкой", "Формат 1", "Формат 2", "Формат 3"});
    m_lists[3] = List(this, {"N весов", "Групповой код", "Весовой/шт."});
    m_lists[4] = List(this, {"По номеру", "По коду"});
    m_lists[5] = List(this, {"Штрих-код не печатается",
                             "Пр2 Пр1 Код5 Код4 Код3 Код2 Код1 КС Сумма4 Сумма3 Сумма2 Сумма1",
                             "Пр2 Пр1 Код4 Код3 Код2 Код1 КС Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                             "Пр2 Пр1 Код6 Код5 Код4 Код3 Код2 Код1 Сумма4 Сумма3 Сумма2 Сумма1",
                             "Пр2 Пр1 Код5 Код4 Код3 Код2 Код1 Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                             "Пр2 Пр1 Код4 Код3 Код2 Код1 Сумма6 Сумма5 Сумма4 Сумма3 Сумма2 Сумма1",
                             "Пр2 Пр1 Код6 Код5 Код4 Код3 Код2 Код1 Вес4 Вес3 Вес2 Вес1",
                             "Пр2 Пр1 Код5 Код4 Код3 Код2 Код1 Вес5 Вес4 Вес3 Вес2 Вес1"});
    const char* listLabels[6] = {"Печать", "Тип печати", "Формат этикетки", "Тип префикса", "Доступ к ПЛУ",
                                 "Формат штрихового кода"};
    for (int i = 0; i < 6; ++i) Row(m_grid, this, listLabels[i], m_lists[i]);
    const char* checkLabels[5] = {"Фасовка", "Учет по ПЛУ", "Запись цены ПЛУ", "Изменение цены ПЛУ", "Свободная цена"};
    // All five boxes are created together but placed apart: the first goes right below the lists,
    // the other four after the number fields.
    for (int i = 0; i < 5; ++i) m_checks[i] = new QCheckBox(U(checkLabels[i]), this);
    m_grid->addWidget(m_checks[0], m_grid->rowCount(), 1);
    for (int i = 0; i < 5; ++i) {
        m_bytes[i] = Edit(this, 2);
        // The highs come from the table that Validate also uses, so what the field announces and
        // what is accepted cannot drift apart. Index 3, for instance, takes 0 to 7.
        NumberField(m_bytes[i], 0, kShtrihPrintHighs[i]);
    }
    m_autoPrint = Edit(this, 11);
    NumberField(m_autoPrint, kAny, kNone);
    Row(m_grid, this, "Весовой префикс", m_bytes[0]);
    Row(m_grid, this, "Штучный префикс", m_bytes[1]);
    Row(m_grid, this, "Итоговый префикс", m_bytes[2]);
    // Bit order again, lowest first: the first label belongs to value 1 of the byte and the last
    // to value 128.
    static const char* const kFlags[8] = {"Печать даты", "Печать времени", "Печать номера этикетки",
                                          "Печать номера весов", "Печать тары", "Печать срока годности",
                                          "Печать цены и стоимости", "Печать знака валюты"};
    m_grid->addWidget(Flags(this, "", m_flags, kFlags), m_grid->rowCount(), 0, 1, 2);
    Row(m_grid, this, "Величина изменения веса для автопечати (гр.)", m_autoPrint);
    Row(m_grid, this, "Сдвиг печати", m_bytes[3]);
    Row(m_grid, this, "Контраст", m_bytes[4]);
    // Starts at 1 because box 0 already has its place higher up in the grid.
    for (int i = 1; i < 5; ++i) m_grid->addWidget(m_checks[i], m_grid->rowCount(), 1);
    m_line1 = Edit(this, 28);
    m_line2 = Edit(this, 29);
    Row(m_grid, this, "Название магазина (1 строка)", m_line1);
    Row(m_grid, this, "Название магазина (2 строка)", m_line2);
    // Both clearing buttons have to be made before FinishLayout, which lays them out in this
    // order.
    m_clearGoods = AddClearButton(U("Удалить товары"), "CLEAR_PLU", U("Очистить таблицу товаров?"));
    m_clearTotals = AddClearButton(U("Удалить итоги"), "CLEAR_HISTORY", U("Очистить таблицу итогов?"));
    FinishLayout();
    ShowMembers();
}

void CDlgServiceShtrihPrint::ShowMembers() {
    const unsigned char lists[6] = {m_config.printMode, m_config.printType, m_config.labelFormat,
                                    m_config.prefixType, m_config.goodsAccess, m_config.format};
    // Each code is checked against its own list: 2 is valid for the print mode with three items
    // but shows no choice for the print type with two.
    for (int i = 0; i < 6; ++i) m_lists[i]->setCurrentIndex(lists[i] < m_lists[i]->count() ? lists[i] : -1);
    // The order matches kShtrihPrintHighs and the labels given to the edits: three prefixes, then
    // offset and contrast.
    const unsigned char bytes[5] = {m_config.weighedPrefix, m_config.piecePrefix, m_config.totalPrefix,
                                    m_config.offset, m_config.contrast};
    // A value above the field's limit is still shown as it came, and ReadNumber lets it go back
    // while it is left untouched.
    for (int i = 0; i < 5; ++i) m_bytes[i]->setText(QString::number(bytes[i]));
    const int checks[5] = {m_config.packing, m_config.goodsAccounting, m_config.priceRecording, m_config.priceChange,
                           m_config.freePrice};
    for (int i = 0; i < 5; ++i) m_checks[i]->setChecked(checks[i] != 0);
    m_flags.Show(m_config.printFlags);
    m_autoPrint->setText(QString::number(m_config.autoPrintGrams));
    m_line1->setText(Q(m_config.line1));
    m_line2->setText(Q(m_config.line2));
}

bool CDlgServiceShtrihPrint::Read(CRavlSocket& link, int eqId) {
    if (!link.GetConfigShtrihPrint(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

bool CDlgServiceShtrihPrint::Validate() {
    // All six numbers are read into locals before the first member changes, so a refused contrast
    // does not leave a half-updated configuration.
    long long bytes[5], autoPrint;
    for (int i = 0; i < 5; ++i)
        if (!ReadNumber(m_bytes[i], 0, kShtrihPrintHighs[i], bytes[i])) return false;
    if (!ReadNumber(m_autoPrint, kAny, kNone, autoPrint)) return false;
    // Pointers in the order of m_lists, so each chosen position is stored in the member that
    // ShowMembers read it from.
    unsigned char* lists[6] = {&m_config.printMode, &m_config.printType, &m_config.labelFormat,
                               &m_config.prefixType, &m_config.goodsAccess, &m_config.format};
    // The member is both the value to keep and the target: a print type of 5, shown as no choice,
    // is stored back as 5.
    for (int i = 0; i < 6; ++i) *lists[i] = Chosen(m_lists[i], *lists[i]);
    unsigned char* byteFields[5] = {&m_config.weighedPrefix, &m_config.piecePrefix, &m_config.totalPrefix,
                                    &m_config.offset, &m_config.contrast};
    // The cast to a byte loses nothing of an entered number, as the highest limit is 99.
    for (int i = 0; i < 5; ++i) *byteFields[i] = static_cast<unsigned char>(bytes[i]);
    // The boxes were filled by testing for nonzero, so any nonzero value read from the device is
    // written back as 1.
    int* checks[5] = {&m_config.packing, &m_config.goodsAccounting, &m_config.priceRecording, &m_config.priceChange,
                      &m_config.freePrice};
    for (int i = 0; i < 5; ++i) *checks[i] = m_checks[i]->isChecked() ? 1 : 0;
    m_config.printFlags = m_flags.Byte();
    m_config.autoPrintGrams = int(autoPrint);
    m_config.line1 = S(m_line1->text());
    m_config.line2 = S(m_line2->text());
    return true;
}

// Closes the dialog on success, since this class leaves ClosesAfterWrite at its default.
bool CDlgServiceShtrihPrint::Write(CRavlSocket& link, int eqId) { return link.SetConfigShtrihPrint(eqId, m_config); }

// ------------------------------------------------------------------ offline register

CDlgServiceLotaON::CDlgServiceLotaON(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceScale(rowset, row, U(" Сервис ОН \"Лота\""), parent) {
    auto* init = new QGroupBox(U(" Инициализация устройства "), this);
    auto* initGrid = new QGridLayout(init);
    m_date = Edit(init, 10);
    m_time = Edit(init, 5);
    m_factory = Edit(init, 8);
    const char* labels[3] = {"Дата:", "Время:", "Заводской № КСА:"};
    QLineEdit* edits[3] = {m_date, m_time, m_factory};
    for (int i = 0; i < 3; ++i) {
        // These three fields only display what the register reports; Validate and Write leave them
        // out, so they cannot be edited.
        edits[i]->setReadOnly(true);
        initGrid->addWidget(new QLabel(U(labels[i]), init), i, 0);
        initGrid->addWidget(edits[i], i, 1);
    }
    // The rows are given explicitly here, so a new block in between means renumbering the ones
    // after it.
    m_grid->addWidget(init, 0, 0, 1, 2);
    m_priceSales = new QCheckBox(U("Запретить продажи по цене"), this);
    m_grid->addWidget(m_priceSales, 1, 0, 1, 2);
    auto* sizes = new QGroupBox(U(" Размер справочника товаров  / журнала продаж"), this);
    auto* sizesGrid = new QGridLayout(sizes);
    m_sizes = new QButtonGroup(this);
    m_sizes->setExclusive(true);
    const char* variants[5] = {"4000/10000", "5100/7000", "6300/5000", "7000/3000", "8200/0"};
    for (int i = 0; i < 5; ++i) {
        auto* radio = new QRadioButton(U(variants[i]), sizes);
        // The button's id is the size variant sent to the register: "6300/5000" is variant 2.
        // Reordering the texts would change their meaning for the device.
        m_sizes->addButton(radio, i);
        sizesGrid->addWidget(radio, i, 0);
    }
    m_grid->addWidget(sizes, 2, 0, 1, 2);
    const QString caption = U("ОН \"Лота\"");
    // Unlike the scale dialogs, these buttons carry no icon and confirm a successful clearing with
    // a message of their own.
    m_clearGoods = AddClearButton(U("Очистить коды товаров"), "CLEAR_PLU", U("Очистить коды товаров?"),
                                  U("Коды товаров очищены."), caption, false);
    m_clearHistory = AddClearButton(U("Очистить историю продаж"), "CLEAR_HISTORY", U("Очистить историю продаж?"),
                                    U("История продаж очищена."), caption, false);
    // No button has the id -1, so the dialog opens without a size selected.
    m_config.sizeVariant = -1;
    FinishLayout();
    ShowMembers();
}

void CDlgServiceLotaON::ShowMembers() {
    m_date->setText(Q(m_config.date));
    m_time->setText(Q(m_config.time));
    m_factory->setText(Q(m_config.factoryNumber));
    m_priceSales->setChecked(m_config.priceSalesProhibited != 0);
    // The lookup by id gives null for a variant without a button, which leads to the branch that
    // clears the selection. Checking a button unchecks the previous one, as the group is
    // exclusive.
    if (QAbstractButton* chosen = m_sizes->button(m_config.sizeVariant)) {
        chosen->setChecked(true);
    } else if (QAbstractButton* current = m_sizes->checkedButton()) {
        // No variant: none of the buttons stays set.
        m_sizes->setExclusive(false);
        // An exclusive group does not let its checked button be unchecked, so the rule has to be
        // lifted around this call.
        current->setChecked(false);
        // Exclusivity must return at once, or the operator could check several sizes and checkedId
        // would no longer identify one.
        m_sizes->setExclusive(true);
    }
}

bool CDlgServiceLotaON::Read(CRavlSocket& link, int eqId) {
    // After a failed request the fields and the selected size remain as they were.
    if (!link.GetConfigLotaON(eqId, m_config)) return false;
    ShowMembers();
    return true;
}

// Takes only the price ban and the size, the two settings that Write sends.
bool CDlgServiceLotaON::Validate() {
    m_config.priceSalesProhibited = m_priceSales->isChecked() ? 1 : 0;
    // A variant the buttons lack shows none checked, and goes back as the register gave it.
    if (m_sizes->checkedId() >= 0) m_config.sizeVariant = m_sizes->checkedId();
    return true;
}

// Builds the command itself and sends two numbers separated by a tab: a price ban of 1 with
// variant 2 gives "1", a tab, "2". If no size was ever read or chosen, the variant goes out as -1.
bool CDlgServiceLotaON::Write(CRavlSocket& link, int eqId) {
    // Execute needs somewhere to put the reply, but only its success flag is used here.
    std::string answer;
    return link.Execute(
        ServiceLine(eqId, "SET_CONFIG", Format("%d\t%d", m_config.priceSalesProhibited, m_config.sizeVariant)), answer,
        true);
}

/*
 * Edits scale settings kept as TAB separated text in one equipment row, through four dialogs over
 * a common base. A dialog splits the text with StoredFields, fills its controls and then calls
 * ShowedStored, which remembers the fields so that Compose can put an untouched one back
 * unchanged. The button for setting runs Compose, SaveInfo and Send in that order, and a failure
 * in one stops the next. Aclas and DIGI fill their controls on request, Bizerba and Mera while
 * being constructed. Derived constructors put their controls into m_grid and call FinishLayout
 * once.
 */
#include "manager/equipment/dlg_service_params.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include <climits>

#include "common/strict_number.h"
#include "common/text.h"
#include "link/ravl_socket.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_eq_info.h"
#include "manager/equipment/eq_icons.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/field_label.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shown_value.h"
#include "manager/shell/write_wait.h"
#include "sql/sql_db_lib.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
std::string S(const QString& text) { return text.toStdString(); }

// The limit counts characters, so two digits also bound the number to 0 to 99. The pattern accepts
// an empty field. A Qt validator guards typing, not text set by code, which is why Compose checks
// stored prefixes again before they go to a scale.
QLineEdit* Edit(QWidget* parent, int limit, bool digits = false) {
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(limit);
    if (digits) {
        SetOwnValidator(edit, new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
        TellRejectedInput(edit, DigitsMessage(limit));
    } else {
        TellTooLong(edit);
    }
    return edit;
}

QComboBox* List(QWidget* parent, std::initializer_list<const char*> items) {
    auto* list = new QComboBox(parent);
    for (const char* item : items) list->addItem(U(item));
    return list;
}

void Row(QGridLayout* grid, QWidget* parent, const char* label, QWidget* control) {
    // An empty QGridLayout already reports one row, so the first control of the Mera dialog lands
    // in row 1; in the Aclas dialog row 0 holds the group and the label number follows in row 1.
    const int row = grid->rowCount();
    grid->addWidget(new QLabel(U(label), parent), row, 0);
    grid->addWidget(control, row, 1);
}

// The value of a prefix text as the parameter text stores it: two digits.
QString TwoDigits(const QString& prefix) { return QString::asprintf("%02lld", StrictField(prefix, 0, 99, 0)); }

// A group with its controls one under another.
QGroupBox* Group(QWidget* parent, const char* title, std::initializer_list<std::pair<const char*, QWidget*>> rows) {
    auto* box = new QGroupBox(U(title), parent);
    auto* grid = new QGridLayout(box);
    int r = 0;
    for (const auto& [label, control] : rows) {
        // A null label means the control brings its own caption or needs none: it starts in column
        // 0 and spans both columns.
        if (label) grid->addWidget(new QLabel(U(label), box), r, 0);
        grid->addWidget(control, r++, label ? 1 : 0, 1, label ? 1 : 2);
    }
    return box;
}

}  // namespace

CDlgServiceParams::CDlgServiceParams(CTableEquipment& rowset, int row, const QString& caption, bool withGet,
                                     QWidget* parent)
    : CDlgEdit(parent), m_rowset(rowset), m_nRow(row) {
    setWindowTitle(caption);
    setWindowIcon(EqIcon(kEqIconServiceDialog));
    m_grid = new QGridLayout;
    // Without this button m_get stays null, and FinishLayout tests for that.
    if (withGet) {
        m_get = new CButtonCtrl(U("Получить"), this);
        QIcon get = EqIcon(kEqIconGet);
        m_get->SetIcon(get, get, 16, CButtonCtrl::IconLeft);
        connect(m_get, &QPushButton::clicked, this, [this] { OnGet(); });
    }
    m_set = new CButtonCtrl(U("Установить"), this);
    QIcon set = EqIcon(kEqIconSet);
    m_set->SetIcon(set, set, 16, CButtonCtrl::IconLeft);
    connect(m_set, &QPushButton::clicked, this, [this] { OnSet(); });
}

// Until this call m_grid belongs to no layout or widget; adding it to the outer layout hands it
// over to the dialog. A second call would try to install a second layout on the same dialog.
void CDlgServiceParams::FinishLayout() {
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(m_grid);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (m_get) buttons->addWidget(m_get);
    buttons->addWidget(m_set);
    outer->addLayout(buttons);
}

// With a count of 4, the fields 21, 22, 7 and 0 joined by TABs give all four. The text 21, TAB, 22
// gives just 21, as no TAB closes the 22. A count of 2 on three joined values leaves the second
// TAB inside the last field. An empty text gives an empty list for a count above 1.
QStringList CDlgServiceParams::StoredFields(const QString& text, int count) {
    QStringList out;
    qsizetype pos = 0;
    for (int i = 0; i < count; ++i) {
        if (i == count - 1) {
            out << text.mid(pos);
            break;
        }
        const qsizetype tab = text.indexOf('\t', pos);
        if (tab < 0) break;
        out << text.mid(pos, tab - pos);
        pos = tab + 1;
    }
    return out;
}

QString CDlgServiceParams::StoredInfo() { return RowInfoText(m_rowset, m_nRow); }

// Returns 0 when the id cannot be read, without a message of its own.
int CDlgServiceParams::RowId() {
    try {
        return static_cast<int>(m_rowset.At(m_nRow, CTableEquipment::kEqId).i);
    } catch (const std::exception&) {
        return 0;
    }
}

// The result is false in each case, so that a check can return the refusal directly or end a chain
// of conditions with it.
bool CDlgServiceParams::Refuse(QWidget* control, const QString& message) {
    QMessageBox::warning(this, U("Внимание"), FieldRefusal(control, message));
    control->setFocus();
    return false;
}

// Call this after the controls are filled: what they hold at this moment is what later counts as
// left as shown.
void CDlgServiceParams::ShowedStored(const QStringList& fields) {
    m_shownFields = fields;
    MarkAllShown(this);
}

// A stored prefix 5 that nobody touched is written back as 5, while a 5 typed anew is composed as
// 05. A field beyond the end of the stored list has nothing to keep and takes the composed text.
QString CDlgServiceParams::Kept(const QWidget* control, int field, const QString& composed) const {
    return field < m_shownFields.size() && LeftAsShown(control) ? m_shownFields[field] : composed;
}

bool CDlgServiceParams::KeptNumber(QWidget* control, int field, int chosen, long long lowest, long long highest,
                                   int& value) {
    // The choice is in place before the stored text is looked at, so it stands for an edited
    // control and for a field that was not stored. For example, an untouched DIGI format stored as
    // 7 shows no choice and arrives here with chosen 0, yet value becomes 7.
    value = chosen;
    if (field >= m_shownFields.size() || !LeftAsShown(control)) return true;
    long long stored = 0;
    if (!ReadWholeIn(S(m_shownFields[field]), lowest, highest, stored)) return Unreadable(control, m_shownFields[field], lowest, highest);
    // The cast loses nothing as long as the caller's bounds lie within int, as they do in the
    // calls below.
    value = static_cast<int>(stored);
    return true;
}

bool CDlgServiceParams::SentNumber(QWidget* control, const QString& text, long long lowest, long long highest) {
    long long value = 0;
    // The number read is only a test; the callers go on to send the text itself. The order of the
    // conditions matters, since Unreadable shows a message and must run only after both tests
    // failed.
    return text.isEmpty() || ReadWholeIn(S(text), lowest, highest, value) || Unreadable(control, text, lowest, highest);
}

bool CDlgServiceParams::Unreadable(QWidget* control, const QString& text, long long lowest, long long highest) {
    // A field that takes any number (a check box's flag, a format code) says no range.
    if (lowest == INT_MIN && highest == INT_MAX) return Refuse(control, U("«%1» не целое число.").arg(text));
    return Refuse(control, U("«%1» не целое число от %2 до %3.").arg(text).arg(lowest).arg(highest));
}

bool CDlgServiceParams::SaveInfo(const QString& info) {
    // The dialog's fields first (the character shown where it was typed), then what they make.
    if (!TextsFitCodePage(this) || !TextFitsCodePage(this, info)) return false;
    // Stays false if the text is too long, so that case reaches the common refusal below without
    // touching the row or the database.
    bool saved = false;
    QString refusal = U("Ошибка сохранения параметров");
    std::string old;
    FieldValue* value = nullptr;
    try {
        value = &m_rowset.At(m_nRow, CTableEquipment::kEqInfo);
        // The old text is saved before the buffer changes, for the failure paths to restore. A
        // null field counts as empty text.
        old = value->null ? std::string() : value->s;
        const std::string bytes = Utf8ToCp1251(S(info));
        // The limit applies to the CP1251 bytes that are stored, one per character, and not to the
        // longer UTF-8 form. The TABs between the fields count too.
        if (bytes.size() <= 250) {
            value->null = false;
            value->s = bytes;
            // Off the interface thread: another connection may hold the row (the equipment list
            // is frozen for the dialog's life, OnService).
            WaitForWrite(this, m_rowset.Database(), [&, row = m_nRow](CWriteWait& wait) {
                // The inner function gets its own copy of the row number and updates the rowset it
                // is handed, not m_rowset directly.
                saved = m_rowset.WriteAside([row](CGridRowset& r) { return r.UpdateRow(row); }, wait);
            });
        }
    } catch (const CRowChanged& e) {
        // Another workplace saved the device meanwhile: nothing of it is written over.
        refusal = QString::fromStdString(Cp1251ToUtf8(e.what())) + U("\nПараметры не сохранены.");
    } catch (const CWriteGivenUp& e) {
        // Said as such; the dialog keeps what the user typed, to be set again.
        if (value) value->s = old;
        ReportDbError(this, e);
        // Returns here because the error has just been shown; going on would add the general
        // refusal as a second message.
        return false;
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) {
        // The buffer keeps what the database holds.
        if (value) value->s = old;
        QMessageBox::warning(this, QApplication::applicationName(), refusal);
    }
    return saved;
}

// The row is saved before the scale is contacted. If sending fails, the dialog stays open with the
// new text already in the database, and pressing the button again repeats both steps.
void CDlgServiceParams::OnSet() {
    QString info;
    if (!Compose(info) || !SaveInfo(info)) return;
    if (Send(RowId())) accept();
}

// ------------------------------------------------------------------ Aclas

CDlgServiceAclas::CDlgServiceAclas(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceParams(rowset, row, U(" Сервис весов \"Aclas\""), true, parent) {
    m_weighed = Edit(this, 2, true);
    m_piece = Edit(this, 2, true);
    // The position in this list is translated by OnGet and Compose: the first entry is stored as
    // 7, the second as 5. Reordering the entries means changing both.
    m_format = List(this, {"Префикс + 5Код + 5Вес", "Префикс + 6Код + 4Вес"});
    m_label = Edit(this, 1, true);
    m_grid->addWidget(Group(this, "Параметры штрих-кода",
                            {{"Префикс весового товара", m_weighed},
                             {"Префикс штучного товара", m_piece},
                             {"Формат", m_format}}),
                      0, 0, 1, 2);
    Row(m_grid, this, "Номер этикетки", m_label);
    // The stored settings are not loaded here. Until OnGet runs, no fields are remembered, so
    // Compose writes purely what the controls show.
    m_label->setText("0");
    FinishLayout();
}

void CDlgServiceAclas::OnGet() {
    // Everything is reset first because a short stored text fills just the leading controls;
    // without this the others would keep values from before.
    m_weighed->clear();
    m_piece->clear();
    m_format->setCurrentIndex(0);
    m_label->setText("0");
    const QStringList f = StoredFields(StoredInfo(), 4);
    if (f.size() > 0) SetShownText(m_weighed, f[0]);
    if (f.size() > 1) SetShownText(m_piece, f[1]);
    // A stored code the list lacks shows no choice; the number as it is stored.
    if (f.size() > 2) {
        const long long format = StrictField(f[2], INT_MIN, INT_MAX, -1);
        m_format->setCurrentIndex(format == 7 ? 0 : format == 5 ? 1 : -1);
    }
    if (f.size() > 3) SetShownText(m_label, f[3]);
    ShowedStored(f);
}

bool CDlgServiceAclas::Compose(QString& info) {
    long long label = 0;
    // An untouched label skips the range check, leaving the number at 0. That is harmless to a
    // stored label, as Kept returns its text below; if none was stored, the control shows the 0
    // set by OnGet and 0 is written.
    if (!LeftAsShown(m_label) && !ReadWholeIn(S(m_label->text()), 0, 8, label))
        return Refuse(m_label, U("Введите целое число от 0 до 8."));
    // With no choice shown this gives 0, but Kept replaces it while the list is untouched: a
    // stored 6 shows nothing and is written back as 6. Typed prefixes 21 and 22 with the first
    // format and label 3 make 21, 22, 7 and 3 joined by TABs.
    const int format = m_format->currentIndex() == 0 ? 7 : m_format->currentIndex() == 1 ? 5 : 0;
    info = Kept(m_weighed, 0, TwoDigits(m_weighed->text())) + '\t' + Kept(m_piece, 1, TwoDigits(m_piece->text())) +
           '\t' + Kept(m_format, 2, QString::number(format)) + '\t' + Kept(m_label, 3, QString::number(label));
    return true;
}

// ------------------------------------------------------------------ Bizerba

CDlgServiceBizerba::CDlgServiceBizerba(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceParams(rowset, row, U("Сервис весов \"Bizerba\""), false, parent) {
    m_weighed = Edit(this, 2, true);
    m_weighedFormat = List(this, {"Префикс + 5Код + 5Вес", "Префикс + 6Код + 4Вес"});
    m_piece = Edit(this, 2, true);
    m_pieceFormat = List(this, {"Префикс + 5Код + 5Кол-во", "Префикс + 6Код + 4Кол-во"});
    m_pricePerPiece = new QCheckBox(U("Рассчитывать цену за штуку"), this);
    SetFieldLabel(m_pricePerPiece, m_pricePerPiece->text());
    m_line1 = Edit(this, 60);
    m_line2 = Edit(this, 60);
    m_grid->addWidget(Group(this, "Параметры штрих-кода весового товара",
                            {{"Префикс", m_weighed}, {"Формат", m_weighedFormat}}),
                      0, 0);
    m_grid->addWidget(Group(this, "Параметры штрих-кода штучного товара",
                            {{"Префикс", m_piece}, {"Формат", m_pieceFormat}, {nullptr, m_pricePerPiece}}),
                      1, 0);
    m_grid->addWidget(Group(this, "Название магазина", {{nullptr, m_line1}, {nullptr, m_line2}}), 2, 0);
    // The stored settings, as far as the text reaches.
    const QStringList f = StoredFields(StoredInfo(), 7);
    if (f.size() > 0) SetShownText(m_weighed, f[0]);
    // A stored format the lists lack shows no choice.
    const auto format = [](const QString& field) { return static_cast<int>(StrictField(field, 0, 1, -1)); };
    if (f.size() > 1) m_weighedFormat->setCurrentIndex(format(f[1]));
    if (f.size() > 2) SetShownText(m_piece, f[2]);
    if (f.size() > 3) m_pieceFormat->setCurrentIndex(format(f[3]));
    // Any non-zero number checks the box; a field that does not read leaves it unchecked here and
    // is refused by Compose if still untouched.
    if (f.size() > 4) m_pricePerPiece->setChecked(StrictField(f[4], INT_MIN, INT_MAX, 0) != 0);
    if (f.size() > 5) SetShownText(m_line1, f[5]);
    if (f.size() > 6) SetShownText(m_line2, f[6]);
    FinishLayout();
    // Passes the same list that filled the controls, so the indexes 0 to 6 used by Compose match
    // it.
    ShowedStored(f);
}

bool CDlgServiceBizerba::Compose(QString& info) {
    // Everything here goes to the scale: a stored value that does not read is refused by its
    // field's name, never sent as the number it begins with.
    int perPiece = 0;
    if (!SentNumber(m_weighed, m_weighed->text(), 0, 99) ||
        !KeptNumber(m_weighedFormat, 1, std::max(0, m_weighedFormat->currentIndex()), INT_MIN, INT_MAX,
                    m_config.weightFormat) ||
        !SentNumber(m_piece, m_piece->text(), 0, 99) ||
        !KeptNumber(m_pieceFormat, 3, std::max(0, m_pieceFormat->currentIndex()), INT_MIN, INT_MAX,
                    m_config.pieceFormat) ||
        !KeptNumber(m_pricePerPiece, 4, m_pricePerPiece->isChecked() ? 1 : 0, INT_MIN, INT_MAX, perPiece))
        return false;
    // The scale gets the prefix as it stands in the control, while the row gets two digits for an
    // edited one: a typed 5 is sent as 5 and stored as 05.
    m_config.weightPrefix = S(m_weighed->text());
    m_config.piecePrefix = S(m_piece->text());
    // The flag is reduced to 0 or 1 for the scale only. An untouched stored 2 is sent as 1 and
    // stays 2 in the row.
    m_config.pricePerPiece = perPiece != 0 ? 1 : 0;
    m_config.line1 = S(m_line1->text());
    m_config.line2 = S(m_line2->text());
    info = Kept(m_weighed, 0, TwoDigits(m_weighed->text())) + '\t' +
           Kept(m_weighedFormat, 1, QString::number(m_config.weightFormat)) + '\t' +
           Kept(m_piece, 2, TwoDigits(m_piece->text())) + '\t' +
           Kept(m_pieceFormat, 3, QString::number(m_config.pieceFormat)) + '\t' +
           Kept(m_pricePerPiece, 4, QString::number(m_config.pricePerPiece)) + '\t' + Kept(m_line1, 5, m_line1->text()) +
           '\t' + Kept(m_line2, 6, m_line2->text());
    return true;
}

// Uses the m_config that Compose has just filled, so it must follow a successful Compose. Without
// an application object it returns false and the dialog stays open.
bool CDlgServiceBizerba::Send(int eqId) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app && app->Link().SetConfigBizerba(eqId, m_config);
}

// ------------------------------------------------------------------ DIGI

CDlgServiceDigi::CDlgServiceDigi(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceParams(rowset, row, U(" Сервис весов \"DIGI SM-300\""), true, parent) {
    m_extra = new QCheckBox(U("Печать дополнительной информации на этикетке"), this);
    SetFieldLabel(m_extra, m_extra->text());
    m_prefix = Edit(this, 2, true);
    m_format = List(this, {"Префикс + 5Код + 5Вес", "Префикс + 6Код + 4Вес"});
    // The two name lines are not part of the row text, which has three fields for this scale; they
    // live in m_config and go to the scale.
    m_line1 = Edit(this, 54);
    m_line2 = Edit(this, 54);
    m_grid->addWidget(m_extra, 0, 0);
    m_grid->addWidget(Group(this, "Параметры штрих-кода", {{"Префикс", m_prefix}, {"Формат", m_format}}), 1, 0);
    m_grid->addWidget(Group(this, "Название магазина", {{nullptr, m_line1}, {nullptr, m_line2}}), 2, 0);
    FinishLayout();
}

void CDlgServiceDigi::ShowMembers() {
    m_extra->setChecked(m_config.printExtra != 0);
    m_prefix->setText(QString::fromStdString(m_config.prefix));
    // The stored number equals the list position here, and a number other than 0 or 1 shows no
    // choice.
    m_format->setCurrentIndex(m_config.format == 0 || m_config.format == 1 ? m_config.format : -1);
    m_line1->setText(QString::fromStdString(m_config.line1));
    m_line2->setText(QString::fromStdString(m_config.line2));
}

void CDlgServiceDigi::OnGet() {
    // Works on a local copy, so that a failed request leaves both m_config and the controls as
    // they were.
    DigiConfig read;
    const QStringList f = StoredFields(StoredInfo(), 3);
    // A stored field that does not read shows no check or choice; "Установить" refuses it.
    if (f.size() > 0) read.printExtra = StrictField(f[0], INT_MIN, INT_MAX, 0) != 0 ? 1 : 0;
    if (f.size() > 1) read.prefix = S(f[1]);
    if (f.size() > 2) read.format = static_cast<int>(StrictField(f[2], INT_MIN, INT_MAX, -1));
    // The row text has no name lines, so the current ones are carried over; otherwise the copy
    // that replaces m_config would start with them blank.
    read.line1 = m_config.line1;
    read.line2 = m_config.line2;
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    // Nothing is shown unless the scale answered.
    if (!app || !app->Link().GetConfigDigi(RowId(), read)) return;
    m_config = read;
    ShowMembers();
    // Comes after ShowMembers, because the controls must already show the new values when they are
    // marked.
    ShowedStored(StoredFields(StoredInfo(), 3));
}

bool CDlgServiceDigi::Compose(QString& info) {
    // The three row fields go to the scale too: a stored one left as shown goes as stored (a
    // format the list lacks included) when it reads, and is refused by its field's name when not.
    int extra = 0, format = 0;
    // For an edited list the position itself is the format, 0 or 1. The lower bound of 0 turns no
    // choice into the first entry, which matters only if the stored format is not taken instead.
    if (!KeptNumber(m_extra, 0, m_extra->isChecked() ? 1 : 0, INT_MIN, INT_MAX, extra) ||
        !SentNumber(m_prefix, m_prefix->text(), 0, 99) ||
        !KeptNumber(m_format, 2, std::max(0, m_format->currentIndex()), INT_MIN, INT_MAX, format))
        return false;
    m_config.printExtra = extra != 0 ? 1 : 0;
    m_config.prefix = S(m_prefix->text());
    m_config.format = format;
    m_config.line1 = S(m_line1->text());
    m_config.line2 = S(m_line2->text());
    info = Kept(m_extra, 0, QString::number(m_config.printExtra)) + '\t' +
           Kept(m_prefix, 1, TwoDigits(m_prefix->text())) + '\t' + Kept(m_format, 2, QString::number(m_config.format));
    return true;
}

bool CDlgServiceDigi::Send(int eqId) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app && app->Link().SetConfigDigi(eqId, m_config);
}

// ------------------------------------------------------------------ Mera

CDlgServiceMera::CDlgServiceMera(CTableEquipment& rowset, int row, QWidget* parent)
    : CDlgServiceParams(rowset, row, U(" Сервис весов \"Мера\""), false, parent) {
    m_prefix = Edit(this, 2, true);
    // Keep this limit equal to the length tested in Compose and named in its message.
    m_line = Edit(this, 24);
    // Room for the whole line the label takes.
    m_line->setMinimumWidth(m_line->fontMetrics().horizontalAdvance(QString(26, QChar(0x0428))));
    Row(m_grid, this, "Префикс штрих-кода", m_prefix);
    Row(m_grid, this, "Нижняя строка текста этикетки", m_line);
    // By position, as the server reads the prefix (before the first TAB): an empty prefix is a
    // field of its own, never the line moved up into its place.
    const QStringList tokens = StoredFields(StoredInfo(), 2);
    // A stored 5, TAB and a line of text fills both controls. A text with no TAB at all yields no
    // fields, so both stay empty and Compose builds the text from the controls.
    if (tokens.size() > 0) SetShownText(m_prefix, tokens[0]);
    if (tokens.size() > 1) SetShownText(m_line, tokens[1]);
    FinishLayout();
    ShowedStored(tokens);
}

bool CDlgServiceMera::Compose(QString& info) {
    // Both go to the scale: a prefix that does not read or fit, or a line longer than the label
    // takes (stored so by another program), is refused, not sent cut.
    if (!SentNumber(m_prefix, m_prefix->text(), 0, 99)) return false;
    // Tested again although the control limits typing, since the text may have come from the row.
    // Returning here also prevents the save.
    if (m_line->text().size() > 24) return Refuse(m_line, LengthMessage(24));
    // An edited prefix is padded as text: 5 becomes 05 and an empty one 00.
    info = Kept(m_prefix, 0, m_prefix->text().rightJustified(2, '0')) + '\t' + Kept(m_line, 1, m_line->text());
    return true;
}

bool CDlgServiceMera::Send(int eqId) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    // Reads the controls directly instead of a kept configuration, so the scale gets the prefix
    // unpadded, such as 5 where the row has 05.
    return app && app->Link().SetConfigMera(eqId, MeraConfig{S(m_prefix->text()), S(m_line->text())});
}

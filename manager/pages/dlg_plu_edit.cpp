/*
 * Runs three dialogs around goods: one edits a row's values, one its label text, and one picks how
 * an import treats quantities. The caller fills m_values and m_bSections of the edit dialog and
 * runs exec(), which shows the values; OnSave reads the fields back into m_values, checks them and
 * closes with OK. The label text takes its own path: OnLabel writes it to m_values as soon as the
 * label dialog is accepted with changes. The database is only asked whether the code is taken;
 * storing the row is left to the caller.
 */
#include "manager/pages/dlg_plu_edit.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "common/text.h"
#include "manager/data/sql_fragment.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

namespace {

// One "label: field" pair in a column of the grid layout.
void Put(QGridLayout* grid, int row, int column, const char* label, QWidget* field) {
    // A pair takes two grid columns: pair column 1 has its label in grid column 2 and its field in
    // 3.
    grid->addWidget(new QLabel(QString::fromUtf8(label)), row, column * 2);
    grid->addWidget(field, row, column * 2 + 1);
}

}  // namespace

// ---------------------------------------------------------------- label text

namespace {
// Gives every line of the text, uncut, so that the lines shown and the count of hidden ones follow
// one rule. The replacement repeats because one pass misses overlapping breaks: "a\r\r\rb" first
// becomes "a\r \r\rb" and only then "a\r \r \rb".
QStringList LabelPieces(const QString& text) {
    QString copy = text;
    while (copy.contains(QStringLiteral("\r\r"))) copy.replace(QStringLiteral("\r\r"), QStringLiteral("\r \r"));
    // By now only a break at the very start or end can leave an empty piece, and that is skipped:
    // "\rA\r" gives just "A".
    return copy.split(QLatin1Char('\r'), Qt::SkipEmptyParts);
}
}  // namespace

QStringList SplitLabelText(const QString& text) {
    // Three pieces are padded with eleven empty ones; sixteen lose their last two, the 2 that
    // HiddenLabelLines reports.
    QStringList pieces = LabelPieces(text);
    while (pieces.size() > kLabelLines) pieces.removeLast();
    while (pieces.size() < kLabelLines) pieces << QString();
    return pieces;
}

int HiddenLabelLines(const QString& text) {
    return std::max(0, static_cast<int>(LabelPieces(text).size()) - kLabelLines);
}

// An empty line between two filled ones survives as a double break, while the breaks of unused
// lines at the end are trimmed: "A", "", "B" and eleven empty lines give "A\r\rB". Empty lines at
// the start go too, so the text then moves up.
QString JoinLabelLines(const QStringList& lines) { return lines.join(QLatin1Char('\r')).trimmed(); }

CDlgPluLabelEdit::CDlgPluLabelEdit(QWidget* parent) : CDlgEdit(parent) {
    setWindowTitle(QStringLiteral("Этикетка"));
    setWindowIcon(ShellIcon(206));
    static const char* const kIds[kLabelLines] = {"edit1103", "edit1105", "edit1107", "edit1111", "edit1113",
                                                  "edit1114", "edit1115", "edit1116", "edit1117", "edit1118",
                                                  "edit1119", "edit1120", "edit1121", "edit1122"};
    auto* nameBox = new QGroupBox(QStringLiteral("Название товара"), this);
    auto* infoBox = new QGroupBox(QStringLiteral("Дополнительная информация"), this);
    auto* nameLayout = new QVBoxLayout(nameBox);
    auto* infoLayout = new QVBoxLayout(infoBox);
    // m_lines follows the order of the label lines, and SetLines and Lines depend on that; the
    // first two fields go into the name box, the other twelve into the information box.
    for (int i = 0; i < kLabelLines; ++i) {
        QLineEdit* edit = MakeEdit(this, kIds[i], kLabelLineLength, false);
        edit->setMinimumWidth(420);
        (i < 2 ? nameLayout : infoLayout)->addWidget(edit);
        m_lines << edit;
    }
    auto* ok = new CButtonCtrl(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("button1015"));
    ok->SetIcon(IDI_OK, IDI_OK, 16, CButtonCtrl::IconLeft);
    // accept is virtual, so the click runs this class's override with its checks.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameBox);
    layout->addWidget(infoBox);
    layout->addWidget(ok, 0, Qt::AlignRight);
}

void CDlgPluLabelEdit::SetLines(const QStringList& lines, int hidden) {
    for (int i = 0; i < kLabelLines; ++i) {
        const QString line = i < lines.size() ? lines[i] : QString();
        // Another program may have stored a longer line: it is shown whole, never cut to fit,
        // and may be shortened; what is typed or pasted stays within the limit.
        SetLengthLimit(m_lines[i], kLabelLineLength);
        ShowText(m_lines[i], line);
    }
    // Read back from the fields, not copied from the argument, so a change the fields themselves
    // make to a text does not count as an edit.
    m_shown = Lines();
    m_hidden = hidden;
}

QStringList CDlgPluLabelEdit::Lines() const {
    QStringList out;
    for (QLineEdit* edit : m_lines) out << edit->text();
    return out;
}

void CDlgPluLabelEdit::accept() {
    if (!TextsFitCodePage(this)) return;
    // Hidden lines are lost only when an edited text replaces the stored one, so an OK without
    // edits asks nothing.
    if (m_hidden > 0 && Edited()) {
        QMessageBox ask(QMessageBox::Question, QStringLiteral("Внимание"),
                        QStringLiteral("Строки текста этикетки после 14-й (%1) будут удалены.\n"
                                       "Сохранить изменения?")
                            .arg(m_hidden),
                        QMessageBox::Yes | QMessageBox::No, this);
        // A hasty Enter must not delete lines, and closing the question any other way than with
        // Yes keeps the dialog open.
        ask.setDefaultButton(QMessageBox::No);
        if (ask.exec() != QMessageBox::Yes) return;
    }
    CDlgEdit::accept();
}

// ---------------------------------------------------------------- goods edit

CDlgPluEdit::CDlgPluEdit(ISqlDbLib& db, bool addMode, QWidget* parent)
    : CDlgEdit(parent), m_db(db), m_bAddMode(addMode) {
    setWindowTitle(addMode ? QStringLiteral(" Введите параметры товара") : QStringLiteral(" Изменение параметров товара"));
    setWindowIcon(ShellIcon(addMode ? 184 : 185));
    m_code = MakeEdit(this, "edit1070", 18, false);
    m_section = MakeEdit(this, "edit1071", 4, false);
    m_department = MakeEdit(this, "edit1072", 3, true);
    m_name = MakeEdit(this, "edit1075", 60, false);
    m_price = MakeEdit(this, "edit1076", 0, true);
    // The limits of the numbers are set in these calls; ReadValues has no range checks of its own,
    // so a new limit belongs here.
    NumberOnly(m_price, "plu", "price", 0);
    m_step = MakeEdit(this, "edit1084", 0, true);
    NumberOnly(m_step, "plu", "sq", 0);
    m_quantity = MakeEdit(this, "edit1083", 0, true);
    NumberOnly(m_quantity, "plu", "q");
    m_tolerance = MakeEdit(this, "edit1087", 0, true);
    NumberOnly(m_tolerance, "plu", "dq", 0);
    m_discount = MakeEdit(this, "edit1077", 0, true);
    NumberOnly(m_discount, "plu", "discount", -100, 100);
    m_barCode = MakeEdit(this, "edit1073", 18, false);
    m_hours = MakeEdit(this, "edit1218", 0, true);
    NumberOnly(m_hours, "plu", "bHours", 0);
    m_taxGroup = MakeEdit(this, "edit1081", 3, true);
    m_goodsGroup = MakeEdit(this, "edit1162", 10, true);
    m_markingType = MakeEdit(this, "edit1163", 0, true);
    NumberOnly(m_markingType, "plu", "isMarkers", 0, 3);
    m_markingFlag = MakeEdit(this, "edit1165", 0, true);
    NumberOnly(m_markingFlag, "plu", "typeMarker", 0, 3);
    NumberOnly(m_department, "plu", "department", 1);
    NumberOnly(m_taxGroup, "plu", "taxGroup");
    NumberOnly(m_goodsGroup, "plu", "pluGroup", 0, kHighestGoodsGroup);
    m_discountOn = new QCheckBox(QStringLiteral("Скидка:"), this);
    m_discountOn->setObjectName(QStringLiteral("check1161"));
    m_expiryOn = new QCheckBox(QStringLiteral("Годен до"), this);
    m_expiryOn->setObjectName(QStringLiteral("check1142"));
    m_blocked = new QCheckBox(QStringLiteral("Товар заблокирован"), this);
    m_blocked->setObjectName(QStringLiteral("check1088"));
    m_expiry = MakeDateEdit(this, "date1052");

    auto* grid = new QGridLayout;
    Put(grid, 0, 0, "Код товара:", m_code);
    Put(grid, 0, 1, "Секция:", m_section);
    Put(grid, 1, 0, "Название товара:", m_name);
    Put(grid, 1, 1, "Отдел:", m_department);
    Put(grid, 2, 0, "Штрих-код:", m_barCode);
    Put(grid, 2, 1, "Цена:", m_price);
    Put(grid, 3, 0, "Кол-во:", m_quantity);
    Put(grid, 3, 1, "Дискретность количества:", m_step);
    Put(grid, 4, 0, "Допуск:", m_tolerance);
    // The check box stands where a pair has its label, which is why this row and the expiry row
    // below do not use Put for it.
    grid->addWidget(m_discountOn, 4, 2);
    grid->addWidget(m_discount, 4, 3);
    grid->addWidget(m_expiryOn, 5, 0);
    grid->addWidget(m_expiry, 5, 1);
    Put(grid, 5, 1, "Срок годности (часов)", m_hours);
    Put(grid, 6, 0, "Налоговая группа:", m_taxGroup);
    Put(grid, 6, 1, "Товарная группа", m_goodsGroup);
    Put(grid, 7, 0, "Тип маркировки", m_markingType);
    Put(grid, 7, 1, "Признак маркировки", m_markingFlag);
    grid->addWidget(m_blocked, 8, 0, 1, 2);
    grid->setColumnMinimumWidth(1, 200);
    // A long name reads whole: the field holds nine tenths of its most letters.
    m_name->setMinimumWidth(m_name->fontMetrics().horizontalAdvance(QString(LengthLimit(m_name) * 9 / 10, u'о')));
    grid->setColumnMinimumWidth(3, 130);

    m_save = MakeDialogButton(this, "Сохранить", "button1015", 198);
    m_labelButton = MakeDialogButton(this, "Этикетка", "button1017", 206);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_labelButton);
    buttons->addWidget(m_save);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    connect(m_save, &QPushButton::clicked, this, &CDlgPluEdit::OnSave);
    connect(m_labelButton, &QPushButton::clicked, this, &CDlgPluEdit::OnLabel);
    // clicked comes from the user's action and not from setChecked, so ShowValues can set the
    // boxes without these handlers wiping the loaded discount or hours.
    connect(m_discountOn, &QCheckBox::clicked, this, [this](bool on) {
        if (!on) m_discount->setText(QStringLiteral("0"));
        UpdateEnabled();
    });
    // Choosing a date gives up the hours. Clearing the box leaves the date in its disabled field,
    // ready if the box is ticked again.
    connect(m_expiryOn, &QCheckBox::clicked, this, [this](bool on) {
        if (on) m_hours->setText(QStringLiteral("0"));
        UpdateEnabled();
    });
}

CDlgPluEdit::~CDlgPluEdit() = default;

// Null when no line edit has this object name.
QLineEdit* CDlgPluEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

// Any hours other than 0, negative ones included, win over the date. The date goes back to now, so
// ticking the box later starts from today.
void CDlgPluEdit::Values::OneShelfLife() {
    if (hours == 0) return;
    expiryOn = false;
    expiry = QDateTime::currentDateTime();
}

// The fields are filled here because the caller sets m_values after construction; changes to
// m_values while the dialog runs are not shown.
int CDlgPluEdit::exec() {
    m_values.OneShelfLife();
    ShowValues();
    m_code->setFocus();
    return CDlgEdit::exec();
}

void CDlgPluEdit::ShowValues() {
    const Values& v = m_values;
    ShowText(m_code, v.code);
    ShowText(m_section, v.section);
    ShowText(m_name, v.name);
    ShowText(m_barCode, v.barCode);
    ShowNumber(m_department, v.department);
    ShowNumber(m_price, v.price);
    ShowNumber(m_step, v.quantityStep);
    ShowNumber(m_quantity, v.quantity);
    ShowNumber(m_tolerance, v.tolerance);
    m_discountOn->setChecked(v.discountOn);
    ShowNumber(m_discount, v.discount);
    m_expiryOn->setChecked(v.expiryOn);
    m_expiry->setDate(v.expiry.date());
    ShowNumber(m_hours, v.hours);
    ShowNumber(m_taxGroup, v.taxGroup);
    ShowNumber(m_goodsGroup, v.goodsGroup);
    m_blocked->setChecked(v.blocked);
    ShowNumber(m_markingType, v.markingType);
    ShowNumber(m_markingFlag, v.markingFlag);
    // setChecked does not run the click handlers, so the enabled state has to be brought in line
    // here.
    UpdateEnabled();
}

// Exactly one of expiry date and hours is open for input at a time.
void CDlgPluEdit::UpdateEnabled() {
    m_discount->setEnabled(m_discountOn->isChecked());
    m_expiry->setEnabled(m_expiryOn->isChecked());
    m_hours->setEnabled(!m_expiryOn->isChecked());
}

// Works on a copy, so a refused field leaves m_values untouched. The copy starts from m_values to
// carry over what no field here shows: the key, the label and its edited mark.
bool CDlgPluEdit::ReadValues() {
    Values v = m_values;
    double n = 0;
    v.code = m_code->text();
    v.section = m_section->text();
    v.name = m_name->text();
    v.barCode = m_barCode->text();
    // Whole numbers pass through the double n and are cast to int. The order of the reads decides
    // which of several bad fields is reported first.
    if (!ReadNumber(this, m_department, n)) return false;
    v.department = static_cast<int>(n);
    // A goods quantity may go below zero; a price, a step or a tolerance may not.
    if (!ReadNumber(this, m_price, v.price)) return false;
    if (!ReadNumber(this, m_step, v.quantityStep)) return false;
    if (!ReadNumber(this, m_quantity, v.quantity)) return false;
    if (!ReadNumber(this, m_tolerance, v.tolerance)) return false;
    v.discountOn = m_discountOn->isChecked();
    if (!ReadNumber(this, m_discount, v.discount)) return false;
    v.expiryOn = m_expiryOn->isChecked();
    // The field holds only a day, so a stored time of 15:30 comes back as 00:00.
    v.expiry = QDateTime(m_expiry->date(), QTime(0, 0));
    if (!ReadNumber(this, m_hours, n)) return false;
    v.hours = static_cast<int>(n);
    if (!ReadNumber(this, m_taxGroup, n)) return false;
    v.taxGroup = static_cast<int>(n);
    if (!ReadNumber(this, m_goodsGroup, n)) return false;
    v.goodsGroup = static_cast<int>(n);
    v.blocked = m_blocked->isChecked();
    if (!ReadNumber(this, m_markingType, n)) return false;
    v.markingType = static_cast<int>(n);
    if (!ReadNumber(this, m_markingFlag, n)) return false;
    v.markingFlag = static_cast<int>(n);
    m_values = v;
    return true;
}

// The focus moves once the message is closed, so the user lands on the field to correct.
bool CDlgPluEdit::Refuse(const char* text, QWidget* focus, const char* caption) {
    QMessageBox::warning(this, QString::fromUtf8(caption), QString::fromUtf8(text));
    focus->setFocus();
    return false;
}

// Counts other rows with this code, within the section when sections are on. The trimming is done
// in m_values itself, so the caller gets the same text that was compared.
bool CDlgPluEdit::CodeInUse() {
    const ISqlDialect& d = m_db.Dialect();
    m_values.code = m_values.code.trimmed();
    SqlFragment count{"SELECT COUNT(*) FROM " + d.Table("plu") + " WHERE " + d.Ident("plu") + " = ?", {}};
    // OnSave has already made sure the texts fit the code page. Parameters must be added in the
    // order of their question marks.
    count.params.push_back(SqlValue::Text(ToCp1251(m_values.code)));
    if (m_bSections) {
        m_values.section = m_values.section.trimmed();
        count.sql += " AND " + d.Ident("sectionId") + " = ?";
        count.params.push_back(SqlValue::Text(ToCp1251(m_values.section)));
    }
    // A changed row must not count itself, or saving it with its code unchanged would be refused.
    if (!m_bAddMode) {
        count.sql += " AND " + d.Ident("pluId") + " <> ?";
        count.params.push_back(SqlValue::Int(m_values.key));
    }
    return QueryNumbers(m_db, count, 1, ReadFor::Save)[0] > 0;
}

void CDlgPluEdit::OnSave() {
    if (!TextsFitCodePage(this) || !ReadValues()) return;
    // A reference, so it also sees the trimming done by CodeInUse.
    const Values& v = m_values;
    // The void cast lets a function without a result return straight from the refusal. The checks
    // needing no database come first.
    if (v.code.isEmpty()) return void(Refuse("Введите код товара.", m_code));
    if (m_bSections && v.section.isEmpty()) return void(Refuse("Введите номер секции.", m_section));
    if (v.name.isEmpty()) return void(Refuse("Введите название товара.", m_name));
    // Type 2 with flag 0 is refused; flag 3 with type 0 passes.
    if (v.markingType > 0 && v.markingFlag == 0) return void(Refuse("Введите признак маркировки.", m_markingFlag));
    // A failed query is reported and the dialog stays open with the input kept, so the user can
    // try again.
    try {
        if (CodeInUse()) return void(Refuse("Совпадение кода товара", m_code, "Внимание"));
    } catch (...) {
        ReportCurrentException(this);
        return;
    }
    accept();
}

void CDlgPluEdit::OnLabel() {
    CDlgPluLabelEdit dlg(this);
    // Both arguments come from the current label, so reopening the dialog shows earlier edits even
    // before the row is saved.
    dlg.SetLines(SplitLabelText(m_values.label), HiddenLabelLines(m_values.label));
    // OK without a change leaves the text exactly as stored, lines past the fourteenth included.
    if (dlg.exec() == QDialog::Accepted && dlg.Edited()) {
        m_values.label = JoinLabelLines(dlg.Lines());
        // Stays set once an edit is accepted, even if a later one restores the first text.
        m_values.labelEdited = true;
    }
    setFocus();
}

// ---------------------------------------------------------------- import mode

CDlgPluLoad::CDlgPluLoad(QWidget* parent) : CDlgEdit(parent) {
    setWindowTitle(QStringLiteral("Загрузка товаров"));
    setWindowIcon(ShellIcon(184));
    auto* overwrite = new QRadioButton(QStringLiteral(" c перезаписью количества"), this);
    overwrite->setObjectName(QStringLiteral("radio1182"));
    auto* add = new QRadioButton(QStringLiteral(" c суммированием количества"), this);
    add->setObjectName(QStringLiteral("radio1183"));
    overwrite->setChecked(true);
    // The position in the list is the mode: 0 overwrites, 1 adds. Sharing one parent makes the two
    // buttons exclusive.
    m_choices = {overwrite, add};
    m_continue = MakeDialogButton(this, "Продолжить", "button1015", IDI_OK);
    m_cancel = MakeDialogButton(this, "Отмена", "button2", 153);
    connect(m_continue, &QPushButton::clicked, this, &CDlgPluLoad::OnContinue);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_continue);
    buttons->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(overwrite);
    layout->addWidget(add);
    layout->addLayout(buttons);
}

// Null for a mode other than 0 or 1.
QWidget* CDlgPluLoad::Choice(int mode) const { return m_choices.value(mode); }

void CDlgPluLoad::OnContinue() {
    // Set only here: after a cancel m_nMode is still 0, the same as overwrite, so the caller must
    // look at the result of exec() first.
    m_nMode = qobject_cast<QRadioButton*>(m_choices.value(1))->isChecked() ? 1 : 0;
    accept();
}

bool CDlgPluLoad::PreTranslateMessage(QWidget* focus, QKeyEvent* key) {
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // With the focus on a radio button Enter still continues. Alt+Enter, and Enter on the cancel
    // button, are left to the base.
    if (enter && !(key->modifiers() & Qt::AltModifier) && focus != m_cancel) {
        m_continue->click();
        return true;
    }
    return CDlgEdit::PreTranslateMessage(focus, key);
}

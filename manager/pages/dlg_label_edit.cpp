/*
 * Edits one queued label through member fields that the caller fills before exec and reads after
 * acceptance. exec copies them into the controls, and OnSave copies number, count and date back
 * once both numbers are valid. The label text is changed in a second dialog, and m_bLinesEdited
 * tells the caller whether the stored text has to be replaced. Nothing is written to the database
 * here.
 */
#include "manager/pages/dlg_label_edit.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "common/money.h"
#include "manager/pages/dlg_plu_edit.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"

// Brings the list to exactly kLabelLines entries, dropping extra ones and padding with empty ones,
// so the number of breaks is constant. "A", "B" becomes "A\rB" followed by one break for each
// missing line.
QString JoinQueueLabelLines(const QStringList& lines) {
    QStringList all = lines.mid(0, kLabelLines);
    while (all.size() < kLabelLines) all << QString();
    return all.join(QLatin1Char('\r'));
}

namespace {
QLineEdit* MakeRowEdit(QWidget* parent, const char* id, bool readOnly) {
    QLineEdit* edit = MakeEdit(parent, id, 0, false);
    edit->setReadOnly(readOnly);
    return edit;
}

// Nine digits fit a 32-bit int, so the cast in OnSave cannot overflow.
constexpr double kHighestNpp = 999999999;
}  // namespace

CDlgLabelEdit::CDlgLabelEdit(QWidget* parent) : CDlgEdit(parent) {
    setWindowTitle(QStringLiteral("Изменение данных"));
    setWindowIcon(ShellIcon(185));
    for (int i = 0; i < kLabelLines; ++i) m_lines << QString();
    m_npp = MakeRowEdit(this, "edit1141", false);
    NumberOnly(m_npp, "label", "npp", 1, kHighestNpp);
    // Read-only because the page finds the row again by this code after saving.
    m_code = MakeRowEdit(this, "edit1070", true);
    m_linesButton = new CButtonCtrl(QStringLiteral("..."), this);
    m_linesButton->setObjectName(QStringLiteral("button1038"));
    m_linesButton->setMaximumWidth(30);
    m_line1 = MakeRowEdit(this, "edit1075", true);
    m_price = MakeRowEdit(this, "edit1076", true);
    m_price->setAlignment(Qt::AlignRight);
    m_count = MakeRowEdit(this, "edit1083", false);
    NumberOnly(m_count, "label", "q", 0);
    m_dateOn = new QCheckBox(QStringLiteral("Годен до"), this);
    m_dateOn->setObjectName(QStringLiteral("check1142"));
    m_dateEdit = MakeDateEdit(this, "date1052");
    m_save = MakeDialogButton(this, "Сохранить", "button1015", 198);

    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };
    auto* grid = new QGridLayout;
    grid->addWidget(label("№ п/п"), 0, 0);
    grid->addWidget(m_npp, 0, 1);
    grid->addWidget(label("Код товара"), 0, 2);
    grid->addWidget(m_code, 0, 3, 1, 3);
    grid->addWidget(m_linesButton, 1, 0);
    grid->addWidget(m_line1, 1, 1, 1, 5);
    grid->addWidget(label("Цена"), 2, 0);
    grid->addWidget(m_price, 2, 1);
    grid->addWidget(label("Кол-во"), 2, 2);
    grid->addWidget(m_count, 2, 3);
    grid->addWidget(m_dateOn, 2, 4);
    grid->addWidget(m_dateEdit, 2, 5);
    grid->setColumnMinimumWidth(5, 110);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_save, 0, Qt::AlignHCenter);

    connect(m_save, &QPushButton::clicked, this, &CDlgLabelEdit::OnSave);
    connect(m_linesButton, &QPushButton::clicked, this, &CDlgLabelEdit::OnEditLines);
    connect(m_dateOn, &QCheckBox::toggled, m_dateEdit, &QWidget::setEnabled);
}

// Searches by object name, such as "edit1141", and returns null when no edit has that name.
QLineEdit* CDlgLabelEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

void CDlgLabelEdit::ShowValues() {
    ShowNumber(m_npp, m_nNpp);
    m_code->setText(m_strCode);
    ShowText(m_line1, m_lines.value(0));
    // Kopecks always, and every decimal a price stored with more has.
    m_price->setText(FormatNumber(m_dPrice, std::max(2, DecimalPlaces(m_dPrice)), QChar(), false, false));
    ShowNumber(m_count, m_nCount);
    m_dateOn->setChecked(m_bDateOn);
    m_dateEdit->setDate(m_date);
    // Needed besides the toggled connection, which stays silent when setChecked does not change
    // the box.
    m_dateEdit->setEnabled(m_bDateOn);
}

// The caller may have replaced m_lines with a shorter list, so it is padded again before being
// shown.
int CDlgLabelEdit::exec() {
    while (m_lines.size() < kLabelLines) m_lines << QString();
    ShowValues();
    m_npp->setFocus();
    return CDlgEdit::exec();
}

void CDlgLabelEdit::OnSave() {
    double npp = 0, count = 0;
    // Both numbers are read before any field is assigned, so a bad entry leaves the dialog open
    // and the fields unchanged.
    if (!ReadNumber(this, m_npp, npp)) return;
    if (!ReadNumber(this, m_count, count)) return;
    m_nNpp = static_cast<int>(npp);
    m_nCount = static_cast<int>(count);
    m_bDateOn = m_dateOn->isChecked();
    m_date = m_dateEdit->date();
    accept();
}

void CDlgLabelEdit::OnEditLines() {
    CDlgPluLabelEdit dlg(this);
    // The count of hidden lines belongs to the stored text; after an edit m_lines has replaced
    // that text, so 0 is passed.
    dlg.SetLines(m_lines, m_bLinesEdited ? 0 : m_nHiddenLines);
    // Accepting without a change leaves m_bLinesEdited alone, and the stored text is not
    // rewritten.
    if (dlg.exec() != QDialog::Accepted || !dlg.Edited()) return;
    m_lines = dlg.Lines();
    m_bLinesEdited = true;
    ShowText(m_line1, m_lines.value(0));
}

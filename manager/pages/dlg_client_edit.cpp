/*
 * Edits one client's values in a modal dialog and accepts them only when they are complete and the
 * code is not taken. The caller fills m_values before exec, which copies them into the fields;
 * OnSave reads the fields back and closes the dialog with accept. The dialog queries the database
 * only for the duplicate test and does not write the client itself, so saving m_values is left to
 * the caller.
 */
#include "manager/pages/dlg_client_edit.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>
#include <limits>

#include "common/text.h"
#include "manager/data/sql_fragment.h"
#include "manager/pages/page_sql.h"
#include "manager/pages/page_util.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/error_box.h"
#include "manager/shell/shell_icons.h"

// The mode chooses the title and icon here, and later whether CodeInUse leaves out the client's
// own row.
CDlgClientEdit::CDlgClientEdit(ISqlDbLib& db, bool addMode, QWidget* parent)
    : CDlgEdit(parent), m_db(db), m_bAddMode(addMode) {
    setWindowTitle(addMode ? QStringLiteral(" Введите параметры клиента") : QStringLiteral(" Изменение параметров клиента"));
    setWindowIcon(ShellIcon(addMode ? 184 : 185));
    // Made in tab order.
    m_code = MakeEdit(this, "edit1091", 13, false);
    m_discount = MakeEdit(this, "edit1077", 0, true);
    // A discount is limited to the range from -100 to 100; the credit and the sum are given no
    // limits of their own here.
    NumberOnly(m_discount, "client", "discount", -100, 100);
    m_name = MakeEdit(this, "edit1090", 40, false);
    m_credit = MakeEdit(this, "edit1095", 0, true);
    NumberOnly(m_credit, "client", "credit");
    m_sum = MakeEdit(this, "edit1078", 0, true);
    NumberOnly(m_sum, "client", "accumSumma");
    m_track2 = MakeEdit(this, "edit1163", 40, false);
    m_note = MakeEdit(this, "edit1152", 100, false);
    m_save = MakeDialogButton(this, " Сохранить", "button1015", 198);

    auto label = [this](const char* text) { return new QLabel(QString::fromUtf8(text), this); };
    auto* grid = new QGridLayout;
    grid->addWidget(label("Код клиента:"), 0, 0);
    grid->addWidget(m_code, 0, 1);
    grid->addWidget(label("Скидка:"), 0, 2, Qt::AlignRight);
    grid->addWidget(m_discount, 0, 3);
    grid->addWidget(label("Название клиента:"), 1, 0, 1, 4);
    grid->addWidget(m_name, 2, 0, 1, 4);
    grid->addWidget(label("Кредит:"), 3, 0);
    grid->addWidget(m_credit, 3, 1);
    grid->addWidget(label("Накопленная сумма:"), 3, 2, Qt::AlignRight);
    grid->addWidget(m_sum, 3, 3);
    grid->addWidget(label("Дорожка 2:"), 4, 0);
    grid->addWidget(m_track2, 4, 1, 1, 3);
    grid->addWidget(label("Примечание"), 5, 0, 1, 4, Qt::AlignHCenter);
    grid->addWidget(m_note, 6, 0, 1, 4);
    grid->setColumnMinimumWidth(1, 120);
    grid->setColumnMinimumWidth(3, 110);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(m_save, 0, Qt::AlignHCenter);
    connect(m_save, &QPushButton::clicked, this, &CDlgClientEdit::OnSave);
}

// Finds a field by the object name given in the constructor; the result is null when no line edit
// has that name.
QLineEdit* CDlgClientEdit::Field(const char* name) const { return findChild<QLineEdit*>(QString::fromLatin1(name)); }

// The fields are filled on each run, so m_values must be set before this call; later changes to it
// do not show.
int CDlgClientEdit::exec() {
    const Values& v = m_values;
    ShowText(m_code, v.code);
    ShowNumber(m_discount, v.discount);
    ShowText(m_name, v.name);
    ShowNumber(m_credit, v.credit);
    ShowNumber(m_sum, v.sum);
    ShowText(m_note, v.note);
    ShowText(m_track2, v.track2);
    m_code->setFocus();
    return CDlgEdit::exec();
}

// The caption chooses the look as well as the title: "Внимание" brings the warning icon, another
// caption a box without one. Focus goes to the field at fault once the box is closed.
bool CDlgClientEdit::Refuse(const char* text, QWidget* focus, const char* caption) {
    if (qstrcmp(caption, "Внимание") == 0)
        QMessageBox::warning(this, QString::fromUtf8(caption), QString::fromUtf8(text));
    else
        QMessageBox(QMessageBox::NoIcon, QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok, this)
            .exec();
    focus->setFocus();
    return false;
}

bool CDlgClientEdit::CodeInUse(const QString& code) {
    const ISqlDialect& d = m_db.Dialect();
    // The code is bound, so a quote in it is just a character of the code.
    SqlFragment count{"SELECT COUNT(*) FROM " + d.Table("client") + " WHERE " + d.Ident("code") + " = ?", {}};
    count.params.push_back(SqlValue::Text(ToCp1251(code)));
    // When an existing client is changed, its own row is left out; otherwise saving with the code
    // unchanged would count 1 and be refused. The id is added after the code because the
    // parameters follow the order of the question marks.
    if (!m_bAddMode) {
        count.sql += " AND " + d.Ident("clientId") + " <> ?";
        count.params.push_back(SqlValue::Int(m_values.clientId));
    }
    return QueryNumbers(m_db, count, 1, ReadFor::Save)[0] > 0;
}

void CDlgClientEdit::OnSave() {
    if (!TextsFitCodePage(this)) return;
    // Works on a copy, so a number that cannot be read leaves m_values untouched. The copy also
    // carries over clientId, which has no field here but is needed by CodeInUse.
    Values v = m_values;
    v.code = m_code->text();
    v.name = m_name->text();
    v.note = m_note->text();
    v.track2 = m_track2->text();
    if (!ReadNumber(this, m_discount, v.discount)) return;
    if (!ReadNumber(this, m_credit, v.credit)) return;
    if (!ReadNumber(this, m_sum, v.sum)) return;
    // From here on m_values holds the typed values even if a test below refuses them; the dialog
    // stays open, and the next save reads all fields again.
    m_values = v;
    // Blanks only count as filled in here; the code is cut before the duplicate test.
    if (v.code.isEmpty()) return void(Refuse("Введите код клиента.", m_code, "Ошибка"));
    if (v.name.isEmpty()) return void(Refuse("Введите название клиента.", m_name, "Ошибка"));
    // A code typed as " 12 " is tested and kept as "12", so the value compared with the table is
    // the one the caller gets.
    m_values.code = v.code.trimmed();
    try {
        if (CodeInUse(m_values.code)) return void(Refuse("Совпадение кода клиента", m_code, "Внимание"));
    } catch (...) {
        // A failed query is shown and the dialog stays open with the input intact; without the
        // test having passed, the code must not be accepted.
        ReportCurrentException(this);
        return;
    }
    accept();
}

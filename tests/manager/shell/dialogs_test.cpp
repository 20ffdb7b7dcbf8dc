#include "tests/manager/shell/dialogs_test.h"

#include <QDateEdit>
#include <QLineEdit>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_date_time.h"
#include "manager/shell/dlg_password.h"
#include "tests/manager/shell/shell_test.h"

void DialogsTest::passwordPrompt()
{
    CDlgPassword dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Введите пароль"));
    QVERIFY(ShowActive(&dlg));
    QLineEdit* edit = dlg.Edit();
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    // An eleventh character cannot be typed.
    TypeText(edit, QStringLiteral("Пароль1234X"));
    QCOMPARE(edit->text(), QStringLiteral("Пароль1234"));
    SaveScreenshot(&dlg, "dlg_password");
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.m_strPassword, QStringLiteral("Пароль1234"));

    // An empty password is an answer too.
    CDlgPassword empty;
    QVERIFY(ShowActive(&empty));
    QTest::keyClick(empty.Edit(), Qt::Key_Enter);
    QCOMPARE(empty.result(), int(QDialog::Accepted));
    QCOMPARE(empty.m_strPassword, QString());
}

void DialogsTest::passwordPromptCancels()
{
    CDlgPassword dlg;
    QVERIFY(ShowActive(&dlg));
    TypeText(dlg.Edit(), QStringLiteral("abc"));
    QTest::keyClick(dlg.Edit(), Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(dlg.m_strPassword, QString());
}

void DialogsTest::dateTimeDialogSets()
{
    CDlgDateTime dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Установка даты и времени"));
    dlg.m_date = QDateTime(QDate(2026, 12, 12), QTime(13, 45, 10));
    dlg.m_time = dlg.m_date;
    QVERIFY(ShowActive(&dlg));
    QCOMPARE(dlg.DatePicker()->date(), QDate(2026, 12, 12));
    QCOMPARE(dlg.TimePicker()->time(), QTime(13, 45, 10));
    SaveScreenshot(&dlg, "dlg_date_time");

    // Enter moves between the controls; "Установить" takes both values.
    dlg.DatePicker()->setFocus();
    dlg.DatePicker()->setDate(QDate(2027, 1, 31));
    QTest::keyClick(dlg.DatePicker(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), dlg.TimePicker());
    dlg.TimePicker()->setTime(QTime(8, 5, 0));
    QTest::keyClick(dlg.TimePicker(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), dlg.SetButton());
    QVERIFY(dlg.isVisible());
    QTest::keyClick(dlg.SetButton(), Qt::Key_Return);
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(dlg.m_date.date(), QDate(2027, 1, 31));
    QCOMPARE(dlg.m_time.time(), QTime(8, 5, 0));
}

void DialogsTest::dateTimeDialogEscapeKeepsValues()
{
    CDlgDateTime dlg;
    const QDateTime now(QDate(2026, 12, 12), QTime(13, 45, 10));
    dlg.m_date = now;
    dlg.m_time = now;
    QVERIFY(ShowActive(&dlg));
    dlg.DatePicker()->setDate(QDate(2020, 1, 1));
    dlg.TimePicker()->setTime(QTime(1, 1, 1));
    QTest::keyClick(dlg.TimePicker(), Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(dlg.m_date, now);
    QCOMPARE(dlg.m_time, now);
}

/*
 * Sends simulated keys to a CDlgEdit dialog and checks where the focus lands, what the fields keep
 * and how the dialog ends. Each test builds its own Form and shows it through ShowActive before
 * the first key, because the focus checks need an active window. The outcome is then read from the
 * application's focus widget, the field contents and the dialog's result, so no test depends on
 * another.
 */
#include "tests/manager/shell/dlg_edit_test.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_edit.h"
#include "tests/manager/shell/shell_test.h"

namespace {

// A filter-like form: two edits around a combo box, a multi-line note and an OK button.
struct Form {
    // Must stay the first member: the initialisers below pass its address as the parent. As parent
    // it also deletes the widgets, so the raw pointers need no cleanup.
    CDlgEdit dlg;
    // Qt's default tab order is the order of creation, so the order of these members is the focus
    // chain the tests expect: first, combo, second, note, ok.
    QLineEdit* first = new QLineEdit(&dlg);
    QComboBox* combo = new QComboBox(&dlg);
    QLineEdit* second = new QLineEdit(&dlg);
    QPlainTextEdit* note = new QPlainTextEdit(&dlg);
    CButtonCtrl* ok = new CButtonCtrl(QStringLiteral("Установить"), &dlg);

    Form()
    {
        combo->addItems({QStringLiteral("Все"), QStringLiteral("Продажи"), QStringLiteral("Возвраты")});
        auto* layout = new QVBoxLayout(&dlg);
        for (QWidget* w : std::initializer_list<QWidget*>{first, combo, second, note, ok})
            layout->addWidget(w);
        // Turns a click into a result the test can read: Accepted means the button was really
        // clicked.
        QObject::connect(ok, &QPushButton::clicked, &dlg, &QDialog::accept);
    }
};

} // namespace

void DlgEditTest::enterMovesToNextFieldAndPressesButtons()
{
    Form f;
    QVERIFY(ShowActive(&f.dlg));
    f.first->setFocus();
    QTest::keyClick(f.first, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), f.combo);
    // Key_Enter is the keypad's key and Key_Return the main one; both have to move the focus.
    QTest::keyClick(f.combo, Qt::Key_Enter);
    QCOMPARE(QApplication::focusWidget(), f.second);
    QTest::keyClick(f.second, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), f.note);

    // A multi-line edit gets its new line.
    QTest::keyClicks(f.note, "a");
    QTest::keyClick(f.note, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), f.note);
    QCOMPARE(f.note->toPlainText(), QString("a\n"));

    // On the button Enter presses it: down on the key, clicked on its release.
    f.ok->setFocus();
    QSignalSpy clicked(f.ok, &QPushButton::clicked);
    // Press and release are sent apart, so that the state between them can be checked: button
    // down, no click yet, dialog still open.
    QTest::keyPress(f.ok, Qt::Key_Return);
    QVERIFY(f.ok->isDown());
    QCOMPARE(clicked.count(), 0);
    QVERIFY(f.dlg.isVisible());
    QTest::keyRelease(f.ok, Qt::Key_Return);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(f.dlg.result(), int(QDialog::Accepted));
}

void DlgEditTest::arrowsMoveFocusUnlessListOrMultiLine()
{
    Form f;
    QVERIFY(ShowActive(&f.dlg));
    f.combo->setFocus();
    // Starts from index 0, so a Down taken by the combo box would show as index 1.
    f.combo->setCurrentIndex(0);
    // A closed combo box keeps its selection: the arrows move the focus.
    QTest::keyClick(f.combo, Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), f.second);
    QCOMPARE(f.combo->currentIndex(), 0);
    QTest::keyClick(f.second, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), f.combo);
    QTest::keyClick(f.combo, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), f.first);

    // A multi-line edit keeps the arrows for its caret.
    f.note->setFocus();
    f.note->setPlainText("one\ntwo");
    // setPlainText leaves the caret at the start, so Up has no line to go to; even then the focus
    // must not leave the note.
    QTest::keyClick(f.note, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), f.note);
}

void DlgEditTest::spaceOpensComboList()
{
    Form f;
    QVERIFY(ShowActive(&f.dlg));
    f.combo->setFocus();
    f.combo->setCurrentIndex(0);
    QTest::keyClick(f.combo, Qt::Key_Space);
    QTRY_VERIFY(f.combo->view()->isVisible());
    // The open list takes the arrows itself.
    QWidget* list = QApplication::focusWidget();
    QVERIFY(list && list != f.combo);
    QTest::keyClick(list, Qt::Key_Down);
    // Return here picks the highlighted item, one below index 0, and must not reach the dialog as
    // an accept.
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!f.combo->view()->isVisible());
    QCOMPARE(f.combo->currentIndex(), 1);
    QVERIFY(f.dlg.isVisible());

    // Space elsewhere is typed.
    f.first->setFocus();
    QTest::keyClick(f.first, Qt::Key_Space);
    QCOMPARE(f.first->text(), QString(" "));
}

void DlgEditTest::escapeCancels()
{
    Form f;
    QVERIFY(ShowActive(&f.dlg));
    f.second->setFocus();
    QTest::keyClick(f.second, Qt::Key_Escape);
    QVERIFY(!f.dlg.isVisible());
    QCOMPARE(f.dlg.result(), int(QDialog::Rejected));
}

void DlgEditTest::cyrillicIsTyped()
{
    Form f;
    QVERIFY(ShowActive(&f.dlg));
    f.first->setFocus();
    TypeText(f.first, QString::fromUtf8("Ёжик в тумане"));
    QCOMPARE(f.first->text(), QString::fromUtf8("Ёжик в тумане"));
    // Enter still moves on from a field that has text in it.
    QTest::keyClick(f.first, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), f.combo);
    SaveScreenshot(&f.dlg, "dlg_edit");
}

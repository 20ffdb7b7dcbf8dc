/*
 * Puts ready-formatted texts into the totals dialog's public strings, shows it, then finds its
 * read-only fields by object name and checks text and geometry. Positions and visibility are read
 * only after the dialog is on screen. One test compares two dialogs that differ in the receipts
 * line, one puts very large values through fresh dialogs, and the last checks the result left by a
 * key and by a button.
 */
#include "tests/manager/shell/dlg_itog_test.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_itog.h"
#include "manager/shell/grid.h"
#include "tests/manager/shell/shell_test.h"

namespace {

void Fill(CDlgItog& dlg)
{
    dlg.m_strCount = FormatNumber(12345, 0, QLatin1Char(' '), false, false);
    dlg.m_strSum = FormatNumber(1234567.5, 2, QLatin1Char(' '), false, false);
    dlg.m_strQuantity = FormatNumber(250.125, 3, QLatin1Char(' '), true, false);
    dlg.m_strReceipts = FormatNumber(321, 0, QLatin1Char(' '), false, false);
}

QLineEdit* Edit(QWidget& dlg, const char* id)
{
    // Gives null when no field has this object name, and the callers use the pointer at once, so
    // the names here must match the dialog's.
    return dlg.findChild<QLineEdit*>(QString::fromLatin1(id));
}

// Whether a read-only field shows its text from the first character to the last: going from its
// end to its start moves the cursor by the text's whole width only when nothing had to scroll.
bool ShowsWholeText(QLineEdit* edit)
{
    edit->end(false);
    const int end = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    edit->home(false);
    const int start = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    edit->end(false);
    // A text 120 pixels wide in a field with room for 90 scrolls, so the cursor moves by about 90
    // at most and the answer is false.
    return end - start >= edit->fontMetrics().horizontalAdvance(edit->text());
}

} // namespace

void DlgItogTest::showsTextsAndDropsReceiptsLine()
{
    CDlgItog full(true);
    CDlgItog shorter(false);
    Fill(full);
    Fill(shorter);
    QVERIFY(ShowActive(&full));
    QVERIFY(ShowActive(&shorter));
    QCOMPARE(full.windowTitle(), QStringLiteral("Итоги"));

    QCOMPARE(Edit(full, "edit1146")->text(), QStringLiteral("12 345"));
    QCOMPARE(Edit(full, "edit1078")->text(), QStringLiteral("1 234 567.50"));
    QCOMPARE(Edit(full, "edit1083")->text(), QStringLiteral("250.125"));
    QCOMPARE(Edit(full, "edit1085")->text(), QStringLiteral("321"));
    for (const char* id : {"edit1146", "edit1078", "edit1083", "edit1085"}) {
        QVERIFY(Edit(full, id)->isReadOnly());
        QVERIFY(Edit(full, id)->alignment() & Qt::AlignRight);
    }
    QVERIFY(Edit(full, "edit1085")->isVisible());
    // A child of a hidden window counts as invisible too, so this says something about the
    // receipts line only because the dialog has been shown.
    QVERIFY(!Edit(shorter, "edit1085")->isVisible());
    QVERIFY(!shorter.findChild<QLabel*>(QStringLiteral("label1208"))->isVisible());

    // One line shorter: the height of the receipts edit and the spacing around it.
    const int line = Edit(full, "edit1085")->height();
    const int less = full.height() - shorter.height();
    QVERIFY2(less >= line && less <= line + 12, qPrintable(QStringLiteral("%1 vs line %2").arg(less).arg(line)));
    QCOMPARE(full.width(), shorter.width());
    // OK stays centred at the bottom of both.
    for (CDlgItog* dlg : {&full, &shorter}) {
        const QRect ok = dlg->OkButton()->geometry();
        QCOMPARE(ok.size(), QSize(60, 30));
        // QRect::center rounds down: a button 60 wide starting at 70 in a dialog 200 wide has its
        // centre at 99, not 100, hence the one pixel allowed.
        QVERIFY(qAbs(ok.center().x() - dlg->width() / 2) <= 1);
        QVERIFY(dlg->height() - ok.bottom() < 20);
        QVERIFY(ok.top() > dlg->Box()->geometry().bottom());
    }
    SaveScreenshot(&full, "dlg_itog");
    SaveScreenshot(&shorter, "dlg_itog_no_receipts");
}

// Totals as large as a shop's year gives: every value stands whole in its field, the first digit
// included, and the box keeps its layout.
void DlgItogTest::largeTotalsAreShownWhole()
{
    struct Case {
        double count, sum, quantity, receipts;
    };
    const Case cases[] = {{200, 277521449251920.0, 123456.789, 300},
                          {999999999, 99999999999999.99, 9999999999.999, 999999999}};
    for (const Case& c : cases) {
        for (bool receipts : {false, true}) {
            CDlgItog dlg(receipts);
            dlg.m_strCount = FormatNumber(c.count, 0, QLatin1Char(' '), true, false);
            dlg.m_strSum = FormatNumber(c.sum, 2, QLatin1Char(' '), true, false);
            dlg.m_strQuantity = FormatNumber(c.quantity, 3, QLatin1Char(' '), true, false);
            dlg.m_strReceipts = FormatNumber(c.receipts, 0, QLatin1Char(' '), true, false);
            QVERIFY(ShowActive(&dlg));
            for (const char* id : {"edit1146", "edit1078", "edit1083", "edit1085"}) {
                QLineEdit* edit = Edit(dlg, id);
                // Without the receipts line its field is hidden, and neither its text nor its
                // width is checked.
                if (!edit->isVisible())
                    continue;
                QVERIFY2(ShowsWholeText(edit), qPrintable(edit->text()));
                QCOMPARE(edit->width(), Edit(dlg, "edit1078")->width());
            }
            // Only the leading digits are compared, as trimmed zeros make the ends differ: "277
            // 521 449 251 920" and "277521449251920.00" both start with 277.
            QCOMPARE(Edit(dlg, "edit1078")->text().remove(QLatin1Char(' ')).left(3),
                     QString::number(c.sum, 'f', 2).left(3));
            const QRect ok = dlg.OkButton()->geometry();
            QVERIFY(qAbs(ok.center().x() - dlg.width() / 2) <= 1);
            // One picture is enough: the first case with the receipts line.
            if (receipts && c.count == 200)
                SaveScreenshot(&dlg, "dlg_itog_large");
        }
    }
}

void DlgItogTest::escapeAndOkClose()
{
    CDlgItog dlg;
    QVERIFY(ShowActive(&dlg));
    // The key below goes to the focused widget, so the focus has to be on the OK button for Escape
    // to reach this dialog through it.
    QCOMPARE(QApplication::focusWidget(), dlg.OkButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));

    CDlgItog again;
    QVERIFY(ShowActive(&again));
    QTest::mouseClick(again.OkButton(), Qt::LeftButton);
    QCOMPARE(again.result(), int(QDialog::Accepted));
}

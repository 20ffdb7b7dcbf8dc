// The shell's controls on a real X server (the suite runs under xvfb-run), for what only X11 has:
// the lock keys' state on the status bar, and the selection the middle button pastes.
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QStatusBar>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "manager/shell/lock_keys.h"
#include "manager/shell/prop_list_box.h"
#include "manager/shell/refused_input.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

class X11Test : public QObject {
    Q_OBJECT

    // Switches the server's locks as another program or keyboard would: caps lock is a locked
    // modifier, num lock the modifier the keymap gives it.
    static void Lock(Display* display, unsigned caps, unsigned num) {
        const unsigned numMask = XkbKeysymToModifiers(display, XK_Num_Lock);
        XkbLockModifiers(display, XkbUseCoreKbd, LockMask | numMask, (caps ? LockMask : 0) | (num ? numMask : 0));
        XSync(display, False);
    }

private slots:
    void thePanesShowTheLocksTheServerHolds() {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs an X server (xvfb-run)");
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        QMainWindow window;
        CLockKeyPanes panes(window.statusBar());
        window.resize(1024, 200);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const auto shown = [&panes] {
            QStringList texts;
            for (QLabel* pane : panes.Panes()) texts << pane->text();
            return texts.join('|');
        };
        struct Case {
            unsigned caps, num;
            const char* shown;
        };
        for (const Case& c : {Case{1, 0, "CAP||"}, Case{1, 1, "CAP|NUM|"}, Case{0, 1, "|NUM|"}, Case{0, 0, "||"}}) {
            Lock(display, c.caps, c.num);
            QTRY_COMPARE(shown(), QString::fromLatin1(c.shown));
            const std::optional<LockKeys> keys = ReadLockKeys();
            QVERIFY(keys);
            QCOMPARE(keys->caps, c.caps != 0);
            QCOMPARE(keys->num, c.num != 0);
        }
        // The panes keep their width whatever they show.
        const int width = panes.Panes()[0]->width();
        Lock(display, 1, 0);
        QTRY_COMPARE(shown(), QString("CAP||"));
        QCOMPARE(panes.Panes()[0]->width(), width);
        window.grab().save(qEnvironmentVariable("RAVLEN_TEST_OUTPUT", "/tmp") + "/lock_keys_x11.png");
        Lock(display, 0, 0);
        XCloseDisplay(display);
    }

    // The middle button pastes the selection into the IP address field by the address rules: a
    // dotted address fills the four parts, a number the part under the pointer, anything else
    // nothing; Enter stores what the fields show.
    void theMiddleButtonPastesTheSelectionAsAnAddress() {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs an X server (xvfb-run)");
        QVERIFY(QApplication::clipboard()->supportsSelection());
        struct Case {
            const char* selection;
            const char* stored;
        } cases[] = {{"127.0.0.54", "127.0.0.54"}, {"5", "127.11.25.3"}, {"127.0.0", "127.11.2.3"}, {"адрес", "127.11.2.3"}};
        for (const Case& c : cases) {
            unsigned char ip[4] = {127, 11, 2, 3};
            QWidget window;
            auto* list = new CPropListBox(&window);
            (new QVBoxLayout(&window))->addWidget(list);
            list->LoadIcons();
            CPropListItem* item = list->AddItem(nullptr, QStringLiteral("IP адрес"), PLK_IPADDRESS, PLV_IPADDRESS);
            for (int i = 0; i < 4; ++i) item->m_pIp[i] = &ip[i];
            item->FormatValue();
            list->SetNameWidth(120);
            window.resize(420, 200);
            window.show();
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            const QRect row = list->visualItemRect(list->item(item->m_nPosition));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.topLeft() + QPoint(list->NameWidth() + 30, row.height() / 2));
            CPropListIPEdit* edit = list->IPEdit();
            QVERIFY(edit->isVisible());
            QApplication::clipboard()->setText(QString::fromUtf8(c.selection), QClipboard::Selection);
            // The pointer after the "2" of the third part.
            QLineEdit* part = edit->Field(2);
            const int x = part->width() / 2 + part->fontMetrics().horizontalAdvance(QStringLiteral("2")) / 2 + 1;
            QTest::mouseClick(part, Qt::MiddleButton, {}, QPoint(x, part->height() / 2));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(item->FormatValue(), QString::fromLatin1(c.stored));
        }
    }

    // A refusal tip that comes up under the resting pointer stays: the window's Leave for the
    // tip's made Qt's tip go 0.3 s later (a settings row's paste, after a double-click at the
    // row's end, was refused unseen). The pointer is put where the first tip stood, and the same
    // refusal comes up under it.
    void aRefusalTipStaysUnderTheRestingPointer() {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) QSKIP("needs an X server (xvfb-run)");
        QWidget window;
        auto* edit = new QLineEdit(&window);
        auto* other = new QLineEdit(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(edit);
        layout->addWidget(other);
        layout->addStretch();
        edit->setMaxLength(20);
        TellTooLong(edit);
        window.resize(420, 200);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const auto tip = []() -> QWidget* {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QTipLabel") && w->isVisible()) return w;
            return nullptr;
        };
        const auto refuse = [&] {
            edit->setFocus();
            QApplication::clipboard()->setText(QString(25, QLatin1Char('r')));
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        };
        QCursor::setPos(window.mapToGlobal(QPoint(400, 190)));
        refuse();
        QTRY_VERIFY(tip());
        const QPoint under = tip()->mapToGlobal(tip()->rect().center());
        QToolTip::hideText();
        QTRY_VERIFY(!tip());
        QCursor::setPos(under);
        QTRY_COMPARE(QCursor::pos(), under);
        refuse();
        QTRY_VERIFY(tip());
        QTest::qWait(800);   // Qt's tip goes 300 ms after the Leave its coming up gives
        QVERIFY(tip());
        QCOMPARE(QToolTip::text(), QStringLiteral("Введите не более 20 символов."));
        QTest::keyClick(edit, Qt::Key_End);
        QVERIFY(!tip());
    }
};

QTEST_MAIN(X11Test)
#include "x11_test.moc"

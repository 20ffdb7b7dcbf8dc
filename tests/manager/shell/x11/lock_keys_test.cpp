// The lock keys' panes on a real X server (the suite runs under xvfb-run): what a lock switched
// on the server shows, and what a platform that does not tell shows.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QTest>

#include "manager/shell/lock_keys.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

class LockKeysX11Test : public QObject {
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
};

QTEST_MAIN(LockKeysX11Test)
#include "lock_keys_test.moc"

/*
 * Drives a push button control with synthetic key, mouse and hover events and checks its clicks,
 * focus moves and painted pixels. The behaviour tests each build a fresh row of three buttons in
 * one window, show it, and then act on one button while the others serve as focus neighbours or
 * untouched references. Painting is judged by grabbing a button into an image and testing sampled
 * pixels against colour ranges. The last test lays out a grid of placements and states and saves
 * it as a picture.
 */
#include "tests/manager/shell/button_ctrl_test.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QGridLayout>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/shell_icons.h"
#include "tests/manager/shell/shell_test.h"

namespace {

struct Row {
    // Must stay the first member: members initialise in declaration order, and the buttons take
    // its address as their parent. It also owns them, so the raw pointers need no delete, even
    // when a failed QVERIFY returns early.
    QWidget window;
    CButtonCtrl* a = new CButtonCtrl(QStringLiteral("Первая"), &window);
    CButtonCtrl* b = new CButtonCtrl(QStringLiteral("Вторая"), &window);
    CButtonCtrl* c = new CButtonCtrl(QStringLiteral("Третья"), &window);

    Row()
    {
        auto* layout = new QHBoxLayout(&window);
        layout->addWidget(a);
        layout->addWidget(b);
        layout->addWidget(c);
    }
};

// Sends the event straight to the button, so the result does not depend on where the real cursor
// is.
void Hover(CButtonCtrl* b, bool in)
{
    if (in) {
        const QPointF p(b->width() / 2.0, b->height() / 2.0);
        QEnterEvent e(p, p, b->mapToGlobal(p));
        QApplication::sendEvent(b, &e);
    } else {
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(b, &e);
    }
}

// The darkest pixel of the middle band, where the text is drawn.
QColor DarkestText(CButtonCtrl* b)
{
    // The scan skips the outer thirds of the height and 8 pixels at each side to keep the frame
    // out. An image 30 pixels high is read on rows 10 to 19. If the band is empty, the result
    // stays white.
    const QImage img = b->grab().toImage();
    QColor darkest(255, 255, 255);
    for (int y = img.height() / 3; y < img.height() * 2 / 3; ++y)
        for (int x = 8; x < img.width() - 8; ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.lightness() < darkest.lightness())
                darkest = c;
        }
    return darkest;
}

} // namespace

void ButtonCtrlTest::enterPressesAndReleaseClicks()
{
    Row r;
    QVERIFY(ShowActive(&r.window));
    r.b->setFocus();
    QSignalSpy clicked(r.b, &QPushButton::clicked);
    QTest::keyPress(r.b, Qt::Key_Return);
    QVERIFY(r.b->isDown());
    // The click belongs to the release, so the press alone must leave the count at 0.
    QCOMPARE(clicked.count(), 0);
    QTest::keyRelease(r.b, Qt::Key_Return);
    QVERIFY(!r.b->isDown());
    QCOMPARE(clicked.count(), 1);
    // A release without the press does not click.
    QTest::keyRelease(r.b, Qt::Key_Enter);
    QCOMPARE(clicked.count(), 1);
}

void ButtonCtrlTest::spaceDoesNothing()
{
    Row r;
    QVERIFY(ShowActive(&r.window));
    r.b->setFocus();
    QSignalSpy clicked(r.b, &QPushButton::clicked);
    QTest::keyPress(r.b, Qt::Key_Space);
    QVERIFY(!r.b->isDown());
    QTest::keyRelease(r.b, Qt::Key_Space);
    QCOMPARE(clicked.count(), 0);
    QCOMPARE(QApplication::focusWidget(), r.b);
}

void ButtonCtrlTest::arrowsAndTabMoveFocus()
{
    Row r;
    // The window has to be active first, because QApplication::focusWidget() reports only focus
    // inside the active window.
    QVERIFY(ShowActive(&r.window));
    r.b->setFocus();
    QTest::keyClick(r.b, Qt::Key_Down);
    QCOMPARE(QApplication::focusWidget(), r.c);
    QTest::keyClick(r.c, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), r.b);
    QTest::keyClick(r.b, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), r.c);
    QTest::keyClick(r.c, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), r.b);
}

void ButtonCtrlTest::doubleClickCountsAsTwoClicks()
{
    Row r;
    QVERIFY(ShowActive(&r.window));
    QSignalSpy clicked(r.a, &QPushButton::clicked);
    const QPointF at(r.a->width() / 2.0, r.a->height() / 2.0);
    QTest::mousePress(r.a, Qt::LeftButton, {}, at.toPoint());
    QTest::mouseRelease(r.a, Qt::LeftButton, {}, at.toPoint());
    // Qt delivers the second press of a double click as MouseButtonDblClick, so the full sequence
    // is press, release, double click, release. Each release must add one click.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, at, r.a->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(r.a, &dbl);
    QTest::mouseRelease(r.a, Qt::LeftButton, {}, at.toPoint());
    QCOMPARE(clicked.count(), 2);
}

void ButtonCtrlTest::paintsStatesAsDesigned()
{
    Row r;
    QVERIFY(ShowActive(&r.window));
    // Parks the focus on another button so that the first grab of b shows neither focus nor hover.
    r.a->setFocus();
    CButtonCtrl* b = r.b;
    const int mid = b->height() / 2;

    // Normal: the dark-blue frame and the light face.
    QImage img = b->grab().toImage();
    QCOMPARE(img.pixelColor(0, mid), QColor(0, 60, 116));
    QColor face = img.pixelColor(b->width() / 2, mid - 2);
    QVERIFY2(face.red() >= 238 && face.blue() >= 232, qPrintable(face.name()));

    // Under the mouse: a warm one-pixel ring inside the frame.
    Hover(b, true);
    QVERIFY(b->IsHovered());
    img = b->grab().toImage();
    QColor ring = img.pixelColor(1, mid);
    QVERIFY2(ring.red() > 220 && ring.blue() < 120, qPrintable(ring.name()));

    // With the focus and no mouse: a cool ring.
    Hover(b, false);
    // Hover is cleared before the focus is set, so the pixel sampled next can come only from the
    // focus state. Its range (red under 190) cannot overlap the hover range (red over 220).
    QVERIFY(!b->IsHovered());
    b->setFocus();
    img = b->grab().toImage();
    ring = img.pixelColor(1, mid);
    QVERIFY2(ring.blue() > 200 && ring.red() < 190, qPrintable(ring.name()));

    // Pressed: no ring, the darker face.
    b->setDown(true);
    img = b->grab().toImage();
    face = img.pixelColor(b->width() / 2, mid);
    // Accepts red from 221 to 231, below the normal face's minimum of 238, so an unchanged face
    // fails.
    QVERIFY2(face.red() < 232 && face.red() > 220, qPrintable(face.name()));
    b->setDown(false);

    // Black text while enabled, grey while disabled.
    QVERIFY(DarkestText(r.c).lightness() < 60);
    // c has been neither hovered, focused nor pressed here, so only the enabled flag differs
    // between its two grabs.
    r.c->setEnabled(false);
    const QColor grey = DarkestText(r.c);
    // Red and blue may each lie between 138 and 162, which leaves room for text smoothing.
    QVERIFY2(qAbs(grey.red() - 150) <= 12 && qAbs(grey.blue() - 150) <= 12, qPrintable(grey.name()));
}

void ButtonCtrlTest::demoScreenshot()
{
    QWidget window;
    auto* grid = new QGridLayout(&window);
    auto add = [&](int row, int col, const QString& text, int placement, bool enabled = true) {
        auto* b = new CButtonCtrl(text, &window);
        // A placement of 0 leaves the button without an icon. A disabled button gets a different
        // second icon from an enabled one.
        if (placement)
            b->SetIcon(IDI_APPLY, enabled ? IDI_APPLY : IDI_READONLY, 16, placement);
        b->setEnabled(enabled);
        grid->addWidget(b, row, col);
        return b;
    };
    add(0, 0, QStringLiteral("Без значка"), 0);
    add(0, 1, QStringLiteral("Слева"), CButtonCtrl::IconLeft);
    add(0, 2, QStringLiteral("Справа"), CButtonCtrl::IconRight);
    add(1, 0, QStringLiteral("Сверху"), CButtonCtrl::IconAbove);
    add(1, 1, QStringLiteral("Снизу"), CButtonCtrl::IconBelow);
    add(1, 2, QString(), CButtonCtrl::IconOnly);
    add(2, 0, QStringLiteral("Две\nстроки"), CButtonCtrl::IconLeft);
    add(2, 1, QStringLiteral("Недоступна"), CButtonCtrl::IconLeft, false);
    CButtonCtrl* hovered = add(2, 2, QStringLiteral("Под мышью"), CButtonCtrl::IconLeft);
    CButtonCtrl* focused = add(3, 0, QStringLiteral("В фокусе"), 0);
    CButtonCtrl* pressed = add(3, 1, QStringLiteral("Нажата"), 0);
    QVERIFY(ShowActive(&window));
    // Focus, hover and pressed state go to three different buttons after the window is shown, so
    // one picture holds them all side by side.
    focused->setFocus();
    Hover(hovered, true);
    pressed->setDown(true);
    SaveScreenshot(&window, "button_ctrl");
}

#pragma once
#include <QObject>

// The owner-drawn button: keys, mouse and its painted states.
class ButtonCtrlTest : public QObject {
    Q_OBJECT
private slots:
    void enterPressesAndReleaseClicks();
    void spaceDoesNothing();
    void arrowsAndTabMoveFocus();
    void doubleClickCountsAsTwoClicks();
    void paintsStatesAsDesigned();
    void demoScreenshot();
};

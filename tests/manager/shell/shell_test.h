#pragma once
// Shared pieces of the shell's Qt tests: the test classes, the screenshot folder and typing that
// works for any character (QTest::keyClicks cannot type Cyrillic).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

// TypeText: each character of the text as one key press and release, an emoji whole.
#include "tests/support/manager/modal_answerer.h"

// Saves the widget's picture as <output>/<name>.png for review; never compared.
void SaveScreenshot(QWidget* widget, const QString& name);
void SaveScreenshot(const QPixmap& shot, const QString& name);
// Shows the window and waits until it is active (focus needs an active window).
bool ShowActive(QWidget* window);

// Answers every message box that opens while it lives, keeping the texts it showed.
class MessageBoxCatcher : public QObject {
    Q_OBJECT
public:
    MessageBoxCatcher();
    QStringList texts;

private:
    void Poll();
    QTimer m_timer;
};

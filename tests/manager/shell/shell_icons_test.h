#pragma once
#include <QObject>

// The manager's one icon table: every number the pages and dialogs use has a real picture.
class ShellIconsTest : public QObject {
    Q_OBJECT
private slots:
    void everyNumberHasAPicture();
    void numbersInUseAreInTheTable();
    void disabledTwinIsGrey();
    void contactSheet();
};

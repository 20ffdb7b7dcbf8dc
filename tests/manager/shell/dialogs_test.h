#pragma once
#include <QObject>

// The password prompt and the date and time dialog.
class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void passwordPrompt();
    void passwordPromptCancels();
    void dateTimeDialogSets();
    void dateTimeDialogEscapeKeepsValues();
};

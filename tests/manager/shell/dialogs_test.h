#pragma once
#include <QObject>

// The password prompt, the date and time dialog and the file dialogs.
class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void passwordPrompt();
    void passwordPromptCancels();
    void dateTimeDialogSets();
    void dateTimeDialogEscapeKeepsValues();
    void fileDialogShowsDatesAndSizesInTheProgramsLocale();
    void fileDialogsOpenInTheLastChosenFolder();
    void saveDialogAddsTheChosenFiltersExtension();
};

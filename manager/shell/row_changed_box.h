#pragma once
// The question a save asks when another workplace changed some of the row's fields meanwhile and
// the user changed the same ones to other values: each such field with the value stored now and
// the user's. Да writes the user's values; Нет keeps the stored ones of those fields and writes
// the user's other changes; Вернуться writes nothing and takes the user back to the edit. The
// other workplace's other changes are kept whatever the answer; the box says so.
#include <QString>

#include <vector>

#include "manager/data/manager_ui.h"

class QWidget;

struct ChangedField {
    QString name;     // as the list or the dialog names it
    QString stored;   // as the list would show it
    QString yours;
};

// The box's informative text (rich text): the fields as a table, then the question. Values
// wrap within their column of `valueWidth` pixels.
QString ChangedFieldsText(const std::vector<ChangedField>& fields, int nameWidth, int valueWidth);
// The caption of the third button.
QString BackButtonText();
// Shows the box over parent, `message` as its first line. Escape and the default button are
// Вернуться: nothing is lost by a key pressed too soon.
WriteOverAnswer AskWriteOverChanges(QWidget* parent, const QString& message, const std::vector<ChangedField>& fields);
// The same for values of the data layer (8-bit texts).
WriteOverAnswer AskWriteOverValues(QWidget* parent, const std::string& message, const std::vector<ChangedValue>& values);

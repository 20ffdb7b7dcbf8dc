#pragma once
// The question a save asks when another workplace changed some of the row's fields meanwhile and
// the user changed the same ones to other values: each such field with the value stored now and
// the user's, and whether the user's go in. The other workplace's other changes are kept either
// way; the box says so.
#include <QString>

#include <vector>

class QWidget;

struct ChangedField {
    QString name;     // as the list or the dialog names it
    QString stored;   // as the list would show it
    QString yours;
};

// The box's informative text (rich text): the fields as a table, then the question. Values
// wrap within their column of `valueWidth` pixels.
QString ChangedFieldsText(const std::vector<ChangedField>& fields, int nameWidth, int valueWidth);
// Shows the box over parent, `message` as its first line; true when the user answers Да.
bool AskWriteOverChanges(QWidget* parent, const QString& message, const std::vector<ChangedField>& fields);

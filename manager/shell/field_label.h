#pragma once
// The name a field goes by in its dialog: the label the user reads next to it. A refusal in a box
// is read away from the field, so it says which field it is about; a tip under the field needs
// no name.
#include <QString>

class QWidget;

// The field's own name when one was given (SetFieldLabel), else the text of its label: the label
// that is its buddy, its row's label in a form, the nearest label before it in its row of a grid
// or a box layout (in a grid with nothing before it, the label right over it that spans its
// columns), or the title of the group box it sits in alone. Without the colon after it;
// empty when there is none.
QString FieldLabel(const QWidget* field);
// Names a field that no label stands next to.
void SetFieldLabel(QWidget* field, const QString& name);
// A refusal of the field's value that says which field it is: "В поле «Цена» введите число от 0
// до 9.99." (a message that is no request to type: "Поле «Цена»: ..."); the message alone when
// the field has no name.
QString FieldRefusal(const QWidget* field, const QString& message);
// The same for a field known by its name (a row of a property list).
QString NamedRefusal(const QString& name, const QString& message);

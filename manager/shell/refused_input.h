#pragma once
// A field that does not take a key or a paste says so at once, as the desktop's own number fields
// do: a beep, and a tip under the field with what it takes. What was typed is never dropped unseen.
#include <QString>

class QLineEdit;
class QWidget;

void TellRefusedInput(QWidget* field, const QString& takes);
// Tells every key and paste the edit refuses (its validator, its length).
void TellRejectedInput(QLineEdit* edit, const QString& takes);

#pragma once
// The number fields of the dialogs. A number field takes decimal notation only: digits, one
// separator (point or comma) where the field takes decimals, a leading minus only where its lowest
// bound lies below zero. Any other key or paste is told at once with the field's range ("Введите
// число от 0 до 9999999999.99."), and a text that got in all the same (set by the program) is
// refused with that message when the dialog reads the field. No exponent, no "inf", no other
// digits than 0-9 ever reach a value.
//
// A stored value is shown as it is stored (ShowNumber): every decimal it has, none appended. A
// field the user left as shown reads back as that value exactly, so a save that changed other
// fields writes it unchanged, never rounded to its column's decimals.
#include <QString>

#include <limits>

class QLineEdit;
class QWidget;

// A number field with bounds of its own (a value that is sent, not stored): at most `decimals`
// decimals are kept, halves rounded away from zero.
void NumberOnly(QLineEdit* edit, double lowest, double highest, int decimals);
// A number field whose value is stored in `table`.`column` of the schema. A bound left open is
// what can be stored and also sent (SendableNumberLimits); a bound given is the dialog's own and
// holds as given within the column. Whole numbers only for an integer column; a typed value is
// rounded to the column's decimals with halves away from zero, so that the row keeps what its
// list shows (one that no longer fits then is refused as well).
void NumberOnly(QLineEdit* edit, const char* table, const char* column,
                double lowest = -std::numeric_limits<double>::max(),
                double highest = std::numeric_limits<double>::max());
// The message with which a field of `table`.`column` refuses a value.
QString NumberFieldMessage(const char* table, const char* column,
                           double lowest = -std::numeric_limits<double>::max(),
                           double highest = std::numeric_limits<double>::max());
// Reads a field made by NumberOnly, as the dialogs take their values: a field left as ShowNumber
// filled it gives the value shown; a typed value in decimal notation within the bounds gives the
// value rounded as its field keeps it. A field left as shown is not held to the bounds (a value
// stored before a bound narrowed): a dialog shows every stored number with ShowNumber. Anything
// else is refused in a box ("Ошибка") with the field's message after its name ("В поле «Цена»
// введите ..."), the focus in the field and its text selected; false then.
bool ReadNumber(QWidget* dialog, QLineEdit* edit, double& value);
// Fills a number field with a stored value (NumberText), its start in view.
void ShowNumber(QLineEdit* edit, double value);
// A stored number as a field shows it: every decimal it has (up to 15 significant digits), no
// zeros appended: 12.5, 0.1349, 100.005, 20.
QString NumberText(double value);

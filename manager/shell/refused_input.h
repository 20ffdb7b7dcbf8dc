#pragma once
// A field that does not take a key or a paste says so at once, as the desktop's own number fields
// do: a beep, and a tip under the field with what it takes. What was typed is never dropped unseen.
#include <QString>

class QLineEdit;
class QValidator;
class QWidget;

void TellRefusedInput(QWidget* field, const QString& takes);
// Tells every key and paste the edit refuses (its validator, its length): `takes` after the
// field's name (FieldRefusal).
void TellRejectedInput(QLineEdit* edit, const QString& takes);
// "Введите не более N символов."
QString LengthMessage(int maxLength);
// "Введите не более N цифр."
QString DigitsMessage(int maxLength);
// A text field takes at most its maximum length (set before) of characters: a key, a paste or a
// drop that would make it longer is refused whole, the field left as it was, and told under the
// field with LengthMessage after the field's name (FieldRefusal). Qt's own maximum would keep the
// part of a paste that fits, a value nobody typed.
void TellTooLong(QLineEdit* edit);
// The limit of a field of ours, kept in its validator (the field's own maximum is lifted); on a
// field with a validator of another kind, the field's maximum as before.
void SetLengthLimit(QLineEdit* edit, int limit);
int LengthLimit(const QLineEdit* edit);
// Shows a text the program holds (a stored value, longer than the field takes or not what its
// validator takes) in a field of ours. Set with setText, such a text would leave the field
// judging no later key or paste; shown so, the next input is judged as ever.
void SetShownText(QLineEdit* edit, const QString& text);
// Qt's maximum length of a field without one.
inline constexpr int kNoLengthLimit = 32767;
// Gives the field a validator of its own (a number field's), which then tells its refusals
// (TellRejectedInput). It is asked after the field's length, which stays ours: the limit
// TellTooLong kept, or a maximum set on the field before, refuses a paste past it whole.
void SetOwnValidator(QLineEdit* edit, QValidator* validator);

// A one-line field holds no control character. The forms its value is stored and sent in use
// them between values (TAB between the fields of a device's settings, CR between the lines of a
// label text, CR and TAB in the server's command lines), so one inside a value would shift or
// split what comes after it. A paste (or any input) that brings one is refused whole and told at
// once by name with ControlCharMessage. A field with a validator of its own (numbers, digits) is
// left to it. A field holding one already (stored by another program) says so at a change, and
// takes the change that removes it; left alone, it is saved as it is. A maximum length set on the
// field becomes its limit as SetLengthLimit keeps it: a paste past it is refused whole.
void OneLineOnly(QLineEdit* edit);
// "Символ TAB (табуляция) нельзя сохранить в однострочном поле." (CR, LF by name as well; other
// control characters by their code point).
QString ControlCharMessage(const QString& ch);
// Whether the field's last refused input was refused by OneLineOnly for a control character
// (other handlers of the refusal then leave the telling to it).
bool RefusedControlChar(const QLineEdit* edit);

// Code page 1251 is what the database, the server's settings and the wire hold: a character it
// lacks would become '?' without a word, and two texts typed apart would be one.

// "Символ «X» нельзя сохранить: его нет в кодовой странице базы данных (1251).\nУдалите или
// замените его." (the character as CharName names it).
QString CodePageMessage(const QString& ch);
// The same for a search or filter: "Символ «X» нельзя искать: ...".
QString CodePageSearchMessage(const QString& ch);
// The same for the server's settings: "... в кодовой странице настроек сервера (1251) ...".
QString CodePageSettingsMessage(const QString& ch);
// Marks a field that holds a number: the code page check leaves it to the number check, whose
// message says what the field takes.
void MarkNumberField(QLineEdit* edit);
// Marks a field whose text is kept in Unicode (the manager's local users): the code page check
// leaves it alone, since every character is kept as typed.
void MarkUnicodeField(QLineEdit* edit);
// Before a dialog writes, sends or searches: its first editable text field (line or text editor)
// with a character the code page lacks is refused with CodePageMessage (or `message` when given)
// in a box, the focus in the field and the character selected; false then.
bool TextsFitCodePage(QWidget* dialog, QString (*message)(const QString&) = CodePageMessage);
// The same check of one text that no field of the dialog holds (a path chosen in a file dialog,
// a text loaded from a file): the box over parent; false when refused.
bool TextFitsCodePage(QWidget* parent, const QString& text, QString (*message)(const QString&) = CodePageMessage);
// A search box that takes no character the code page lacks and, as a one-line field, no control
// character (TAB, CR, LF: a pasted one would be searched for and find nothing): such a key or
// paste is refused and told at once, by name (CodePageSearchMessage, ControlCharMessage). A
// maximum set on the box before is its limit, as SetOwnValidator keeps it.
void SearchTextOnly(QLineEdit* edit);

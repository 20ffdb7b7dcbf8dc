#pragma once
// What the data pages share: the application's connection and settings, row values between the
// rowset's 8-bit slots and the dialogs' texts, the walk that locates a row, and the group box
// title that says whether a filter is set.
#include <QString>
#include <functional>
#include <optional>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "manager/data/grid_rowset.h"
#include "manager/shell/grid.h"
#include "manager/shell/number_field.h"
#include "manager/shell/qt_text.h"
#include "manager/shell/refused_input.h"

class CRavlConfig;
class QDate;
class QDateTime;
class QTime;

// The application's database connection (throws CDBException when there is none).
ISqlDbLib& AppDatabase();
CRavlConfig& AppConfig();
bool AppHasRight(int key);

// A slot's text as the user sees it: converted and trimmed at both ends (NULL: empty).
QString RowText(const FieldValue& value);
// A dialog's text for a slot: trimmed, cut to the slot's width less the terminator, 8-bit.
void SetRowText(FieldValue& value, const QString& text, int width);
void SetRowNumber(FieldValue& value, double number);
void SetRowInteger(FieldValue& value, long long number);
void SetRowDate(FieldValue& value, const QDateTime& when);   // invalid: all zero (stored as NULL)
QDateTime RowDateTime(const FieldValue& value);             // NULL: invalid

// Two texts equal as the pages compare codes and marks: trimmed, letter case ignored.
bool SameText(const QString& a, const QString& b);
// A row match of FindRowPosition and FindRowKey: its first column (8-bit) is this code, SameText.
std::function<bool(const std::vector<std::string>&)> CodeMatch(const QString& code);

// 8-bit text as a QString and back: FromCp1251, ToCp1251 (manager/shell/qt_text.h).

// One column of a page's grid as its table gives it; every header is centred.
struct ColumnDef {
    const char* header;
    int width;
    Align align;
    int field;
    tagColumn::Type type;
    int decimals = 0;
    tagColumn::DateStyle dateStyle = tagColumn::DateStyle::DateAndTime;
    bool code = false;   // holds codes: cut in the middle (tagColumn::elide)
};
// A column that holds codes (goods, clients, cards, marking codes, factory numbers).
constexpr ColumnDef Code(ColumnDef def) {
    def.code = true;
    return def;
}
// Appends the columns; real numbers (money and quantities) get a blank between groups of three
// digits, as every list and dialog of the manager shows them.
void AddColumns(CGrid& grid, std::span<const ColumnDef> columns);

// Names the fields the page's dialog edits that no column shows (the width is not used).
void NameFields(CGrid& grid, std::span<const ColumnDef> fields);

// Selects, focuses and shows a row that was located (nothing for -1).
void ShowFoundRow(CGrid* grid, int row);
// Selects, focuses and shows the row with this key as the table holds it now: the list is read
// again first, since another workplace may have added or deleted rows since it was, and a
// position counted in the table would select another row in the list's older window. Nothing
// without a key, or when the list does not hold the row (its filter hides it, or it is gone).
void ShowFoundKey(CGrid* grid, std::optional<long long> key);

// "Список товаров" or "Список товаров  (ФИЛЬТР)" and the like.
QString FilterTitle(const char* title, bool filtered, const char* gap = "  ");

// The refusal of a filter field whose text the filter language cannot read: the field by its
// label, and for a number field what a number there is (digits with at most three decimals,
// within what `table`.`column` holds; a column written "table.column" names its own table).
QString FilterFieldMessage(const char* label, bool numeric, const char* table, const char* column);

// A date or time as the statements and descriptions write it.
QString DateTimeText(const QDate& date, const QTime& time, const char* dateFormat, const char* timeFormat);

class CButtonCtrl;
class QDateEdit;
class QHBoxLayout;
class QLineEdit;
class QTimeEdit;
class QWidget;

// TextsFitCodePage (manager/shell/refused_input.h): the code page check of a dialog's texts.
// A dialog's field named by its control id; maxLength 0: no limit; number: aligned right.
QLineEdit* MakeEdit(QWidget* parent, const char* id, int maxLength, bool number);
// Fills a field for the user to read: a text longer than the field shows its start, not its end
// (where setText leaves the cursor, and so the view).
void ShowText(QLineEdit* edit, const QString& text);
// A dialog's date field ("dd.MM.yyyy" with the calendar) and time field ("HH:mm:ss"), named
// by their control ids.
QDateEdit* MakeDateEdit(QWidget* parent, const char* id);
QTimeEdit* MakeTimeEdit(QWidget* parent, const char* id);
// A dialog's command button: its text, control id and icon at the left, 120 wide at least.
CButtonCtrl* MakeDialogButton(QWidget* parent, const char* text, const char* id, int icon);
// The filter dialogs' "Установить" (button1015) and "Отменить" (button1102) with their icons,
// 120 wide.
std::pair<CButtonCtrl*, CButtonCtrl*> MakeFilterButtons(QWidget* dialog);
// The row under a filter dialog's fields: both buttons at the right, or apart: "Установить" at
// the left and "Отменить" at the right.
QHBoxLayout* FilterButtonRow(CButtonCtrl* set, CButtonCtrl* reset, bool apart);


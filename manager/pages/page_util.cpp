/*
 * Gives the pages their common helpers: access to the application's connection and settings,
 * conversion between rowset slots and Qt values, grid columns, finding a row again, and the
 * widgets of the dialogs. No state is kept here; connection, settings and rights are asked of the
 * application object at each call. Slot text is 8-bit, so text is converted on its way in and out.
 * Columns come from ColumnDef tables, and ShowFoundKey relies on KeyPosition to turn a key into a
 * place in the list.
 */
#include "manager/pages/page_util.h"

#include <QDateEdit>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QLineEdit>
#include <QTimeEdit>
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/text.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/data/column_limits.h"
#include "manager/pages/page_sql.h"
#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/shell_icons.h"

ISqlDbLib& AppDatabase() {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    ISqlDbLib* db = app ? app->Database() : nullptr;
    if (!db) throw CDBException("No database connection");
    return *db;
}

// The application object must exist when this is called; unlike AppHasRight it has no answer for
// the case without one.
CRavlConfig& AppConfig() { return CRavlManagerApp::Instance()->Config(); }

// Without an application object the answer is false, so whatever depends on a right stays locked.
bool AppHasRight(int key) {
    CRavlManagerApp* app = CRavlManagerApp::Instance();
    return app && app->HasRight(key);
}

QString RowText(const FieldValue& value) {
    return value.null ? QString() : QString::fromStdString(Cp1251ToUtf8(value.s)).trimmed();
}

// `width` counts the terminator: 21 keeps 20 characters. Trimming comes before the cut, so leading
// blanks take no room. An empty text is stored as an empty string, not as NULL.
void SetRowText(FieldValue& value, const QString& text, int width) {
    value.null = false;
    value.s = ToCp1251(text.trimmed().left(width - 1));
}

// Both number members are set, so the slot reads the same number through either. The integer loses
// the fraction toward zero: 12.75 gives 12 and -12.75 gives -12.
void SetRowNumber(FieldValue& value, double number) {
    value.null = false;
    value.d = number;
    value.i = static_cast<long long>(number);
}

// The double is exact up to 2^53; a larger integer may be rounded there, while `i` keeps it whole.
void SetRowInteger(FieldValue& value, long long number) {
    value.null = false;
    value.i = number;
    value.d = static_cast<double>(number);
}

// The timestamp is zeroed before the test, so an invalid date leaves nothing of the slot's earlier
// value. Milliseconds are not carried over.
void SetRowDate(FieldValue& value, const QDateTime& when) {
    value.ts = {};
    value.null = !when.isValid();
    if (!when.isValid()) return;
    const QDate d = when.date();
    const QTime t = when.time();
    value.ts.year = static_cast<int16_t>(d.year());
    value.ts.month = static_cast<uint16_t>(d.month());
    value.ts.day = static_cast<uint16_t>(d.day());
    value.ts.hour = static_cast<uint16_t>(t.hour());
    value.ts.minute = static_cast<uint16_t>(t.minute());
    value.ts.second = static_cast<uint16_t>(t.second());
}

// Year 0 counts as no date, the same as NULL, which matches the zeroed timestamp SetRowDate leaves
// for an invalid date.
QDateTime RowDateTime(const FieldValue& value) {
    if (value.null || value.ts.year == 0) return {};
    const SqlTimestamp& ts = value.ts;
    return QDateTime(QDate(ts.year, ts.month, ts.day), QTime(ts.hour, ts.minute, ts.second));
}

bool SameText(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// The lambda holds its own trimmed copy, so it may outlive `code`. The search must request at
// least one column, or r.at(0) throws.
std::function<bool(const std::vector<std::string>&)> CodeMatch(const QString& code) {
    return [wanted = code.trimmed()](const std::vector<std::string>& r) {
        return SameText(FromCp1251(r.at(0)), wanted);
    };
}

void AddColumns(CGrid& grid, std::span<const ColumnDef> columns) {
    for (const ColumnDef& def : columns) {
        // ColumnCount() is the index just past the last column, so the definitions keep their
        // order and a second call adds after the first.
        tagColumn& c = grid.AddColumn(grid.ColumnCount(), QString::fromUtf8(def.header), Align::Centre, def.width,
                                      def.align);
        c.type = def.type;
        c.field = def.field;
        c.decimals = def.decimals;
        c.dateStyle = def.dateStyle;
        // Cutting in the middle keeps both ends of a long code readable.
        if (def.code) c.elide = Qt::ElideMiddle;
        if (def.type == tagColumn::Type::Real)
            c.separator = QLatin1Char(' ');
    }
}

void NameFields(CGrid& grid, std::span<const ColumnDef> fields) {
    for (const ColumnDef& def : fields) {
        tagColumn c;
        c.type = def.type;
        c.field = def.field;
        c.decimals = def.decimals;
        c.dateStyle = def.dateStyle;
        grid.NameField(QString::fromUtf8(def.header), c);
    }
}

void ShowFoundRow(CGrid* grid, int row) {
    if (row < 0) return;
    grid->SelectRow(row);
    grid->setFocus();
}

// Works in rounds: read the list again, find the key's position in the table, then check that the
// list's slot there really holds the key. A mismatch means the rows shifted in between and starts
// another round; after three of them nothing is selected.
void ShowFoundKey(CGrid* grid, std::optional<long long> key) {
    CGridRowset* rs = grid->Rowset();
    if (!key || !rs) return;
    // A row added or deleted elsewhere between the reading and the locating moves the row:
    // located again then, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!grid->Refresh()) return;
        const int row = KeyPosition(*rs, *key);
        if (row < 0) return;
        const int slot = rs->GetRowIndex(row);
        if (slot >= 0 && rs->Slot(slot).at(0).i == *key) return ShowFoundRow(grid, row);
    }
}

QString FilterTitle(const char* title, bool filtered, const char* gap) {
    QString text = QString::fromUtf8(title);
    if (filtered) text += QString::fromUtf8(gap) + QStringLiteral("(ФИЛЬТР)");
    return text;
}

// Builds the text from two parts: the field's label, then what may be written there. The range of
// a number field comes from the limits of its column, so the message follows the column's
// definition.
QString FilterFieldMessage(const char* label, bool numeric, const char* table, const char* column) {
    const QString head = QStringLiteral("Условие в поле «%1» не понято.\n").arg(QString::fromUtf8(label).trimmed());
    if (!numeric)
        return head + QStringLiteral("Условие — значение, или >=А, А-М, А,Б,В, А% (начало), ^% (пусто).");
    QString range;
    std::string_view name = column, owner = table ? table : "";
    // A qualified column overrides `table`: "history.eqId" gives owner "history" and name "eqId".
    // Both views point into the caller's strings.
    if (const size_t dot = name.find('.'); dot != std::string_view::npos) {
        owner = name.substr(0, dot);
        name = name.substr(dot + 1);
    }
    // NumberColumnLimits may throw a logic_error; the message then falls back to a general wording
    // without a range, so the user is still told what is expected.
    try {
        const ColumnLimits limits = NumberColumnLimits(owner, name);
        const QString form = limits.scale == 0 ? QStringLiteral("целое число от %1 до %2")
                                               : QStringLiteral("число от %1 до %2, не более трёх знаков после точки");
        range = form.arg(FormatNumber(limits.lowest, 3, QChar(), true, false),
                         FormatNumber(limits.highest, 3, QChar(), true, false));
    } catch (const std::logic_error&) {
        range = QStringLiteral("число, не более трёх знаков после точки");
    }
    return head + QStringLiteral("Здесь — %1; условия: 5, >5, <=5, 5-10, 5,7,9, ^% (пусто).").arg(range);
}

// The two parts are joined with nothing between them, so a separator has to be in one of the
// formats: "dd.MM.yyyy" with " HH:mm" gives "05.03.2024 14:30".
QString DateTimeText(const QDate& date, const QTime& time, const char* dateFormat, const char* timeFormat) {
    return date.toString(QString::fromLatin1(dateFormat)) + time.toString(QString::fromLatin1(timeFormat));
}

QLineEdit* MakeEdit(QWidget* parent, const char* id, int maxLength, bool number) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    if (maxLength > 0) {
        edit->setMaxLength(maxLength);
        // Goes with the length limit: a field without one has no text that is too long to tell
        // about.
        TellTooLong(edit);
    }
    if (number) edit->setAlignment(Qt::AlignRight);
    return edit;
}

void ShowText(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    edit->setCursorPosition(0);
}

namespace {
// The lowest date Qt's date field takes.
const QDate kLowestShownDate(100, 1, 1);
}  // namespace

QDateEdit* MakeDateEdit(QWidget* parent, const char* id) {
    auto* edit = new QDateEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    // Every date the field can show: a stored date before its default bound (14.09.1752) would
    // be shown, and saved untouched, as that bound.
    edit->setMinimumDate(kLowestShownDate);
    edit->setDisplayFormat(QStringLiteral("dd.MM.yyyy"));
    edit->setCalendarPopup(true);
    return edit;
}

QTimeEdit* MakeTimeEdit(QWidget* parent, const char* id) {
    auto* edit = new QTimeEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setDisplayFormat(QStringLiteral("HH:mm:ss"));
    return edit;
}

CButtonCtrl* MakeDialogButton(QWidget* parent, const char* text, const char* id, int icon) {
    auto* b = new CButtonCtrl(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(id));
    b->SetIcon(icon, icon, 16, CButtonCtrl::IconLeft);
    b->setMinimumWidth(120);
    return b;
}

// The order of the pair matters to callers: first the button that sets the filter, then the one
// that resets it. The dialog is the Qt parent and deletes both.
std::pair<CButtonCtrl*, CButtonCtrl*> MakeFilterButtons(QWidget* dialog) {
    CButtonCtrl* set = MakeDialogButton(dialog, "Установить", "button1015", IDI_OK);
    CButtonCtrl* reset = MakeDialogButton(dialog, "Отменить", "button1102", 152);
    return {set, reset};
}

// The one stretch takes the spare width: before both buttons it pushes them to the right, between
// them it drives them apart. The layout is made without a parent, so the caller has to add it to
// the dialog's layout.
QHBoxLayout* FilterButtonRow(CButtonCtrl* set, CButtonCtrl* reset, bool apart) {
    auto* buttons = new QHBoxLayout;
    if (!apart) buttons->addStretch();
    buttons->addWidget(set);
    if (apart) buttons->addStretch();
    buttons->addWidget(reset);
    return buttons;
}

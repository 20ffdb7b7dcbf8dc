#include "manager/shell/shell_icons.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>
#include <map>
#include <iterator>

namespace {

enum class Look {
    Theme,     // the theme's picture as it is
    Disabled,  // the theme's picture greyed: the disabled twin of a button icon
    CheckOn,   // the style's check box, so the property list matches the dialogs' boxes
    CheckOff,
};

struct IconEntry {
    int id;
    const char* name;  // theme icon name
    Look look;
};

// Sorted by number. A number used for several buttons keeps one picture (185 is "Изменить",
// "OK" and "Установить" alike), so the picture fits what they share.
constexpr IconEntry kIcons[] = {
    {128, "network-server-database", Look::Theme},      // the program: main window, About box
    {134, "", Look::CheckOn},                          // property list: checked flag
    {135, "", Look::CheckOff},                         // property list: cleared flag
    {139, "document-edit", Look::Theme},               // property list: editable value
    {141, "network-server-database", Look::Theme},     // navigation: Сервер
    {143, "package-x-generic", Look::Theme},           // navigation: Товары
    {144, "accessories-calculator", Look::Theme},      // navigation: Устройства
    {145, "x-office-spreadsheet", Look::Theme},        // navigation: Продажи
    {146, "system-users", Look::Theme},                // navigation: Клиенты
    {148, "dialog-ok-apply", Look::Theme},             // Применить
    {149, "help-contents", Look::Theme},               // Помощь
    {150, "dialog-ok-apply", Look::Disabled},          // Применить, nothing to apply
    {151, "view-refresh", Look::Theme},                // Обновить
    {152, "edit-delete", Look::Theme},                 // Удалить, Очистить, Снять флаг
    {153, "dialog-cancel", Look::Theme},               // Отменить
    {165, "object-locked", Look::Theme},               // property list: read-only value
    {181, "document-print-preview", Look::Theme},      // X report
    {182, "document-print", Look::Theme},              // Z report
    {183, "preferences-system-time", Look::Theme},     // date and time
    {184, "list-add", Look::Theme},                    // Добавить
    {185, "document-edit", Look::Theme},               // Изменить, OK, Установить
    {186, "network-connect", Look::Theme},             // Тест
    {187, "configure", Look::Theme},                   // Сервис
    {188, "accessories-calculator", Look::Theme},      // equipment page picture
    {189, "utilities-log-viewer", Look::Theme},        // log page picture
    {190, "package-x-generic", Look::Theme},           // goods page picture
    {192, "preferences-system", Look::Theme},          // configuration page picture
    {193, "system-users", Look::Theme},                // clients page picture
    {194, "configure", Look::Theme},                   // device service dialogs
    {195, "dialog-password", Look::Theme},             // password dialog
    {196, "network-connect", Look::Theme},             // device test dialog
    {197, "document-properties", Look::Theme},         // device property dialogs
    {198, "document-save", Look::Theme},               // Сохранить
    {199, "document-import", Look::Theme},             // Получить, Принять историю
    {200, "document-export", Look::Theme},             // Установить, Передать, Распечатать
    {201, "network-server", Look::Theme},              // server picker
    {202, "x-office-spreadsheet", Look::Theme},        // sales history page picture
    {203, "view-barcode", Look::Theme},                // About box picture
    {205, "edit-clear", Look::Theme},                  // clear data dialog
    {206, "view-barcode", Look::Theme},                // Этикетка
    {208, "view-filter", Look::Theme},                 // Фильтр
    {213, "edit-find", Look::Theme},                   // Поиск
    {216, "network-workgroup", Look::Theme},           // offline devices page picture
    {219, "view-statistics", Look::Theme},             // Итоги
    {220, "view-statistics", Look::Theme},             // totals dialog
    {222, "x-office-calendar", Look::Theme},           // events page picture
    {230, "printer", Look::Theme},                     // label queue page picture
    {238, "favorites", Look::Theme},                   // discounts page picture
    {252, "user-identity", Look::Theme},               // local users dialog
    {265, "media-playback-start", Look::Theme},        // Старт
    {266, "media-playback-stop", Look::Theme},         // Стоп
};

constexpr bool Ascending() {
    for (std::size_t i = 1; i < std::size(kIcons); ++i)
        if (kIcons[i - 1].id >= kIcons[i].id) return false;
    return true;
}
static_assert(Ascending(), "the icon table is searched by number");

constexpr const char* kTheme = "oxygen";
constexpr int kSizes[] = {16, 22, 32, 48, 64, 128};

const IconEntry* Find(int id) {
    auto it = std::lower_bound(std::begin(kIcons), std::end(kIcons), id,
                               [](const IconEntry& e, int key) { return e.id < key; });
    return it != std::end(kIcons) && it->id == id ? it : nullptr;
}

QIcon CheckBox(bool on) {
    QStyle* style = QApplication::style();
    if (!style) return {};
    QIcon icon;
    for (int side : {16, 32, 48}) {
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        QStyleOptionButton option;
        option.rect = QRect(0, 0, side, side);
        option.state = QStyle::State_Enabled | (on ? QStyle::State_On : QStyle::State_Off);
        option.palette = QApplication::palette();
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &p);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// The theme's own pictures at each size it has. The theme picks the nearest size and never
// scales up (a 90-pixel page picture would come from the 64-pixel one); an icon of plain pixmaps
// takes the next larger one and scales it down.
QIcon Sized(const QIcon& source) {
    QIcon icon;
    QSize last;
    for (int side : kSizes) {
        QPixmap pm = source.pixmap(QSize(side, side));
        if (pm.isNull() || pm.size() == last) continue;
        last = pm.size();
        icon.addPixmap(pm);
    }
    return icon;
}

// The disabled rendering at every size, kept as the normal pixmaps so that a button shows it
// grey whether or not it is enabled itself.
QIcon Greyed(const QIcon& source) {
    QIcon icon;
    for (int side : kSizes) {
        QPixmap pm = source.pixmap(QSize(side, side), QIcon::Disabled);
        if (!pm.isNull()) icon.addPixmap(pm);
    }
    return icon;
}

QIcon MakeIcon(int id) {
    const IconEntry* entry = Find(id);
    if (!entry) return {};
    switch (entry->look) {
    case Look::CheckOn: return CheckBox(true);
    case Look::CheckOff: return CheckBox(false);
    case Look::Theme:
    case Look::Disabled: break;
    }
    UseShellIconTheme();
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(entry->name));
    if (themed.isNull()) return {};
    return entry->look == Look::Theme ? Sized(themed) : Greyed(themed);
}

}  // namespace

QString ShellIconTheme() { return QString::fromLatin1(kTheme); }

void UseShellIconTheme() {
    if (QIcon::themeName() == ShellIconTheme()) return;
    // Not every platform plugin (offscreen, minimal) says where themes live: the data folders'
    // "icons" are added to whatever it gave.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory))
        if (!paths.contains(dir)) paths << dir;
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(ShellIconTheme());
}

QIcon ShellIcon(int id) {
    // Pictures are read from the theme's files once; icons are used on the GUI thread only.
    static std::map<int, QIcon> made;
    if (auto it = made.find(id); it != made.end()) return it->second;
    QIcon icon = MakeIcon(id);
    if (!icon.isNull()) made.emplace(id, icon);
    return icon;
}

std::vector<int> ShellIconIds() {
    std::vector<int> ids;
    for (const IconEntry& e : kIcons) ids.push_back(e.id);
    return ids;
}

#pragma once
// Icons of the manager by their resource number. One table (shell_icons.cpp) gives every number
// its picture from one icon theme, oxygen (Debian's oxygen-icon-theme, installed with the
// manager), chosen explicitly so the manager looks the same on any desktop. Pages, dialogs,
// the equipment page and the main frame all take their icons from here.
#include <QIcon>
#include <QString>

#include <vector>

// The icon of a resource number; a null icon for a number the table does not know.
QIcon ShellIcon(int id);

// Every number of the table, ascending.
std::vector<int> ShellIconIds();

// The theme the table's names come from; made the application's theme on first use, so Qt's own
// dialogs (file dialogs, message boxes) draw from the same set.
QString ShellIconTheme();
void UseShellIconTheme();

// Resource numbers the controls use.
enum ShellIconId {
    IDI_MANAGER = 128,
    IDI_CHECKED = 134,
    IDI_UNCHECKED = 135,
    IDI_EDITABLE = 139,
    IDI_READONLY = 165,
    IDI_DATETIME = 183,
    IDI_OK = 185,
    IDI_PASSWORD = 195,
    IDI_APPLY = 200,
    IDI_ABOUT_PICTURE = 203,
    IDI_FIND = 213,
    IDI_ITOG = 220,
};

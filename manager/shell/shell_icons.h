#pragma once
// Icons of the manager by their resource number. A number is looked up as the Qt resource
// ":/icons/<number>.png"; the few the controls cannot do without are drawn when it is missing.
#include <QIcon>

QIcon ShellIcon(int id);

// Resource numbers the controls use.
enum ShellIconId {
    IDI_CHECKED = 134,
    IDI_UNCHECKED = 135,
    IDI_EDITABLE = 139,
    IDI_READONLY = 165,
    IDI_DATETIME = 183,
    IDI_OK = 185,
    IDI_PASSWORD = 195,
    IDI_APPLY = 200,
    IDI_FIND = 213,
    IDI_ITOG = 220,
};

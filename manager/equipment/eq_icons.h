#pragma once
// The equipment page's and its dialogs' icons by resource number: names for the numbers they
// use, drawn from the manager's one icon table (ShellIcon).
#include <QIcon>

enum EqIconId {
    kEqIconApply = 148,
    kEqIconApplyOff = 150,
    kEqIconDelete = 152,
    kEqIconCancel = 153,
    kEqIconXReport = 181,
    kEqIconZReport = 182,
    kEqIconClock = 183,
    kEqIconTest = 186,
    kEqIconService = 187,
    kEqIconPage = 188,
    kEqIconServiceDialog = 194,
    kEqIconTestDialog = 196,
    kEqIconDialog = 197,
    kEqIconGet = 199,
    kEqIconSet = 200,
};

QIcon EqIcon(int id);

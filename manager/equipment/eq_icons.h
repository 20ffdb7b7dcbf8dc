#pragma once
// Icons of the equipment page and its dialogs by resource number: the resource when the build
// has one, otherwise drawn here, so no button of the page is left without its picture.
#include <QIcon>

enum EqIconId {
    kEqIconXReport = 181,
    kEqIconZReport = 182,
    kEqIconClock = 183,
    kEqIconServiceDialog = 194,
    kEqIconApply = 148,
    kEqIconApplyOff = 150,
    kEqIconCancel = 153,
    kEqIconTest = 186,
    kEqIconService = 187,
    kEqIconPage = 188,
    kEqIconTestDialog = 196,
    kEqIconDialog = 197,
};

QIcon EqIcon(int id);

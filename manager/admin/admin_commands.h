#pragma once
// The main frame's Tools and Administration commands whose dialogs live here: backup, restore,
// clear data and the local users. The file steps take the chosen path, so that callers other
// than the menu (tests) can give one.
#include <QString>

class QWidget;

// The backup into `file`, with its message; false when it failed.
bool BackupTo(QWidget* frame, const QString& file);
// The restore from `file`, with its message; the pages are told to reload in every case.
bool RestoreFrom(QWidget* frame, const QString& file);

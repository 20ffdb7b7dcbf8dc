#pragma once
// What the manager sets up once per application before its first window: Qt's own texts in
// Russian (standard buttons, file dialogs, context menus), the icon theme, the program's icon and
// dialogs as wide as their titles.
#include <QString>

// Loads Qt's Russian catalogue ("qtbase") from Qt's translations folder and installs it.
// False, with nothing installed, when the catalogue is missing (the package is not installed).
bool InstallQtTranslations();

// Where InstallQtTranslations looks for the catalogue.
QString QtTranslationsFolder();

// The program's name and version, the translations, the icon theme, the application's window
// icon and the dialogs' title fit (title_fit.h).
void ApplyManagerLook();

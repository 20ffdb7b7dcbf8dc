#include "manager/app/app_look.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

#include "manager/shell/shell_icons.h"
#include "manager/shell/title_fit.h"

QString QtTranslationsFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

bool InstallQtTranslations() {
    // The manager speaks Russian whatever the desktop's language, so the catalogue is chosen by
    // that and not by the user's locale. The application owns it for its whole life.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QtTranslationsFolder()))
        return false;
    if (!QCoreApplication::installTranslator(translator.get())) return false;
    translator.release()->setParent(QCoreApplication::instance());
    return true;
}

void ApplyManagerLook() {
    // The name and version the About box and the message boxes show. No display name: the
    // window system would add it to every window's title, cutting a small dialog's caption.
    QApplication::setApplicationName(QStringLiteral("RavlManager"));
    QApplication::setApplicationVersion(QStringLiteral(RAVLEN_MANAGER_VERSION));
    // Dates, calendars, numbers in Qt's own widgets and the file dialogs speak Russian whatever
    // the desktop's locale, as the rest of the program does.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    InstallQtTranslations();
    UseShellIconTheme();
    QApplication::setWindowIcon(ShellIcon(IDI_MANAGER));
    InstallTitleFit();
}

#pragma once
// The program's file dialogs. Qt's own dialog is used, whatever the desktop offers, so that it
// speaks the program's language throughout: its texts come from Qt's Russian catalogue, and its
// dates and sizes follow the program's locale (Qt's file model takes the system's, which is "C"
// on many a server and shows "13 Dec 2026" and "KiB").
#include <QFileDialog>
#include <QString>

// Makes a dialog the program's own; call before it is shown. The folder of the file it gives is
// where the next dialog opens (StartPath).
void PrepareFileDialog(QFileDialog& dialog);

// Where a dialog for `name` opens: a name with a folder of its own as it is; a bare name, or
// none, in the folder of the file last chosen in a file dialog while the program runs (Qt would
// take the working folder every time).
QString StartPath(const QString& name);

// The extension of a filter ("DBF файл (*.DBF *.dbf)" gives "dbf"); empty for "(*)".
QString FilterSuffix(const QString& filter);

// The modal dialogs for one file: the chosen path, empty when cancelled. filter: Qt's form,
// filters separated by ";;". In the save dialog a name typed without an extension gets the
// extension of the chosen filter, as desktop programs do (the overwrite question then asks about
// that file).
QString AskSaveFileName(QWidget* parent, const QString& name, const QString& filter,
                        QFileDialog::Options options = {});
QString AskOpenFileName(QWidget* parent, const QString& name, const QString& filter);

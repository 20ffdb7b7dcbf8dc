/*
 * Connects four of the main frame's command IDs to handlers through registrar objects built at
 * static initialisation. The backup and restore handlers first ask for a file, and a non-empty
 * path goes on to BackupTo or RestoreFrom. Those run the database step to its end, show its
 * outcome in a message box and return whether it succeeded. The other two handlers just run a
 * modal dialog.
 */
#include "manager/admin/admin_commands.h"

#include <QFileDialog>
#include <QMessageBox>

#include "common/text.h"
#include "manager/admin/db_backup.h"
#include "manager/admin/dlg_admin.h"
#include "manager/admin/dlg_clear_data.h"
#include "manager/app/main_frame.h"
#include "manager/app/manager_messages.h"
#include "manager/app/page_catalogue.h"
#include "manager/app/ravl_manager_app.h"
#include "manager/shell/file_dialog.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
CRavlManagerApp& App() { return *CRavlManagerApp::Instance(); }

const char* const kBackupFilter = "Backup файлы (*.dat)";

// The configured name is 8-bit text, so it is converted before Qt sees it; blanks around it go
// before the suffix is added: " shop " gives "shop.dat".
QString InitialName() {
    return QString::fromStdString(Cp1251ToUtf8(App().Config().sqlDatabase)).trimmed() + ".dat";
}

void ShowOutcome(QWidget* frame, const BackupOutcome& outcome, const char* success) {
    if (outcome.ok())
        QMessageBox::information(frame, U("Внимание"), U(success));
    else
        QMessageBox::critical(frame, U("Ошибка"), QString::fromStdString(outcome.error));
}

// The backup file to write (open: an existing one to read); empty when the user cancelled.
QString ChooseBackupFile(QWidget* frame, bool open) {
    QFileDialog dialog(frame, QString(), StartPath(InitialName()), U(kBackupFilter));
    PrepareFileDialog(dialog);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    if (open) dialog.setFileMode(QFileDialog::ExistingFile);
    // A name typed without an extension gets one: "copy" becomes "copy.dat".
    dialog.setDefaultSuffix("dat");
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

const CCommandRegistrar kBackup(CMainFrame::ID_BACKUP, [](QWidget* frame) {
    if (QString file = ChooseBackupFile(frame, false); !file.isEmpty()) BackupTo(frame, file);
});

const CCommandRegistrar kRestore(CMainFrame::ID_RESTORE, [](QWidget* frame) {
    if (QString file = ChooseBackupFile(frame, true); !file.isEmpty()) RestoreFrom(frame, file);
});

const CCommandRegistrar kClear(CMainFrame::ID_CLEAR_DATA, [](QWidget* frame) {
    CDlgClearData dlg(frame);
    dlg.exec();
});

const CCommandRegistrar kUsers(CMainFrame::ID_USERS, [](QWidget* frame) {
    // Mode 0 keeps passwords masked in the user edit dialog; mode 1 would show them.
    CDlgAdmin dlg(0, frame);
    dlg.exec();
});

}  // namespace

bool BackupTo(QWidget* frame, const QString& file) {
    BackupOutcome outcome = BackupDatabase(App().Config(), file.toStdString());
    ShowOutcome(frame, outcome, "База данных сохранена успешно");
    return outcome.ok();
}

bool RestoreFrom(QWidget* frame, const QString& file) {
    // toStdString yields UTF-8, the encoding RestoreDatabase expects for paths.
    BackupOutcome outcome = RestoreDatabase(App().Config(), file.toStdString());
    // The box is modal, so the pages reload only once the user has closed it.
    ShowOutcome(frame, outcome, "База данных восстановлена успешно");
    // Whatever happened, the pages read their data again.
    if (frame) SendToDescendants(frame, WM_RELOAD);
    return outcome.ok();
}

/*
 * Puts the question of applying, dropping or staying for a page with waiting edits. The page is
 * found by a dynamic cast, so a null page or a plain widget may be left at once.
 */
#include "manager/shell/pending_edits.h"

#include <QMessageBox>
#include <QWidget>

bool ConfirmLeavePage(QWidget* page, bool closing) {
    auto* edits = dynamic_cast<IPendingEdits*>(page);
    if (!edits || !edits->HasPendingEdits()) return true;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Внимание"),
                    QStringLiteral("Изменения не применены.\nПрименить их?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, page);
    box.setDefaultButton(QMessageBox::Yes);
    switch (box.exec()) {
    case QMessageBox::Yes: return edits->ApplyPendingEdits();
    case QMessageBox::No:
        if (!closing) edits->DiscardPendingEdits();
        return true;
    // Esc or closing the box counts as Cancel.
    default: return false;
    }
}

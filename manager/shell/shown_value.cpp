/*
 * Keeps a snapshot of a field's state in a dynamic property on the widget itself and later
 * compares the live state with it.
 */
#include "manager/shell/shown_value.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QVariant>

namespace {

const char* const kShown = "shownState";

QVariant StateOf(const QWidget* field) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(field)) return edit->text();
    if (const auto* list = qobject_cast<const QComboBox*>(field)) return list->currentIndex();
    if (const auto* box = qobject_cast<const QAbstractButton*>(field)) return box->isChecked();
    // Setting an invalid value leaves no property, so a widget of any other kind never counts as
    // left alone.
    return {};
}

}  // namespace

void MarkShown(QWidget* field) { field->setProperty(kShown, StateOf(field)); }

bool LeftAsShown(const QWidget* field) {
    const QVariant shown = field->property(kShown);
    if (!shown.isValid()) return false;
    // Typing sets this flag and setText clears it, so retyping the same text still counts as the
    // user's choice.
    if (const auto* edit = qobject_cast<const QLineEdit*>(field); edit && edit->isModified()) return false;
    return StateOf(field) == shown;
}

void MarkAllShown(QWidget* dialog) {
    // The search is recursive, so line edits inside spin boxes are marked too.
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>()) MarkShown(edit);
    for (QComboBox* list : dialog->findChildren<QComboBox*>()) MarkShown(list);
    for (QAbstractButton* box : dialog->findChildren<QAbstractButton*>())
        if (box->isCheckable()) MarkShown(box);
}

#pragma once
// The equipment page's model picker answered the way a user does: the model's node selected,
// then Enter; a model the picker does not offer rejects it. Header only, for the Qt suites.
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "manager/equipment/dlg_model.h"

inline void PickModel(QWidget* modal, int type) {
    auto* picker = qobject_cast<CDlgModel*>(modal);
    if (!picker) return;
    QTreeWidgetItemIterator it(picker->Tree());
    for (; *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toInt() == type) break;
    if (!*it) return picker->reject();
    picker->Tree()->setCurrentItem(*it);
    picker->Pick();
}

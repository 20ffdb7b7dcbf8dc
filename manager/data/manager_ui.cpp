/*
 * Hands the default settings-based write to the free WriteAside.
 */
#include "manager/data/manager_ui.h"

#include "manager/data/grid_rowset.h"

void IManagerUi::WriteAside(const SqlSettings& settings, bool utf8, const std::function<void(ISqlDbLib& own)>& write) {
    // Without the ::, this class's own overloads would hide the free function.
    CWriteWait wait;
    ::WriteAside(settings, utf8, write, wait);
}

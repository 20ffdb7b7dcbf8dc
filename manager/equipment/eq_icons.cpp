/*
 * Hands the resource number unchanged to the manager's shared icon table.
 */
#include "manager/equipment/eq_icons.h"

#include "manager/shell/shell_icons.h"

QIcon EqIcon(int id) { return ShellIcon(id); }

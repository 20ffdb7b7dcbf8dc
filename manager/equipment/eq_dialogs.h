#pragma once
// The one place where equipment types meet dialog classes: the service dialog of the page's
// "Сервис" button, the parameter dialog of the property "Дополнительно" (or "Конфигурация") and
// the print-queue dialog of the property "Устройство". Each reads the type from the row and
// gives a new dialog for it, owned by the caller, or none.
#include <memory>

#include "manager/shell/prop_list_item.h"

class CTableEquipment;
class QDialog;

std::unique_ptr<QDialog> CreateServiceDialog(CTableEquipment& rowset, int row);
std::unique_ptr<IPropListItemDlg> CreateInfoDialog(CTableEquipment& rowset, int row);
std::unique_ptr<IPropListItemDlg> CreateDriverDialog(CTableEquipment& rowset, int row);

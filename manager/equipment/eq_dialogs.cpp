/*
 * Chooses the dialog class for an equipment row by its model code. Each of the three factories
 * reads the code through RowType and switches on it, returning a new dialog owned by the caller,
 * or null when the model has none. For example, code 27 gives no service dialog but has both an
 * info and a driver dialog, while 15 has service and info dialogs only.
 */
#include "manager/equipment/eq_dialogs.h"

#include <QDialog>

#include "manager/data/table_discounts.h"
#include "manager/equipment/dlg_eq_info.h"
#include "manager/equipment/dlg_eq_label.h"
#include "manager/equipment/dlg_service_fr.h"
#include "manager/equipment/dlg_service_params.h"
#include "manager/equipment/dlg_service_scale.h"
#include "manager/equipment/dlg_service_terminal.h"

namespace {

// A failed read becomes 0, a code that no switch below lists, so the factories return null instead
// of throwing for an unreadable row.
int RowType(CTableEquipment& rowset, int row) {
    try {
        return static_cast<int>(rowset.At(row, CTableEquipment::kEqType).i);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// Callers must check for null. No parent is passed, so the dialog's lifetime rests with the
// returned pointer, and the rowset must outlive it.
std::unique_ptr<QDialog> CreateServiceDialog(CTableEquipment& rowset, int row) {
    switch (RowType(rowset, row)) {
    case 15:
    case 17:
    case 18:
    case 20:
    case 23:
    case 24:
    case 39:
    case 73: return std::make_unique<CDlgServiceFR>(rowset, row);
    case 38:
    case 56:
    case 58:
    case 69: return std::make_unique<CDlgServicePaymentTerminal>(rowset, row);
    case 54: return std::make_unique<CDlgServiceCASCL>(rowset, row);
    case 33: return std::make_unique<CDlgServiceCas>(rowset, row);
    case 13: return std::make_unique<CDlgServiceMassaK>(rowset, row);
    case 55: return std::make_unique<CDlgServiceMassaVPM>(rowset, row);
    case 31: return std::make_unique<CDlgServiceMettler>(rowset, row);
    case 48: return std::make_unique<CDlgServiceShtrihPrint>(rowset, row);
    case 8: return std::make_unique<CDlgServiceLotaON>(rowset, row);
    case 61: return std::make_unique<CDlgServiceAclas>(rowset, row);
    case 66: return std::make_unique<CDlgServiceBizerba>(rowset, row);
    case 21: return std::make_unique<CDlgServiceDigi>(rowset, row);
    case 14: return std::make_unique<CDlgServiceMera>(rowset, row);
    default: return nullptr;
    }
}

std::unique_ptr<IPropListItemDlg> CreateInfoDialog(CTableEquipment& rowset, int row) {
    // The code is kept in a variable because one class below serves four models and is told which
    // one it got.
    switch (int type = RowType(rowset, row)) {
    case 1:
    case 15: return std::make_unique<CDlgEqInfoPos6200>(rowset, row);
    case 7:
    case 43:
    // The rounding flag is worked out from the row's info text now, when the dialog is created,
    // and handed over ready-made.
    case 49: return std::make_unique<CDlgEqInfoEkr3110>(rowset, row, RoundingFlag(RowInfoText(rowset, row)));
    case 26:
    case 27:
    case 63:
    case 68: return std::make_unique<CDlgEqInfoEtiketka>(rowset, row, type);
    case 41:
    case 51: return std::make_unique<CDlgEqInfoVM8117>(rowset, row);
    case 45: return std::make_unique<CDlgEqInfoSarment>(rowset, row);
    case 46: return std::make_unique<CDlgEqInfoOrion>(rowset, row);
    case 59: return std::make_unique<CDlgEqInfoAnker>(rowset, row);
    default: return nullptr;
    }
}

// Lists the same four codes that get CDlgEqInfoEtiketka above, so these models have both dialogs.
std::unique_ptr<IPropListItemDlg> CreateDriverDialog(CTableEquipment& rowset, int row) {
    switch (RowType(rowset, row)) {
    case 26:
    case 27:
    case 63:
    case 68: return std::make_unique<CDlgEqDriverZebra>(rowset, row);
    default: return nullptr;
    }
}

#pragma once
// One equipment row as the property editor edits it: the columns as fixed buffers (8-bit text of
// code page 1251, bytes and ints) that the property list's items bind to, loaded from and stored
// into a slot of the page's CTableEquipment. The page keeps one for the current row, so that the
// edits do not depend on which window of rows the recordset has fetched.
//
// The rules of which properties a model has, and what a new model or a new interface writes into
// the row, are here too: the list adds its items by the same predicates. A build of the list
// for a row as stored writes nothing: a column the list does not show for the model keeps what
// is stored (another program may use it), and is written only when the user changes the model
// or the interface.
#include <string>

#include "manager/data/grid_rowset.h"
#include "manager/data/sql_fragment.h"

struct CEqRow {
    int eqId = 0;
    int serverId = 0;
    char sectionId[5] = {};
    int eqType = 0;
    unsigned char version = 0, mode = 0, iface = 0, netNumber = 0;
    char factoryNumber[11] = {};
    char compsw[11] = {};
    char portNumber[11] = {};
    int baudRate = 0;
    // The four octets of the IP address for interfaces 1 and 5; line settings for interface 0.
    unsigned char parity = 0, dataBit = 0, stopBit = 0, flowControl = 0;
    char eqInfo[251] = {};
    int paymTermId = 0, videoTermId = 0, lockNal = 0;
    char prim[61] = {};
    bool eqDataNull = true;  // the label template (the bytes stay in the recordset's slot)

    void Load(const RowValues& slot);
    // Writes every column but the key; eqData only becomes NULL when the row says so.
    void Store(RowValues& slot) const;
};

// Copies 8-bit text into a buffer, cut to its size less the terminator.
template <size_t N>
void SetText(char (&buffer)[N], const std::string& text) {
    size_t n = std::min(text.size(), N - 1);
    text.copy(buffer, n);
    buffer[n] = '\0';
}

namespace eqrules {

bool HasVersion(int eqType);
bool HasFactoryNumber(int eqType);
bool HasNetNumber(int eqType);
bool HasPassword(int eqType);
bool HasLockNal(int eqType);
// The parameter dialog item "Дополнительно" (not on the file-system interface).
bool HasInfoItem(int eqType, int iface);
bool HasPaymentTerminal(int eqType);
bool HasVideoTerminal(int eqType);
// Interfaces 1 and 5: the address and the port items.
bool HasAddress(int eqType);
bool HasNetPort(int eqType);

// What a new model or interface writes into the row: the model's defaults (keepInterface: all
// but the interface), the parameter text and the label template emptied, and the columns of
// properties the model does not have cleared.
void Reset(CEqRow& row, bool keepInterface);

}  // namespace eqrules

struct EqDeviceBrief {
    int eqId = 0, eqType = 0, mode = 0;
};
// The devices of one server in eqId order (eqId, type, mode), for the lists of connected
// printers and terminals; false when the query fails.
bool ReadServerDevices(ISqlDbLib& db, int serverId, std::vector<EqDeviceBrief>& devices);

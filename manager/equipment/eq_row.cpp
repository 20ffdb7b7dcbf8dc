/*
 * Moves an equipment row between a recordset slot and the fixed buffers of CEqRow, decides by
 * model number which properties a row has, and lists a server's devices. Load and Store go over
 * the same columns apart from the key, so a column added to one is needed in the other. Reset
 * works on the row in memory alone, and a slot sees its result only through a later Store.
 * ReadServerDevices uses no CEqRow and asks the database directly.
 */
#include "manager/equipment/eq_row.h"

#include <algorithm>
#include <initializer_list>

#include "common/equipment_models.h"
#include "manager/data/sql_fragment.h"
#include "manager/data/table_discounts.h"

namespace {

using T = CTableEquipment;

bool In(int eqType, std::initializer_list<int> types) {
    return std::find(types.begin(), types.end(), eqType) != types.end();
}

// N is taken from the array itself, so SetText cuts to the right size for each column: sectionId
// has 5 bytes and takes at most 4 characters. A NULL column becomes an empty string.
template <size_t N>
void LoadText(char (&buffer)[N], const FieldValue& v) {
    SetText(buffer, v.null ? std::string() : v.s);
}

// Clears the null flag along with setting the value, so an empty buffer is put in the slot as
// empty text and not as NULL.
void PutText(FieldValue& v, const char* text) {
    v.null = false;
    v.s = text;
}

void PutInt(FieldValue& v, long long value) {
    v.null = false;
    v.i = value;
}

void SetAddress(CEqRow& row, unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    row.parity = a;
    row.dataBit = b;
    row.stopBit = c;
    row.flowControl = d;
}

}  // namespace

void CEqRow::Load(const RowValues& s) {
    eqId = static_cast<int>(s[T::kEqId].i);
    serverId = static_cast<int>(s[T::kServerId].i);
    LoadText(sectionId, s[T::kSectionId]);
    eqType = static_cast<int>(s[T::kEqType].i);
    version = static_cast<unsigned char>(s[T::kVersion].i);
    mode = static_cast<unsigned char>(s[T::kMode].i);
    iface = static_cast<unsigned char>(s[T::kInterface].i);
    LoadText(factoryNumber, s[T::kFactoryNumber]);
    netNumber = static_cast<unsigned char>(s[T::kNetNumber].i);
    LoadText(compsw, s[T::kCompsw]);
    LoadText(portNumber, s[T::kPortNumber]);
    baudRate = static_cast<int>(s[T::kBaudRate].i);
    parity = static_cast<unsigned char>(s[T::kParity].i);
    dataBit = static_cast<unsigned char>(s[T::kDataBit].i);
    stopBit = static_cast<unsigned char>(s[T::kStopBit].i);
    flowControl = static_cast<unsigned char>(s[T::kFlowControl].i);
    LoadText(eqInfo, s[T::kEqInfo]);
    paymTermId = static_cast<int>(s[T::kPaymTermId].i);
    videoTermId = static_cast<int>(s[T::kVideoTermId].i);
    lockNal = static_cast<int>(s[T::kLockNal].i);
    LoadText(prim, s[T::kPrim]);
    // Only the fact that there is a template is kept; its bytes are not copied into the row.
    eqDataNull = s[T::kEqData].null;
}

void CEqRow::Store(RowValues& s) const {
    PutInt(s[T::kServerId], serverId);
    PutText(s[T::kSectionId], sectionId);
    PutInt(s[T::kEqType], eqType);
    PutInt(s[T::kVersion], version);
    PutInt(s[T::kMode], mode);
    PutInt(s[T::kInterface], iface);
    PutText(s[T::kFactoryNumber], factoryNumber);
    PutInt(s[T::kNetNumber], netNumber);
    PutText(s[T::kCompsw], compsw);
    PutText(s[T::kPortNumber], portNumber);
    PutInt(s[T::kBaudRate], baudRate);
    PutInt(s[T::kParity], parity);
    PutInt(s[T::kDataBit], dataBit);
    PutInt(s[T::kStopBit], stopBit);
    PutInt(s[T::kFlowControl], flowControl);
    PutText(s[T::kEqInfo], eqInfo);
    PutInt(s[T::kPaymTermId], paymTermId);
    PutInt(s[T::kVideoTermId], videoTermId);
    PutInt(s[T::kLockNal], lockNal);
    PutText(s[T::kPrim], prim);
    // With the flag false the slot's bytes stay untouched, since the row has no copy to write.
    // With it true the flag and the bytes are cleared together, so no old template lingers behind
    // a NULL.
    if (eqDataNull) {
        s[T::kEqData].null = true;
        s[T::kEqData].bin.clear();
    }
}

namespace eqrules {

bool HasVersion(int t) { return In(t, {2, 4, 7, 11, 19, 28, 36, 42, 52}); }
bool HasFactoryNumber(int t) { return In(t, {10, 13, 16, 21, 29, 33, 35, 37, 38, 45, 46, 47, 48, 58, 59, 64}); }
bool HasNetNumber(int t) {
    return In(t, {1, 2, 5, 7, 8, 9, 11, 12, 15, 18, 25, 28, 29, 32, 33, 37, 40, 43, 44, 45, 46, 47, 49, 56, 57, 62,
                  65, 67, 69, 70, 71});
}
bool HasPassword(int t) { return In(t, {17, 18, 20, 23, 24, 25, 29, 32, 37, 39, 44, 47, 48, 56, 65, 70, 71, 73}); }
bool HasLockNal(int t) { return In(t, {5, 41, 51}); }
bool HasInfoItem(int t, int iface) {
    return iface != 4 && In(t, {1, 7, 15, 26, 27, 41, 43, 46, 49, 51, 63, 68});
}
bool HasPaymentTerminal(int t) { return In(t, {1, 4, 15, 25, 29, 37, 41, 44, 47, 51, 70, 71}); }
bool HasVideoTerminal(int t) { return In(t, {1, 2, 7, 15, 25, 29, 37, 41, 44, 47, 51, 62, 70, 71}); }
// This test and HasNetPort list the exceptions, so a model number named nowhere has an address and
// a port, while the tests above answer false for it.
bool HasAddress(int t) { return !In(t, {50, 74}); }
bool HasNetPort(int t) { return !In(t, {21, 31, 61, 73}); }

// The caller sets eqType first, and with keepInterface also iface, because both choose the
// defaults below. The key, the server and the type are left as they are.
void Reset(CEqRow& row, bool keepInterface) {
    const int t = row.eqType;
    // Emptied before the switch, because interfaces 3 and 7 fill the text again with a library
    // name or a program id.
    row.eqInfo[0] = '\0';
    row.eqDataNull = true;

    // For a type without a model entry the pointer is null, and the row then keeps its interface
    // and mode.
    const EqModel* model = FindEqModel(t);
    row.version = static_cast<unsigned char>(EqVersionChoices(t).byDefault);
    if (model && !keepInterface) row.iface = static_cast<unsigned char>(model->interfaces.byDefault);
    if (model) row.mode = static_cast<unsigned char>(model->modes.byDefault);
    row.factoryNumber[0] = '\0';
    row.netNumber = 0;
    row.compsw[0] = '\0';
    row.lockNal = 0;
    row.sectionId[0] = '\0';
    row.paymTermId = 0;
    row.videoTermId = 0;
    row.prim[0] = '\0';
    // Columns of properties the model does not have.
    if (!HasVersion(t)) row.version = 0;

    // Looks at the interface after the default may have replaced it, so a new model gets the port
    // and line values of its own default interface.
    switch (row.iface) {
    case 0:
        SetText(row.portNumber, EqNoPort());
        // On interface 0 the four shared bytes hold line settings again, so they are all
        // overwritten here; otherwise octets such as 192 and 168 would be read as parity and data
        // bits.
        row.baudRate = EqBaudRates(t).byDefault;
        row.dataBit = static_cast<unsigned char>(EqDataBits(t).byDefault);
        row.stopBit = static_cast<unsigned char>(EqStopBits(t).byDefault);
        row.parity = static_cast<unsigned char>(EqParities(t).byDefault);
        row.flowControl = static_cast<unsigned char>(EqFlowControls(t).byDefault);
        break;
    case 1:
    case 5:
        // The port column holds the protocol name here; the first protocol in the model's list is
        // the default, so that list must not be empty.
        SetText(row.portNumber, EqProtocols(t).front());
        if (HasAddress(t))
            SetAddress(row, 192, 168, 1, 1);
        else
            SetAddress(row, 0, 0, 0, 0);
        row.baudRate = 0;
        break;
    case 2: SetText(row.portNumber, EqNoPort()); break;
    case 3:
        SetText(row.eqInfo, EqDefaultDllName(t));
        SetText(row.portNumber, "DLL");
        SetAddress(row, 0, 0, 0, 0);
        break;
    case 4:
        SetText(row.portNumber, "PATH");
        SetAddress(row, 0, 0, 0, 0);
        break;
    case 6:
        SetText(row.portNumber, "DRIVER");
        SetAddress(row, 0, 0, 0, 0);
        break;
    case 7:
        SetText(row.eqInfo, EqProgId(t));
        SetText(row.portNumber, "OLE");
        SetAddress(row, 0, 0, 0, 0);
        break;
    default: break;
    }
}

}  // namespace eqrules

// The list is emptied first, so after a failed query the caller finds no devices left from an
// earlier call.
bool ReadServerDevices(ISqlDbLib& db, int serverId, std::vector<EqDeviceBrief>& devices) {
    devices.clear();
    const ISqlDialect& d = db.Dialect();
    SqlFragment q;
    q.Add("SELECT " + d.Ident("eqId") + ", " + d.Ident("eqType") + ", " + d.Ident("mode") + " FROM " +
          d.Table("equipment") + " WHERE " + d.Ident("serverId") + " = ")
        .Put(SqlValue::Int(serverId))
        .Add(" ORDER BY " + d.Ident("eqId"));
    bool ok = ExecuteBound(db, q);
    while (ok && db.Fetch()) {
        std::string id, type, mode;
        // Columns are counted from 1 in the order of the SELECT, so a change to the column list
        // must be matched here. Text without a leading number, an empty one included, becomes 0.
        db.GetText(1, id);
        db.GetText(2, type);
        db.GetText(3, mode);
        devices.push_back({std::atoi(id.c_str()), std::atoi(type.c_str()), std::atoi(mode.c_str())});
    }
    // Reached after a failed query as well as after the last row, so both ways out go through the
    // same close.
    db.CloseCursor();
    return ok;
}

#pragma once
// The device factory's registration table and its catalogue of equipment types.
//
// The catalogue (common/equipment_models.h, shared with the manager) names, for every eqType
// 1..74, the device class and the display name the class gives. The constructors themselves live in the device families: each family registers one
// constructor per type it serves (RegisterDeviceType or a static CDeviceRegistrar). A type whose
// family is not registered makes no device, and the equipment table then knows no device for
// its rows.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/equipment_models.h"
#include "common/strict_number.h"

class ICashReg;
struct EquipmentRecord;

struct EqTypeInfo {
    int eqType = 0;
    const char* className = "";     // the device class, e.g. "CSFasy2100"
    const char* displayName = "";   // what the class's GetName gives, 8-bit (1251)
    const char* family = "";        // the family folder that provides the constructor
};

// Known equipment types: 1..74 (kFirstEqType..kLastEqType).
constexpr int kFirstEqType = 1;
constexpr int kLastEqType = 74;
static_assert(kFirstEqType == kFirstEqModel && kLastEqType == kLastEqModel);

// The catalogue entry of a type, or nullptr outside 1..74.
const EqTypeInfo* FindEqType(int eqType);
// All catalogue entries in type order.
const std::vector<EqTypeInfo>& EqTypeCatalogue();

// Makes the device object of one equipment row. eqId, sectionId and mode come from the row,
// penny is the server-wide setting. A family may return nullptr when the row cannot be served
// (a Toshiba printer on an interface other than 2 or 6, for example).
using DeviceConstructor = std::function<std::shared_ptr<ICashReg>(const EquipmentRecord& row, int penny)>;

// Registers the constructor of a type (a later registration replaces an earlier one).
// False for a type outside 1..74.
bool RegisterDeviceType(int eqType, DeviceConstructor ctor);
// Removes a registration (tests that register their own device classes undo it).
void UnregisterDeviceType(int eqType);
// The registered constructor, or an empty function.
DeviceConstructor FindDeviceConstructor(int eqType);

// Registers at static-initialisation time: `static CDeviceRegistrar reg(17, MakeShtrihFR);`.
// The family's object file must be linked whole (its library linked with WHOLE_ARCHIVE).
class CDeviceRegistrar {
public:
    CDeviceRegistrar(int eqType, DeviceConstructor ctor);
};

// Shared pieces of the constructors' argument lists, computed from the row once here.

// "%u.%u.%u.%u" of parity, dataBit, stopBit and flowControl (the device's IPv4 address).
std::string EqAddressText(const EquipmentRecord& row);
// portNumber is "UDP" (asks a socket link for UDP instead of TCP).
bool EqWantsUdp(const EquipmentRecord& row);

// The numbers a device takes from its equipment row (a password, a time-out or a host number in
// compsw, a register number in factoryNumber, the parts of eqInfo, a network number or a port held
// against a field narrower than its column) are read here by the strict reader
// (common/strict_number.h) and held against the field each goes into. The first that does not fit
// is logged with the row, the setting's name as the manager shows it and the value (a password's
// value is not written), and the row then makes no device: one that took a wrapped or cut number
// would take another register's frames, give another password or wait another time.
//
// A constructor reads what it needs, then gives up when !Fits(): the first fault is kept and a
// number read after it is 0.
class CRowSettings {
public:
    explicit CRowSettings(const EquipmentRecord& row) : m_row(row) {}

    // The text settings, each a whole number within [lo, hi]; a setting left empty (the manager's
    // default for every text column), or holding only blanks, is `empty`.
    // compsw, named and masked as the model's password label says.
    long long Compsw(long long lo, long long hi, long long empty = 0);
    // factoryNumber as a whole number within [lo, hi].
    long long FactoryNumber(long long lo, long long hi, long long empty = 0);
    // A part of eqInfo (the parameter text) as a whole number within [lo, hi].
    long long InfoPart(std::string_view text, long long lo, long long hi, long long empty = 0);
    // A label printer's layout number (eqInfo's first field), kept in 8 bits as the printers read
    // it: the manager writes -1 for the template layout, which is 255. Read strictly as a whole
    // number an 8-bit field holds, signed or unsigned (-128 to 255): a wider one is refused, never
    // wrapped onto a layout nobody chose.
    uint8_t LabelLayout(std::string_view text);
    // A sum written in a text setting, `lo` or more; an empty setting is `empty`.
    double Sum(const char* name, std::string_view text, double lo, double empty);
    // A number column the row holds already (netNumber, a port in baudRate) within a field
    // narrower than the column.
    long long Within(const char* name, long long value, long long lo, long long hi);
    // A setting refused by a rule of the family's own; `allowed` says what it may be.
    void Refuse(const char* name, std::string_view value, const std::string& allowed, bool secret = false);

    bool Fits() const { return m_fits; }

private:
    long long Read(const char* name, std::string_view text, long long lo, long long hi, long long empty, bool secret);

    const EquipmentRecord& m_row;
    bool m_fits = true;
};

// Keeps, on the calling thread while it lives, why a row makes no device: the first refusal's
// text as logged after "[EqEnum] " ("Оборудование 4 не подключено. Недопустимое значение ...").
// The equipment table answers it to GET_INFO and the device commands of that eqId.
class CRowRefusalCatch {
public:
    CRowRefusalCatch();
    ~CRowRefusalCatch();
    CRowRefusalCatch(const CRowRefusalCatch&) = delete;
    CRowRefusalCatch& operator=(const CRowRefusalCatch&) = delete;
    const std::string& Reason() const { return m_reason; }
    // A refusal of the row told on this thread (the first is kept).
    static void Tell(const std::string& reason);

private:
    std::string m_reason;
    CRowRefusalCatch* m_outer;
};

// The columns of the row the server reads as numbers fit its record, and a network row's port fits
// 16 bits (0, a new row's, reaches no port); otherwise false, logged as above.
bool EqRowColumnsFit(const EquipmentRecord& row);

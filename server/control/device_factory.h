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
#include <vector>

#include "common/equipment_models.h"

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
// Decimal value of a text read as the C library does (leading blanks and sign, then digits;
// no number reads as 0).
long EqNumber(const std::string& text);
// The number of the part of eqInfo before its first tab; 0 without a tab.
long EqLeadingNumber(const std::string& eqInfo);

// The label-printer arguments (types 26, 27, 63 and 68).
struct LabelPrinterArgs {
    long layout = 0;       // number before the first tab
    std::string text1;     // at most 30 characters, needs the second tab
    std::string text2;     // at most 30 characters, needs the third tab
    std::string rest;      // at most 250 characters, needs the third tab
    std::string output;    // portNumber for interface 2, the rest for interface 6, else empty
    bool hasOutput = false;
};
LabelPrinterArgs SplitLabelPrinterInfo(const EquipmentRecord& row);

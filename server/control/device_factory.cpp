#include "server/control/device_factory.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/equipment_models.h"
#include "common/format.h"
#include "server/sql/sql_records.h"

namespace {

// The server's view of the shared catalogue, made once.
const std::vector<EqTypeInfo>& Catalogue() {
    static const std::vector<EqTypeInfo> catalogue = [] {
        std::vector<EqTypeInfo> all;
        for (const EqModel& m : EqModels()) all.push_back({m.eqType, m.className, m.deviceName, m.family});
        return all;
    }();
    return catalogue;
}

struct Registrations {
    std::mutex mutex;
    std::map<int, DeviceConstructor> ctors;
};

// Function-local so that static registrars of other translation units find it constructed.
Registrations& Table() {
    static Registrations table;
    return table;
}

// The part from pos to the next tab, pos moved past it; false when no tab follows.
bool TakePart(const std::string& text, size_t& pos, std::string& part) {
    size_t tab = text.find('\t', pos);
    if (tab == std::string::npos) return false;
    part = text.substr(pos, tab - pos);
    pos = tab + 1;
    return true;
}

}  // namespace

const EqTypeInfo* FindEqType(int eqType) {
    if (eqType < kFirstEqType || eqType > kLastEqType) return nullptr;
    return &Catalogue()[static_cast<size_t>(eqType - kFirstEqType)];
}

const std::vector<EqTypeInfo>& EqTypeCatalogue() { return Catalogue(); }

bool RegisterDeviceType(int eqType, DeviceConstructor ctor) {
    // Safe from the registrars' static initialisation: the catalogue is built on first use.
    if (!FindEqType(eqType) || !ctor) return false;
    auto& t = Table();
    std::lock_guard lock(t.mutex);
    t.ctors[eqType] = std::move(ctor);
    return true;
}

void UnregisterDeviceType(int eqType) {
    auto& t = Table();
    std::lock_guard lock(t.mutex);
    t.ctors.erase(eqType);
}

DeviceConstructor FindDeviceConstructor(int eqType) {
    auto& t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.ctors.find(eqType);
    return it == t.ctors.end() ? DeviceConstructor{} : it->second;
}

CDeviceRegistrar::CDeviceRegistrar(int eqType, DeviceConstructor ctor) { RegisterDeviceType(eqType, std::move(ctor)); }

std::string EqAddressText(const EquipmentRecord& row) {
    return Format("%u.%u.%u.%u", unsigned(row.parity), unsigned(row.dataBit), unsigned(row.stopBit),
                  unsigned(row.flowControl));
}

bool EqWantsUdp(const EquipmentRecord& row) { return row.portNumber == "UDP"; }

long EqNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

long EqLeadingNumber(const std::string& eqInfo) {
    size_t tab = eqInfo.find('\t');
    return tab == std::string::npos ? 0 : EqNumber(eqInfo.substr(0, tab));
}

LabelPrinterArgs SplitLabelPrinterInfo(const EquipmentRecord& row) {
    LabelPrinterArgs a;
    const std::string info = row.eqInfo;
    size_t pos = 0;
    std::string number, text1, text2;
    // Each part counts only when the tab after it is there; the rest runs to the end.
    if (TakePart(info, pos, number)) {
        a.layout = EqNumber(number);
        if (TakePart(info, pos, text1)) {
            a.text1 = text1.substr(0, 30);
            if (TakePart(info, pos, text2)) {
                a.text2 = text2.substr(0, 30);
                a.rest = info.substr(pos, 250);
            }
        }
    }
    if (row.interface == 2) {
        a.output = row.portNumber;
        a.hasOutput = true;
    } else if (row.interface == 6) {
        a.output = a.rest;
        a.hasOutput = true;
    }
    return a;
}

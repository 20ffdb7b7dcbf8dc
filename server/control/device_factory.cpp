/*
 * Maps equipment types to device constructors and checks the numbers of an equipment row before a
 * device is made from them. Registrations go into a mutex-guarded table that look-ups copy from,
 * while the type catalogue is built once and then only read. CRowSettings reads one setting after
 * another and latches on the first misfit; Refuse logs it and hands its text to the innermost
 * CRowRefusalCatch alive on the same thread. A catch must therefore exist before the row is read,
 * or the reason reaches the log alone.
 */
#include "server/control/device_factory.h"

#include <map>
#include <mutex>

#include "common/equipment_models.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/money.h"
#include "common/strict_number.h"
#include "server/sql/sql_records.h"

namespace {

// The server's view of the shared catalogue, made once.
const std::vector<EqTypeInfo>& Catalogue() {
    // The language runs this initialiser once even when threads race to the first call, so the
    // vector can be shared by reference without a lock.
    static const std::vector<EqTypeInfo> catalogue = [] {
        std::vector<EqTypeInfo> all;
        for (const EqModel& m : EqModels()) all.push_back({m.eqType, m.className, m.deviceName, m.family});
        return all;
    }();
    return catalogue;
}

// The mutex guards ctors, since look-ups may run while another thread registers or removes a type.
struct Registrations {
    std::mutex mutex;
    std::map<int, DeviceConstructor> ctors;
};

// Function-local so that static registrars of other translation units find it constructed.
Registrations& Table() {
    static Registrations table;
    return table;
}

}  // namespace

const EqTypeInfo* FindEqType(int eqType) {
    if (eqType < kFirstEqType || eqType > kLastEqType) return nullptr;
    // Indexing by offset relies on EqModels() listing the types in order and without gaps: type 17
    // is read from index 16.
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

// Returns a copy, so the caller runs the constructor after the lock is released, and a removal
// meanwhile cannot destroy it in mid-call.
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

namespace {

// The allowed range as the log line says it.
std::string WholeRange(long long lo, long long hi) { return Format("целое число от %lld до %lld", lo, hi); }

// A network row keeps its port in baudRate and the four bytes of its address in the serial
// line's columns.
bool Network(const EquipmentRecord& row) { return row.interface == 1 || row.interface == 5; }

// What the manager calls a number column of the row.
std::string ColumnLabel(const EquipmentRecord& row, std::string_view column) {
    // Some columns mean something else on a network row, so the label depends on the interface as
    // well as on the column.
    const bool network = Network(row);
    if (column == "eqType") return "Модель";
    if (column == "baudRate") return network ? "Порт" : "Скорость";
    if (column == "netNumber") return EqNetNumberLabel(row.eqType);
    if (column == "mode") return "Режим работы";
    if (column == "interface") return "Интерфейс связи";
    if (column == "version") {
        const char* label = EqVersionChoices(row.eqType).label;
        return *label ? label : "Версия";
    }
    if (column == "paymTermId") return "Платежный терминал";
    if (column == "videoTermId") return "Видео терминал";
    if (column == "lockNal") return "Продажи только по коду";
    if (network && (column == "parity" || column == "dataBit" || column == "stopBit" || column == "flowControl"))
        return "IP адрес";
    if (column == "parity") return "Паритет";
    if (column == "dataBit") return "Данные";
    if (column == "stopBit") return "Стоп-бит";
    if (column == "flowControl") return "Протокол";
    return std::string(column);
}

// A text setting left empty; a text column may hold blanks for none.
bool Unset(std::string_view text) { return text.find_first_not_of(' ') == std::string_view::npos; }

// The range of the record's field a number column is read into (see CSqlManager::GetEquipment).
std::string ColumnRange(std::string_view column) {
    if (column == "eqType") return WholeRange(INT16_MIN, INT16_MAX);
    if (column == "baudRate" || column == "paymTermId" || column == "videoTermId")
        return WholeRange(INT32_MIN, INT32_MAX);
    return WholeRange(0, UINT8_MAX);
}

}  // namespace

namespace {
// Top of this thread's stack of catches, linked through m_outer; null when none is alive.
thread_local CRowRefusalCatch* t_refusalCatch = nullptr;
}  // namespace

CRowRefusalCatch::CRowRefusalCatch() : m_outer(t_refusalCatch) { t_refusalCatch = this; }

// Putting the outer catch back is right only if catches die in reverse order of their making and
// on the same thread, as scoped locals do.
CRowRefusalCatch::~CRowRefusalCatch() { t_refusalCatch = m_outer; }

void CRowRefusalCatch::Tell(const std::string& reason) {
    if (t_refusalCatch && t_refusalCatch->m_reason.empty()) t_refusalCatch->m_reason = reason;
}

void CRowSettings::Refuse(const char* name, std::string_view value, const std::string& allowed, bool secret) {
    // One row gives one log line: once m_fits is false, later refusals are ignored.
    if (!m_fits) return;
    m_fits = false;
    const std::string shown = secret ? std::string() : Format(": \"%s\"", std::string(value).c_str());
    const std::string reason = Format("Оборудование %d не подключено. Недопустимое значение параметра \"%s\"%s, допустимо %s",
                                      m_row.eqId, name, shown.c_str(), allowed.c_str());
    LogPrint("[EqEnum] %s", reason.c_str());
    CRowRefusalCatch::Tell(reason);
}

long long CRowSettings::Read(const char* name, std::string_view text, long long lo, long long hi, long long empty,
                             bool secret) {
    // The order matters: a refused row gives 0 even for an empty text, and an empty text gives
    // `empty` without holding it against lo and hi.
    if (!m_fits) return 0;
    if (Unset(text)) return empty;
    long long value = 0;
    if (ReadWholeIn(text, lo, hi, value)) return value;
    Refuse(name, text, WholeRange(lo, hi), secret);
    return 0;
}

long long CRowSettings::Compsw(long long lo, long long hi, long long empty) {
    return Read(EqPasswordLabel(m_row.eqType), m_row.compsw, lo, hi, empty, EqCompswIsSecret(m_row.eqType));
}

long long CRowSettings::FactoryNumber(long long lo, long long hi, long long empty) {
    return Read(EqFactoryNumberLabel(m_row.eqType), m_row.factoryNumber, lo, hi, empty, false);
}

long long CRowSettings::InfoPart(std::string_view text, long long lo, long long hi, long long empty) {
    return Read("Дополнительно", text, lo, hi, empty, false);
}

uint8_t CRowSettings::LabelLayout(std::string_view text) {
    // The mask folds signed readings onto unsigned ones: -128 becomes 128, while 0 to 255 stay as
    // they are. A refused text gives 0, which is also a valid layout, so only Fits() tells them
    // apart.
    return uint8_t(InfoPart(text, INT8_MIN, UINT8_MAX) & 0xFF);
}

double CRowSettings::Sum(const char* name, std::string_view text, double lo, double empty) {
    if (!m_fits) return 0;
    if (Unset(text)) return empty;
    double value = 0;
    // There is a lower bound only; a sum equal to lo passes.
    if (ReadSum(text, value) && value >= lo) return value;
    Refuse(name, text, Format("число не меньше %s", MoneyText(lo, 2).c_str()));
    return 0;
}

long long CRowSettings::Within(const char* name, long long value, long long lo, long long hi) {
    if (!m_fits) return 0;
    if (value >= lo && value <= hi) return value;
    Refuse(name, Format("%lld", value), WholeRange(lo, hi));
    return 0;
}

// A misfit column is refused first, so it stays the reported reason even if the port is wrong too.
// A network row with port 70000 is refused here, as 16 bits would turn it into 4464.
bool EqRowColumnsFit(const EquipmentRecord& row) {
    CRowSettings settings(row);
    if (!row.unfitColumn.empty())
        settings.Refuse(ColumnLabel(row, row.unfitColumn).c_str(), row.unfitValue, ColumnRange(row.unfitColumn));
    // The manager's page and its duplicate-port check keep the row's own number: a wider one
    // would open the port it wraps to, which another row may hold.
    if (Network(row)) settings.Within("Порт", row.baudRate, 0, UINT16_MAX);
    return settings.Fits();
}

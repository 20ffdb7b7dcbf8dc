#include "server/control/device_factory.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/format.h"
#include "server/sql/sql_records.h"

namespace {

// Where the constructor of a type comes from (server/<family folder>).
constexpr const char* kRegisters = "registers";
constexpr const char* kPeripherals = "peripherals";
constexpr const char* kExternal = "external";

const std::vector<EqTypeInfo> kCatalogue = {
    {1, "CSPos6200", "КСА \"Fasy Pos6200\"", kRegisters},
    {2, "CSEkr3102", "КСА \"БелЭКР 3102\"", kRegisters},
    {3, "CSFasy2100", "КСА \"Fasy 2100\"", kRegisters},
    {4, "CSFavorit", "КСА \"Фаворит\"", kRegisters},
    {5, "CSLadoga", "КСА \"Лота\"", kRegisters},
    {6, "CSFasy1202", "КСА \"Fasy 1202\"", kRegisters},
    {7, "CSEkr3110", "КСА \"ЭКР 3110\"", kRegisters},
    {8, "CSLadogaON", "ОН \"Лота\"", kRegisters},
    {9, "CSElektronika", "КСА \"Электроника\"", kRegisters},
    {10, "CSMercury112", "КСА \"Меркурий ВМ8101\"", kRegisters},
    {11, "CSAms100F", "КСА \"АМС-100Ф\"", kRegisters},
    {12, "CSBst001F", "КСА \"БСТ-001Ф\"", kRegisters},
    {13, "CSMassa", "Весы \"Масса-К\" (ВП-15Т)", kPeripherals},
    {14, "CSMera", "Весы \"Мера\" (ВНУ-2/15-1Т)", kPeripherals},
    {15, "CSFasy2200", "КСА \"Fasy 2200\"", kRegisters},
    {16, "CSOmron28", "КСА \"Omron RS28MF\"", kRegisters},
    {17, "CSShtrihFR", "ФР \"Штрих-ФР-Ф\"", kPeripherals},
    {18, "CSSpark", "ФР \"Спарк-617ТФ\"", kPeripherals},
    {19, "CSCipher711", "ТСД \"Cipher CPT-711\"", kPeripherals},
    {20, "CSFelixFB", "ФР \"Феликс-ФБ\"", kPeripherals},
    {21, "CSDigiTCP", "Весы \"DIGI SM-300\"", kPeripherals},
    {22, "CSDitron", "КСА \"Ditron EU200CS\"", kRegisters},
    {23, "CSRF21", "ФР \"РФ-2.1Ф\"", kPeripherals},
    {24, "CSFelixRF", "ФР \"Феликс-РФ\"", kPeripherals},
    {25, "CSVM8014", "КСА \"ВМ 8014 СМ\"", kRegisters},
    {26, "CSZebra", "ПШК \"Zebra\"", kPeripherals},
    {27, "CSToshiba", "ПШК \"Toshiba\"", kPeripherals},
    {28, "CSTPEpson", "ЧП \"Posiflex PP-7000\"", kPeripherals},
    {29, "CSBst003", "КСА \"БСТ-003-Ф\"", kRegisters},
    {30, "CSTarvisCashier", "ККС \"Тарвис. Кассир\"", kExternal},
    {31, "CSMettler", "Весы \"Mettler Toledo\"", kPeripherals},
    {32, "CSLanecom", "ПТ \"Lanecom\"", kExternal},
    {33, "CSCaslp16", "Весы \"CAS LP-1.6\"", kPeripherals},
    {34, "CSPosIntellect", "ВТ \"POS-Интеллект\"", kExternal},
    {35, "CSMercury140", "КСА \"Меркурий ВМ8105\"", kRegisters},
    {36, "CSCipher8000", "ТСД \"Cipher CPT-8000\"", kPeripherals},
    {37, "CSMtt201", "КСА \"МТТ-201Ф\"", kRegisters},
    {38, "CSEcsat", "ПТ \"Ecsat\"", kExternal},
    {39, "CSGepard", "ФР \"Гепард НТС-Ф\"", kPeripherals},
    {40, "CSKasbi", "КСА \"Касби-04Ф\"", kRegisters},
    {41, "CSVM8117", "КСА \"ВМ 8117\"", kRegisters},
    {42, "CSVM8117ON", "ОН \"ВМ 8117\"", kRegisters},
    {43, "CSMercury130", "КСА \"Меркурий-130Ф\"", kRegisters},
    {44, "CSVM8106", "КСА \"ВМ 8106 СМ\"", kRegisters},
    {45, "CSSarment", "Сармент-ПЛВ", kExternal},
    {46, "CSOrion", "КСА \"Орион-200Ф\"", kRegisters},
    {47, "CSBst004", "КСА \"БСТ-004-Ф\"", kRegisters},
    {48, "CSShtrihPrint", "Весы \"Штрих-Принт\"", kPeripherals},
    {49, "CSMerkury112F", "КСА \"Меркурий-112Ф\"", kRegisters},
    {50, "CSPriceChecker", "ИК \"Price Checker\"", kPeripherals},
    {51, "CSVM8119", "КСА \"ВМ 8119\"", kRegisters},
    {52, "CSVM8119ON", "ОН \"ВМ 8119\"", kRegisters},
    {53, "CSDEscPos", "Дисплей \"ESC/POS\"", kPeripherals},
    {54, "CSCasCL5000", "Весы \"CAS CL5000\"", kPeripherals},
    {55, "CSMassaVPM", "Весы \"Масса-К\" (ВПМ)", kPeripherals},
    {56, "CSTRPos", "ПТ \"TR-POS32\"", kExternal},
    {57, "CSKasbi02", "КСА \"Касби-02МФ\"", kRegisters},
    {58, "CSEpos", "ПТ \"Epos\"", kExternal},
    {59, "CSAnkerPos", "Анкер-POS", kExternal},
    {60, "CSDitron258", "КСА \"Ditron 258\"", kRegisters},
    {61, "CSAclas", "Весы \"Aclas LS-2615E\"", kPeripherals},
    {62, "CSEkr2102", "КСА \"ЭКР 2102\"", kRegisters},
    {63, "CSArgox", "ПШК \"Argox\"", kPeripherals},
    {64, "CSCHD3320", "КСА \"CHD 3320\"", kRegisters},
    {65, "CSBstMicroLux", "КСА \"БСТ-Микро-Люкс-Ф\"", kRegisters},
    {66, "CSBizerba", "Весы \"Bizerba BC II\"", kPeripherals},
    {67, "CSPrizma", "ВТ \"Призма\"", kExternal},
    {68, "CSGodex", "ПШК \"Godex\"", kPeripherals},
    {69, "CSYarusP2100", "ПТ \"YarusP2100\"", kExternal},
    {70, "CSIntegral301", "КСА \"Интеграл 301\"", kRegisters},
    {71, "CSIntegral105", "КСА \"Интеграл 105\"", kRegisters},
    {72, "CSNovitus2", "КСА \"Novitus LAN E\"", kRegisters},
    {73, "CSTitan", "КСА \"Титан-А\"", kRegisters},
    {74, "CSNewlandChecker", "ИК \"Newland NQuire\"", kPeripherals},
};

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
    return &kCatalogue[static_cast<size_t>(eqType - kFirstEqType)];
}

const std::vector<EqTypeInfo>& EqTypeCatalogue() { return kCatalogue; }

bool RegisterDeviceType(int eqType, DeviceConstructor ctor) {
    // Registrars run during static initialisation, perhaps before the catalogue vector exists:
    // the type is checked against the range alone.
    if (eqType < kFirstEqType || eqType > kLastEqType || !ctor) return false;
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

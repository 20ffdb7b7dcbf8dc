/*
 * Answers what an equipment type offers and how its settings are named and limited, from two fixed
 * tables and, where few models differ, from short lists of types. The model table has a row per
 * type and is reached by position; the serial table has a row per group of types and is searched.
 * Both are built at first use and not changed afterwards, so calls may come in any order. The
 * codes the tables offer become words in the name functions, so a new code needs its name there
 * too. Unknown input gets a fallback instead of an error.
 */
#include "common/equipment_models.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/format.h"

namespace {

constexpr const char* kRegisters = "registers";
constexpr const char* kPeripherals = "peripherals";
constexpr const char* kExternal = "external";
// Serves both model names and category names, so a new wording here changes both.
constexpr const char* kUnknownModel = "Неизвестная";

// Columns: type, device class, the class's own name, family group, display name, category,
// interfaces, modes (allowed codes in offer order, default), service dialog, device test.
const std::vector<EqModel>& Table() {
    // Rows must stand in eqType order with no gap, because FindEqModel takes the row at eqType - 1
    // and does not compare the type in it. In the code lists the last number is the default: {{0,
    // 2, 6}, 0} for type 26 offers interfaces 0, 2 and 6 and starts with 0. The two names of a row
    // are separate on purpose of use and can differ, as they do for type 72.
    static const std::vector<EqModel> table = {
        {1, "CSPos6200", "КСА \"Fasy Pos6200\"", kRegisters, "КСА \"Fasy Pos6200\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {2, "CSEkr3102", "КСА \"БелЭКР 3102\"", kRegisters, "КСА \"БелЭКР 3102\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {3, "CSFasy2100", "КСА \"Fasy 2100\"", kRegisters, "КСА \"Fasy 2100\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {4, "CSFavorit", "КСА \"Фаворит\"", kRegisters, "КСА \"Фаворит\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {5, "CSLadoga", "КСА \"Лота\"", kRegisters, "КСА \"Лота\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {6, "CSFasy1202", "КСА \"Fasy 1202\"", kRegisters, "КСА \"Fasy 1202\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {7, "CSEkr3110", "КСА \"ЭКР 3110\"", kRegisters, "КСА \"ЭКР 3110\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {8, "CSLadogaON", "ОН \"Лота\"", kRegisters, "ОН \"Лота\"", 4, {{0}, 0}, {{0}, 0}, true, false},
        {9, "CSElektronika", "КСА \"Электроника\"", kRegisters, "КСА \"Электроника\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {10, "CSMercury112", "КСА \"Меркурий ВМ8101\"", kRegisters, "КСА \"Меркурий ВМ8101\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {11, "CSAms100F", "КСА \"АМС-100Ф\"", kRegisters, "КСА \"АМС-100Ф\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {12, "CSBst001F", "КСА \"БСТ-001Ф\"", kRegisters, "КСА \"БСТ-001Ф\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {13, "CSMassa", "Весы \"Масса-К\" (ВП-15Т)", kPeripherals, "Весы \"Масса-К\" (ВП-15Т)", 3, {{0}, 0}, {{0}, 0}, true, true},
        {14, "CSMera", "Весы \"Мера\" (ВНУ-2/15-1Т)", kPeripherals, "Весы \"Мера\" (ВНУ-2/15-1Т)", 3, {{0}, 0}, {{0}, 0}, true, false},
        {15, "CSFasy2200", "КСА \"Fasy 2200\"", kRegisters, "КСА \"Fasy 2200\"", 1, {{0}, 0}, {{1, 2}, 1}, true, true},
        {16, "CSOmron28", "КСА \"Omron RS28MF\"", kRegisters, "КСА \"Omron RS28MF\"", 1, {{0}, 0}, {{0}, 0}, false, false},
        {17, "CSShtrihFR", "ФР \"Штрих-ФР-Ф\"", kPeripherals, "ФР \"Штрих-ФР-Ф\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {18, "CSSpark", "ФР \"Спарк-617ТФ\"", kPeripherals, "ФР \"Спарк-617ТФ\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {19, "CSCipher711", "ТСД \"Cipher CPT-711\"", kPeripherals, "ТСД \"Cipher CPT-711\"", 5, {{0}, 0}, {{0}, 0}, false, true},
        {20, "CSFelixFB", "ФР \"Феликс-ФБ\"", kPeripherals, "ФР \"Феликс-ФБ\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {21, "CSDigiTCP", "Весы \"DIGI SM-300\"", kPeripherals, "Весы \"DIGI SM-300\"", 3, {{1}, 1}, {{0}, 0}, true, true},
        {22, "CSDitron", "КСА \"Ditron EU200CS\"", kRegisters, "КСА \"Ditron EU 200 CS\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {23, "CSRF21", "ФР \"РФ-2.1Ф\"", kPeripherals, "ФР \"РФ-2.1Ф\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {24, "CSFelixRF", "ФР \"Феликс-РФ\"", kPeripherals, "ФР \"Феликс-РФ\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {25, "CSVM8014", "КСА \"ВМ 8014 СМ\"", kRegisters, "КСА \"ВМ 8014 СМ\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {26, "CSZebra", "ПШК \"Zebra\"", kPeripherals, "ПШК \"Zebra\" (EPL2)", 6, {{0, 2, 6}, 0}, {{3}, 3}, false, true},
        {27, "CSToshiba", "ПШК \"Toshiba\"", kPeripherals, "ПШК \"Toshiba B-SV4D\"", 6, {{2, 6}, 2}, {{3}, 3}, false, false},
        {28, "CSTPEpson", "ЧП \"Posiflex PP-7000\"", kPeripherals, "ЧП \"Posiflex PP-7000\"", 7, {{0}, 0}, {{4, 5}, 4}, false, false},
        {29, "CSBst003", "КСА \"БСТ-003-Ф\"", kRegisters, "КСА \"БСТ-003-Ф\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {30, "CSTarvisCashier", "ККС \"Тарвис. Кассир\"", kExternal, "ККС \"Тарвис. Кассир\"", 8, {{1}, 1}, {{1}, 1}, false, true},
        {31, "CSMettler", "Весы \"Mettler Toledo\"", kPeripherals, "Весы \"Mettler Toledo\"", 3, {{1}, 1}, {{0}, 0}, true, true},
        {32, "CSLanecom", "ПТ \"Lanecom\"", kExternal, "ПТ \"Lanecom\"", 9, {{1}, 1}, {{6}, 6}, false, true},
        {33, "CSCaslp16", "Весы \"CAS LP-1.6\"", kPeripherals, "Весы \"CAS LP-1.6\"", 3, {{0, 1}, 1}, {{0}, 0}, true, true},
        {34, "CSPosIntellect", "ВТ \"POS-Интеллект\"", kExternal, "ВТ \"POS-Интеллект\"", 10, {{1}, 1}, {{7}, 7}, false, true},
        {35, "CSMercury140", "КСА \"Меркурий ВМ8105\"", kRegisters, "КСА \"Меркурий ВМ8105\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {36, "CSCipher8000", "ТСД \"Cipher CPT-8000\"", kPeripherals, "ТСД \"Cipher CPT-8000\"", 5, {{0}, 0}, {{0}, 0}, false, true},
        {37, "CSMtt201", "КСА \"МТТ-201Ф\"", kRegisters, "КСА \"МТТ-201Ф\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {38, "CSEcsat", "ПТ \"Ecsat\"", kExternal, "ПТ \"Ecsat\"", 9, {{3, 7}, 7}, {{6}, 6}, true, false},
        {39, "CSGepard", "ФР \"Гепард НТС-Ф\"", kPeripherals, "ФР \"Гепард НТС-Ф\"", 2, {{0}, 0}, {{2}, 2}, true, true},
        {40, "CSKasbi", "КСА \"Касби-04Ф\"", kRegisters, "КСА \"Касби-04Ф\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {41, "CSVM8117", "КСА \"ВМ 8117\"", kRegisters, "КСА \"ВМ 8117\"", 1, {{0, 5}, 5}, {{1}, 1}, false, true},
        {42, "CSVM8117ON", "ОН \"ВМ 8117\"", kRegisters, "ОН \"ВМ 8117\"", 4, {{4}, 4}, {{0}, 0}, false, true},
        {43, "CSMercury130", "КСА \"Меркурий-130Ф\"", kRegisters, "КСА \"Меркурий-130Ф\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {44, "CSVM8106", "КСА \"ВМ 8106 СМ\"", kRegisters, "КСА \"ВМ 8106 СМ\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {45, "CSSarment", "Сармент-ПЛВ", kExternal, "ККС \"Сармент-ПЛВ\"", 8, {{4}, 4}, {{0}, 0}, false, false},
        {46, "CSOrion", "КСА \"Орион-200Ф\"", kRegisters, "КСА \"Орион-200Ф\"", 1, {{0}, 0}, {{0, 1}, 1}, false, false},
        {47, "CSBst004", "КСА \"БСТ-004-Ф\"", kRegisters, "КСА \"БСТ-004-Ф\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {48, "CSShtrihPrint", "Весы \"Штрих-Принт\"", kPeripherals, "Весы \"Штрих-Принт\"", 3, {{0, 1}, 1}, {{0}, 0}, true, true},
        {49, "CSMerkury112F", "КСА \"Меркурий-112Ф\"", kRegisters, "КСА \"Меркурий-112Ф\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {50, "CSPriceChecker", "ИК \"Price Checker\"", kPeripherals, "ИК \"Price Checker\"", 11, {{5}, 5}, {{1}, 1}, false, false},
        {51, "CSVM8119", "КСА \"ВМ 8119\"", kRegisters, "КСА \"ВМ 8119\"", 1, {{0, 5}, 5}, {{1}, 1}, false, true},
        {52, "CSVM8119ON", "ОН \"ВМ 8119\"", kRegisters, "ОН \"ВМ 8119\"", 4, {{4}, 4}, {{0}, 0}, false, true},
        {53, "CSDEscPos", "Дисплей \"ESC/POS\"", kPeripherals, "Дисплей \"ESC/POS\"", 12, {{0}, 0}, {{8}, 8}, false, false},
        {54, "CSCasCL5000", "Весы \"CAS CL5000\"", kPeripherals, "Весы \"CAS CL5000\"", 3, {{0, 1}, 1}, {{0}, 0}, true, true},
        {55, "CSMassaVPM", "Весы \"Масса-К\" (ВПМ)", kPeripherals, "Весы \"Масса-К\" (ВПМ)", 3, {{0, 1}, 1}, {{0}, 0}, true, true},
        {56, "CSTRPos", "ПТ \"TR-POS32\"", kExternal, "ПТ \"TR-POS32\"", 9, {{1}, 1}, {{6}, 6}, true, true},
        {57, "CSKasbi02", "КСА \"Касби-02МФ\"", kRegisters, "КСА \"Касби-02МФ\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {58, "CSEpos", "ПТ \"Epos\"", kExternal, "ПТ \"Epos\"", 9, {{3}, 3}, {{6}, 6}, true, false},
        {59, "CSAnkerPos", "Анкер-POS", kExternal, "ККС \"Анкер-POS\"", 8, {{4}, 4}, {{0}, 0}, false, false},
        {60, "CSDitron258", "КСА \"Ditron 258\"", kRegisters, "КСА \"Ditron 258\"", 1, {{0}, 0}, {{0, 1}, 1}, false, true},
        {61, "CSAclas", "Весы \"Aclas LS-2615E\"", kPeripherals, "Весы \"Aclas LS-2615E\"", 3, {{1}, 1}, {{0}, 0}, true, true},
        {62, "CSEkr2102", "КСА \"ЭКР 2102\"", kRegisters, "КСА \"ЭКР 2102.1Ф\"", 1, {{0}, 0}, {{1}, 1}, false, false},
        {63, "CSArgox", "ПШК \"Argox\"", kPeripherals, "ПШК \"Argox\" (PPLB)", 6, {{0, 2, 6}, 0}, {{3}, 3}, false, true},
        {64, "CSCHD3320", "КСА \"CHD 3320\"", kRegisters, "КСА \"CHD 3320\"", 1, {{5}, 5}, {{1}, 1}, false, false},
        {65, "CSBstMicroLux", "КСА \"БСТ-Микро-Люкс-Ф\"", kRegisters, "КСА \"БСТ-Микро-Люкс-Ф\"", 1, {{0}, 0}, {{0}, 0}, false, true},
        {66, "CSBizerba", "Весы \"Bizerba BC II\"", kPeripherals, "Весы \"Bizerba BC II\"", 3, {{1}, 1}, {{0}, 0}, true, true},
        {67, "CSPrizma", "ВТ \"Призма\"", kExternal, "ВТ \"Призма\"", 10, {{1}, 1}, {{7}, 7}, false, true},
        {68, "CSGodex", "ПШК \"Godex\"", kPeripherals, "ПШК \"Godex (EZPL)\"", 6, {{6}, 6}, {{3}, 3}, false, true},
        {69, "CSYarusP2100", "ПТ \"YarusP2100\"", kExternal, "ПТ \"Yarus P2100\"", 9, {{5}, 5}, {{6}, 6}, true, true},
        {70, "CSIntegral301", "КСА \"Интеграл 301\"", kRegisters, "КСА \"Интеграл 301\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {71, "CSIntegral105", "КСА \"Интеграл 105\"", kRegisters, "КСА \"Интеграл 105\"", 1, {{0}, 0}, {{1}, 1}, false, true},
        {72, "CSNovitus2", "КСА \"Novitus LAN E\"", kRegisters, "КСА \"Sento LAN E\"", 1, {{0, 1}, 1}, {{1}, 1}, false, true},
        {73, "CSTitan", "КСА \"Титан-А\"", kRegisters, "КСА \"Титан-A\"", 1, {{1}, 1}, {{0}, 0}, true, true},
        {74, "CSNewlandChecker", "ИК \"Newland NQuire\"", kPeripherals, "ИК \"Newland NQuire\"", 11, {{5}, 5}, {{1}, 1}, false, false},
    };
    return table;
}

// Takes a vector (the serial rows) as well as an initializer list (through In).
template <class List>
bool InList(int eqType, const List& types) {
    return std::find(types.begin(), types.end(), eqType) != types.end();
}
// A braced list such as {2, 4, 7} has no type a template could deduce, so this overload-free
// wrapper names the type for the callers below.
bool In(int eqType, std::initializer_list<int> types) { return InList(eqType, types); }

// Serial-line settings, one row per group of models that share them.
struct SerialRow {
    // A type belongs in one row only: Serial stops at the first row that has it, so a second
    // mention would have no effect.
    std::vector<int> types;
    // Each list carries its own default, which need not be the first code offered: type 17 offers
    // rates from 2400 up and starts at 4800. Baud and data hold plain values, while stop, parity
    // and flow hold codes: stop 0 is one stop bit, stop 2 is two.
    EqCodeList baud, data, stop, parity, flow;
};

// Every model that has interface 0 in Table() has its row here. A model newly given RS-232 needs
// one too, or it silently gets the plain settings of Serial.
const std::vector<SerialRow>& SerialTable() {
    static const std::vector<SerialRow> table = {
        {{1, 15}, {{9600, 19200, 38400}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{2}, {{9600, 19200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{3, 6, 11, 23, 24, 26, 63}, {{9600}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{4}, {{9600}, 9600}, {{8}, 8}, {{0}, 0}, {{2}, 2}, {{0}, 0}},
        {{5, 19, 20, 36, 43, 49, 53, 54},
         {{9600, 19200, 38400, 57600, 115200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{7}, {{9600, 19200, 38400, 57600}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{8}, {{9600, 115200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{9}, {{9600}, 9600}, {{8}, 8}, {{0}, 0}, {{1}, 1}, {{0}, 0}},
        {{10, 35, 62}, {{19200}, 19200}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{12}, {{1200, 2400, 4800, 9600}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{13}, {{9600}, 9600}, {{8}, 8}, {{0}, 0}, {{0, 4}, 4}, {{0}, 0}},
        {{14}, {{19200}, 19200}, {{8}, 8}, {{2}, 2}, {{0}, 0}, {{0}, 0}},
        {{16}, {{1200, 2400, 4800, 9600}, 9600}, {{8, 7}, 8}, {{0, 2}, 0}, {{2, 1}, 2}, {{0}, 0}},
        {{17}, {{2400, 4800, 9600, 19200, 38400, 57600, 115200}, 4800}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{18}, {{4800, 9600, 19200, 38400}, 9600}, {{8}, 8}, {{0}, 0}, {{2}, 2}, {{0}, 0}},
        {{22, 60}, {{1200, 2400, 4800, 9600, 38400, 57600}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{25, 44, 65, 70, 71}, {{9600, 19200, 38400}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{4}, 4}},
        {{28}, {{4800, 9600, 19200, 38400}, 9600}, {{8}, 8}, {{0}, 0}, {{0, 2}, 0}, {{2, 4}, 2}},
        {{29, 37, 47},
         {{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}, 4800}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{33}, {{2400, 4800, 9600, 19200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{39}, {{9600, 19200, 57600, 115200}, 115200}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{40, 57}, {{4800, 9600, 19200, 38400, 57600, 115200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{41, 51},
         {{2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200}, 9600}, {{8}, 8}, {{0, 2}, 0}, {{0, 2, 1}, 0},
         {{0}, 0}},
        {{46, 48}, {{2400, 4800, 9600, 19200, 38400, 57600, 115200}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{55}, {{57600}, 57600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}},
        {{72},
         {{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}, 4800}, {{8}, 8}, {{0}, 0}, {{0}, 0},
         {{0, 2, 4}, 0}},
    };
    return table;
}

// Models without RS-232 answer with the plain line settings.
const SerialRow& Serial(int eqType) {
    // Static because a reference to it is returned: a local row would be gone by the time the
    // caller copies a list out of it.
    static const SerialRow plain{{}, {{9600}, 9600}, {{8}, 8}, {{0}, 0}, {{0}, 0}, {{0}, 0}};
    // No range check is needed, since a type is only compared and not used as an index. Type 21,
    // which has Ethernet alone, and a code such as 500 both run through all rows and end at plain.
    for (const SerialRow& r : SerialTable())
        if (InList(eqType, r.types)) return r;
    return plain;
}

// The list of pairs lives only for the call, but the texts in it are string literals, so the
// pointer returned stays valid. A search rather than an index lets the codes have gaps, as the
// flow control codes do between 2 and 4.
const char* Named(int code, std::initializer_list<std::pair<int, const char*>> names, const char* unknown) {
    for (const auto& [value, text] : names)
        if (value == code) return text;
    return unknown;
}

}  // namespace

// Hands out the table itself and not a copy, so entries reached this way and through FindEqModel
// are the same objects.
const std::vector<EqModel>& EqModels() { return Table(); }

// The pointer leads into the static table: the caller does not own it and may keep it.
const EqModel* FindEqModel(int eqType) {
    // This check is all that guards the index below: 74 gives row 73, the last, and 75 gives
    // nullptr. kLastEqModel and the table must therefore grow together. A row added alone would
    // not be found here, though EqModels would list it; a constant raised alone would read past
    // the end.
    if (eqType < kFirstEqModel || eqType > kLastEqModel) return nullptr;
    return &Table()[static_cast<size_t>(eqType - kFirstEqModel)];
}

const char* EqModelName(int eqType) {
    const EqModel* m = FindEqModel(eqType);
    return m ? m->displayName : kUnknownModel;
}

// An unknown type falls into group 1, the cash registers, so the result alone does not tell
// whether the type exists. A caller that needs to know asks FindEqModel.
int EqModelCategory(int eqType) {
    const EqModel* m = FindEqModel(eqType);
    return m ? m->category : 1;
}

// The numbers are those of the category column in Table(); a new group needs its name here as
// well.
const char* EqCategoryName(int category) {
    return Named(category,
                 {{1, "Кассовые аппараты"},
                  {2, "Фискальные регистраторы"},
                  {3, "Весовое оборудование"},
                  {4, "Оперативные накопители"},
                  {5, "Терминалы сбора данных"},
                  {6, "Принтеры штрих-кодов"},
                  {7, "Чековые принтеры"},
                  {8, "Компьютерно-кассовые системы"},
                  {9, "Платежные терминалы"},
                  {10, "Видео терминалы"},
                  {11, "Информационные киоски"},
                  {12, "Дисплей покупателя"}},
                 kUnknownModel);
}

// One model can have several modes: type 28 offers 4 and 5, the receipt and the kitchen printer,
// and starts with 4.
const char* EqModeName(int mode) {
    return Named(mode,
                 {{0, "Off-Line"},
                  {1, "On-Line"},
                  {2, "Фискальный регистратор"},
                  {3, "Принтер штрих-кодов"},
                  {4, "Чековый принтер"},
                  {5, "Кухонный принтер"},
                  {6, "Платежный терминал"},
                  {7, "Видео терминал"},
                  {8, "Дисплей покупателя"}},
                 "Неизвестный");
}

// Ethernet has two codes, 1 as client and 5 as server, and they are not interchangeable: type 41
// offers 0 and 5 but not 1.
const char* EqInterfaceName(int iface) {
    return Named(iface,
                 {{0, "RS-232"},
                  {1, "Ethernet (клиент)"},
                  {2, "Centronics"},
                  {3, "Библиотека DLL"},
                  {4, "Файловая система"},
                  {5, "Ethernet (сервер)"},
                  {6, "Драйвер устройства"},
                  {7, "OLE объект"}},
                 "Неизвестный");
}

// Returns a string, unlike the other name functions, because the text is put together from the
// number.
std::string EqBaudRateName(int rate) {
    // The list covers every rate in SerialTable(). A rate added there must be added here too, or
    // it would be offered under the unknown text; 300, for one, reads so now.
    for (int known : {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200})
        if (rate == known) return Format("%d б/с", rate);
    return "Неизвестная";
}

// Names the whole set of codes, not just those in use: no serial row offers 3. The same holds for
// 1.5 stop bits and for DTR/DSR below.
const char* EqParityName(int parity) {
    return Named(parity, {{0, "Нет"}, {1, "Нечетность"}, {2, "Четность"}, {3, "Единичный"}, {4, "Нулевой"}},
                 "Неизвестный");
}

const char* EqDataBitsName(int bits) { return Named(bits, {{7, "7 бит"}, {8, "8 бит"}}, "Неизвестно"); }

// The last letter of "2 битa" is a Latin a, as the program has always shown it.
const char* EqStopBitsName(int stopBits) {
    // The two adjacent literals join into one text. The code is not a count of bits: 0 reads as
    // one bit and 1 as one and a half.
    return Named(stopBits, {{0, "1 бит"}, {1, "1.5 бита"}, {2, "2 бит" "a"}}, "Неизвестно");
}

// Code 3 is not in use and reads as unknown.
const char* EqFlowControlName(int flow) {
    return Named(flow, {{0, "Нет"}, {1, "DTR/DSR"}, {2, "RTS/CTS"}, {4, "XON/XOFF"}}, "Неизвестный");
}

// Copies the list out of the shared row, so a caller may change what it gets. This and the next
// four functions search separately but arrive at the same row, so their answers for one type
// belong together.
EqCodeList EqBaudRates(int eqType) { return Serial(eqType).baud; }
EqCodeList EqDataBits(int eqType) { return Serial(eqType).data; }
EqCodeList EqStopBits(int eqType) { return Serial(eqType).stop; }
EqCodeList EqParities(int eqType) { return Serial(eqType).parity; }
EqCodeList EqFlowControls(int eqType) { return Serial(eqType).flow; }

// Each choice pairs the text shown with the code stored, and the defaults are not uniform: types
// 42 and 52 start with the newer version, most others with 0.
EqVersions EqVersionChoices(int eqType) {
    if (In(eqType, {2, 4, 7}))
        return {"Версия", {{"Стандартная версия", 0}, {"Эмуляция работы с клиентом", 1}}, 0};
    // The codes do not follow the version numbers: 3.0 is stored as 3 and 3.1 as 2. Sorting or
    // renumbering this list would give stored rows another meaning.
    if (eqType == 11)
        return {"Версия", {{"ПО версии 2.9", 1}, {"ПО версии 3.0", 3}, {"ПО версии 3.1", 2}}, 2};
    if (In(eqType, {19, 36}))
        return {"Версия", {{"ПО \"ScanCode\"", 0}, {"ПО \"ScanCity\"", 1}, {"Стандартное ПО", 2}}, 0};
    if (eqType == 28) return {"Ширина бумаги", {{"80 мм", 0}, {"58 мм", 1}}, 0};
    if (In(eqType, {42, 52})) return {"Версия", {{"ПО КСА ниже 3.9", 0}, {"ПО КСА 3.9 и выше", 1}}, 1};
    // The list is not empty even for models without variants: they get a single choice with code 0
    // and an empty label.
    return {"", {{"Стандартная версия", 0}}, 0};
}

// One setting serves different purposes by model, from a rounding unit to a number of rings, so
// its value can't be read without the type. The type lists don't overlap, so the order of the
// tests doesn't matter.
const char* EqNetNumberLabel(int eqType) {
    if (In(eqType, {1, 15})) return "Округлять итог до";
    if (In(eqType, {25, 44, 65, 70, 71})) return "Номер кассира";
    if (eqType == 28) return "Количество звонков";
    if (In(eqType, {29, 37, 45, 47})) return "Сетевой номер КСА";
    if (In(eqType, {32, 56, 67})) return "Номер терминала";
    if (eqType == 69) return "Размер строки чека";
    return "Сетевой номер";
}

// The wording has an effect beyond the screen: EqCompswIsSecret looks at how the label begins. A
// password label must keep its first word, and a label for a plain setting must not start with it.
const char* EqPasswordLabel(int eqType) {
    if (eqType == 17) return "Пароль сис. администр.";
    if (In(eqType, {25, 44, 65, 70, 71})) return "Пароль кассира";
    if (In(eqType, {29, 37, 47})) return "Сетевой номер хоста";
    if (In(eqType, {32, 56})) return "Тайм-аут (сек.)";
    if (In(eqType, {39, 48, 73})) return "Пароль администратора";
    return "Пароль связи";
}

// The same three types have the kSum rule in EqFactoryNumberRule; label and rule must change
// together.
const char* EqFactoryNumberLabel(int eqType) { return In(eqType, {29, 37, 47}) ? "Округлять до" : "Заводской номер"; }

// Says only what form the value has, not whether it is secret: type 17 has a whole number here
// that is also a password. The upper limits go past a signed 32-bit int, so a value checked
// against them has to be held in a wider type.
EqNumberRule EqCompswRule(int eqType) {
    using R = EqNumberRule;
    if (In(eqType, {17, 25, 44, 65, 70, 71})) return {R::kWhole, 0, 4294967295LL};   // 32 bits of every frame
    // For these types the setting is the host's network number, as EqPasswordLabel names it.
    if (In(eqType, {29, 37, 47})) return {R::kWhole, 0, 255};                        // one byte
    if (eqType == 20) return {R::kWhole, 0, 9999};                                   // four BCD digits
    if (In(eqType, {18, 23, 48})) return {R::kWhole, 0, 9999999999LL};               // as many digits as fit
    // The largest value gives 2147473 * 1000 = 2147473000 ms, which is 10647 below the signed
    // 32-bit maximum of 2147483647.
    if (In(eqType, {32, 56})) return {R::kWhole, 0, 2147473};                        // seconds whose ms fit 32 bits
    // An empty rule is kFree; its zero bounds are not a range to check against.
    return {};
}

EqNumberRule EqFactoryNumberRule(int eqType) {
    using R = EqNumberRule;
    if (In(eqType, {10, 35})) return {R::kWhole, 0, 4294967295LL};
    // A sum is bounded from below only, so the second 0 is not an upper limit.
    if (In(eqType, {29, 37, 47})) return {R::kSum, 0, 0};
    // The length limit is not implied by the range: "000000001" has the value 1, well within it,
    // but nine characters.
    if (eqType == 58) return {R::kWhole, 0, 99999999, 8};
    return {};
}

// The bit limits are the highest values that fit: four bits give 2^4 - 1 = 15, five give 2^5 - 1 =
// 31. Unknown types get 255, as do models whose label gives this number another purpose, such as
// type 28.
int EqNetNumberMax(int eqType) {
    if (eqType == 5) return 15;    // four bits of the token
    if (eqType == 8) return 31;    // five bits
    if (In(eqType, {12, 40, 43, 49, 57})) return 99;   // two digits
    return 255;
}

// Derived from the label, so that what the user sees and what is masked can't disagree. Type 39
// gives true, type 32 with its time-out false. An unknown type has the default password label and
// so counts as secret. The comparison is by bytes: the prefix and the labels must be in the same
// encoding and letter case.
bool EqCompswIsSecret(int eqType) { return std::string_view(EqPasswordLabel(eqType)).starts_with("Пароль"); }

// Does not look at the model's interfaces, so a type with a serial line alone also gets TCP/IP.
// The list has at least one entry, and taking its first as the default needs no check.
std::vector<const char*> EqProtocols(int eqType) {
    if (In(eqType, {34, 50, 74})) return {"TCP/IP", "UDP"};
    if (In(eqType, {41, 48, 51, 61, 67})) return {"UDP"};
    return {"TCP/IP"};
}

// Type 38 can work through a DLL or an OLE object and so has an answer here and in EqProgId; type
// 58 has the DLL alone. The others get an empty text rather than a null pointer.
const char* EqDefaultDllName(int eqType) {
    if (eqType == 38) return "Mets32.dll";
    if (eqType == 58) return "Epos.dll";
    return "";
}

const char* EqProgId(int eqType) { return eqType == 38 ? "Mets32_ocx.Mets32" : ""; }

bool EqHasServiceDialog(int eqType) {
    const EqModel* m = FindEqModel(eqType);
    // The pointer is tested first, so an unknown type gives false without being followed.
    return m && m->serviceDialog;
}

bool EqHasDeviceTest(int eqType) {
    const EqModel* m = FindEqModel(eqType);
    // The opposite fallback to EqHasServiceDialog: a missing entry gives true here, and the two
    // tests can't be written alike.
    return !m || m->deviceTest;
}

// Both port lists take their first entry from here, so one comparison with this text recognises
// "no port" in either.
const char* EqNoPort() { return "ОТКЛ."; }

// Built anew at each call, 256 entries in all. With the no-port entry at 0, the index equals the
// port number: entry 3 is "COM3".
std::vector<std::string> EqComPorts() {
    std::vector<std::string> ports{EqNoPort()};
    for (int i = 1; i <= 255; ++i) ports.push_back(Format("COM%d", i));
    return ports;
}

// Numbered in the same way, with five entries.
std::vector<std::string> EqLptPorts() {
    std::vector<std::string> ports{EqNoPort()};
    for (int i = 1; i <= 4; ++i) ports.push_back(Format("LPT%d", i));
    return ports;
}

#pragma once
// The equipment model catalogue: what the server's device factory and the manager both know of
// each equipment type (eqType 1..74). The server takes the device class and its name from here;
// the manager takes the display name, the model picker's category and everything the equipment
// page offers for a model (interfaces, modes, serial-line settings, variants, labels). One table,
// so that the two programs cannot drift apart.
//
// Texts are 8-bit code page 1251, as everywhere in common/; the manager converts them at its edge.
// No function fails on a code: unknown codes read as the "unknown" texts of the lists.
#include <string>
#include <utility>
#include <vector>

// Allowed codes in the order they are offered, and the one a new row gets.
struct EqCodeList {
    std::vector<int> codes;
    int byDefault = 0;
};

struct EqModel {
    int eqType = 0;
    const char* className = "";    // the server's device class, e.g. "CSFasy2100"
    const char* deviceName = "";   // what the device class's GetName gives
    const char* family = "";       // server folder group of the constructor: registers, peripherals, external
    const char* displayName = "";  // the manager's name of the model
    int category = 1;              // model picker group 1..12
    EqCodeList interfaces;
    EqCodeList modes;
    bool serviceDialog = false;
    bool deviceTest = false;
};

// One variant choice (the row's version column): its text and the code stored.
struct EqVersionChoice {
    const char* text;
    int value;
};
struct EqVersions {
    const char* label = "";
    std::vector<EqVersionChoice> choices;
    int byDefault = 0;
};

constexpr int kFirstEqModel = 1;
constexpr int kLastEqModel = 74;

// The catalogue entry of a type, or nullptr outside 1..74.
const EqModel* FindEqModel(int eqType);
// All entries in type order.
const std::vector<EqModel>& EqModels();

// "Неизвестная" outside the table.
const char* EqModelName(int eqType);
// 1 for a code outside the table.
int EqModelCategory(int eqType);
const char* EqCategoryName(int category);

// Names of the codes stored in an equipment row.
const char* EqModeName(int mode);
const char* EqInterfaceName(int iface);
std::string EqBaudRateName(int rate);
const char* EqParityName(int parity);
const char* EqDataBitsName(int bits);
const char* EqStopBitsName(int stopBits);
const char* EqFlowControlName(int flow);

// Serial-line choices of a model (one choice each for models without RS-232).
EqCodeList EqBaudRates(int eqType);
EqCodeList EqDataBits(int eqType);
EqCodeList EqStopBits(int eqType);
EqCodeList EqParities(int eqType);
EqCodeList EqFlowControls(int eqType);

EqVersions EqVersionChoices(int eqType);
const char* EqNetNumberLabel(int eqType);
const char* EqPasswordLabel(int eqType);
// "Округлять до" for the models whose factoryNumber holds a rounding unit, else "Заводской номер".
const char* EqFactoryNumberLabel(int eqType);
// What the server reads from a text setting of the row (compsw, factoryNumber): free text, a whole
// number within [lo, hi], or a sum not below lo; at most maxChars characters where the device
// takes fewer than the column holds (0: the column's width). An empty setting is always taken (the
// device's default). The manager refuses a typed value outside the rule by name, as the server
// refuses a stored one (each family checks its own; the road test holds the two together).
struct EqNumberRule {
    enum Kind { kFree, kWhole, kSum };
    Kind kind = kFree;
    long long lo = 0, hi = 0;
    int maxChars = 0;
};
EqNumberRule EqCompswRule(int eqType);
EqNumberRule EqFactoryNumberRule(int eqType);
// The highest network number the model's frames carry: 255 where the whole byte does.
int EqNetNumberMax(int eqType);
// compsw holds a device password (edited masked, never written to the log) rather than a plain
// setting such as a host number or a time-out.
bool EqCompswIsSecret(int eqType);
// Network protocols for interfaces 1 and 5; the first is the default.
std::vector<const char*> EqProtocols(int eqType);
// Suggested DLL file name (interface 3) and ProgID (interface 7); empty when none.
const char* EqDefaultDllName(int eqType);
const char* EqProgId(int eqType);

bool EqHasServiceDialog(int eqType);
// True for every code outside the table too: only listed models lack a test.
bool EqHasDeviceTest(int eqType);

// The port lists: "ОТКЛ." (no port, the default) then "COM1".."COM255" or "LPT1".."LPT4".
const char* EqNoPort();
std::vector<std::string> EqComPorts();
std::vector<std::string> EqLptPorts();

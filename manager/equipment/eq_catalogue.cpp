/*
 * Turns the shared equipment catalogue into what the manager's property page shows. Name and label
 * functions pass a code to the catalogue and convert the answer from code page 1251 to QString.
 * The Fill functions add the allowed values to a property item and return the default for the
 * caller to apply; they do not select it themselves.
 */
#include "manager/equipment/eq_catalogue.h"

#include "common/equipment_models.h"
#include "common/text.h"
#include "manager/data/grid_rowset.h"
#include "manager/data/table_discounts.h"
#include "manager/shell/prop_list_item.h"

namespace {

// The catalogue speaks code page 1251.
QString Q(const std::string& text) { return QString::fromStdString(Cp1251ToUtf8(text)); }
// The text must not be null, as a std::string is built from it.
QString Q(const char* text) { return Q(std::string(text)); }

// Shows name(code) but stores the code as decimal text. The default is narrowed to unsigned char,
// so only 0 to 255 comes back unchanged.
unsigned char FillCodes(const EqCodeList& list, CPropListItem* item, QString (*name)(int)) {
    for (int code : list.codes) item->AddChoice(name(code), QString::number(code));
    return static_cast<unsigned char>(list.byDefault);
}

// Display and value are the same text here, and the first entry serves as the default. The list
// must therefore hold at least one text.
QString FillTexts(const std::vector<std::string>& texts, CPropListItem* item) {
    for (const std::string& t : texts) item->AddChoice(Q(t), Q(t));
    return Q(texts.front());
}

}  // namespace

// The rowset is consulted only for code -1; any other code is used as given. If the read throws,
// eqType stays -1 and the catalogue is asked for the name of -1.
QString ModelName(int eqType, CGridRowset* rowset, long row) {
    if (eqType == -1 && rowset) {
        try {
            eqType = static_cast<int>(rowset->At(row, CTableEquipment::kEqType).i);
        } catch (const std::exception&) {
            // A row the table no longer has: no model.
        }
    }
    return Q(EqModelName(eqType));
}

int ModelCategory(int eqType) { return EqModelCategory(eqType); }
QString CategoryName(int category) { return Q(EqCategoryName(category)); }
QString ModeName(int mode) { return Q(EqModeName(mode)); }
// This and the other name functions given to FillCodes must keep the signature QString(int), since
// they are passed as function pointers.
QString InterfaceName(int iface) { return Q(EqInterfaceName(iface)); }
QString BaudRateName(int rate) { return Q(EqBaudRateName(rate)); }
QString ParityName(int parity) { return Q(EqParityName(parity)); }
QString DataBitsName(int bits) { return Q(EqDataBitsName(bits)); }
QString StopBitsName(int stopBits) { return Q(EqStopBitsName(stopBits)); }
QString FlowControlName(int flow) { return Q(EqFlowControlName(flow)); }

unsigned char FillInterfaceChoices(int eqType, CPropListItem* item) {
    const EqModel* m = FindEqModel(eqType);
    // An unknown model adds no choices and returns 0, which a caller cannot tell from a real
    // default of 0.
    return m ? FillCodes(m->interfaces, item, InterfaceName) : 0;
}

unsigned char FillModeChoices(int eqType, CPropListItem* item) {
    const EqModel* m = FindEqModel(eqType);
    return m ? FillCodes(m->modes, item, ModeName) : 0;
}

unsigned char FillVersionChoices(int eqType, CPropListItem* item) {
    EqVersions v = EqVersionChoices(eqType);
    // Each version brings its own display text, so no name function is needed and FillCodes does
    // not fit.
    for (const EqVersionChoice& c : v.choices) item->AddChoice(Q(c.text), QString::number(c.value));
    return static_cast<unsigned char>(v.byDefault);
}

unsigned char FillParityChoices(int eqType, CPropListItem* item) {
    return FillCodes(EqParities(eqType), item, ParityName);
}
unsigned char FillDataBitsChoices(int eqType, CPropListItem* item) {
    return FillCodes(EqDataBits(eqType), item, DataBitsName);
}
unsigned char FillStopBitsChoices(int eqType, CPropListItem* item) {
    return FillCodes(EqStopBits(eqType), item, StopBitsName);
}
unsigned char FillFlowControlChoices(int eqType, CPropListItem* item) {
    return FillCodes(EqFlowControls(eqType), item, FlowControlName);
}

// Has its own loop because the default must stay an int: cut to unsigned char, a rate of 9600
// would come back as 128.
int FillBaudRateChoices(int eqType, CPropListItem* item) {
    EqCodeList rates = EqBaudRates(eqType);
    for (int rate : rates.codes) item->AddChoice(BaudRateName(rate), QString::number(rate));
    return rates.byDefault;
}

QString FillComPortChoices(CPropListItem* item) { return FillTexts(EqComPorts(), item); }
QString FillLptPortChoices(CPropListItem* item) { return FillTexts(EqLptPorts(), item); }

QString FillProtocolChoices(int eqType, CPropListItem* item) {
    std::vector<std::string> texts;
    for (const char* p : EqProtocols(eqType)) texts.emplace_back(p);
    return FillTexts(texts, item);
}

QString FillProgIdChoices(int eqType, CPropListItem* item) {
    // A model with an empty identifier gets no choice, and the empty string is returned as its
    // default.
    QString progId = Q(EqProgId(eqType));
    if (!progId.isEmpty()) item->AddChoice(progId, progId);
    return progId;
}

QString DefaultDllName(int eqType) { return Q(EqDefaultDllName(eqType)); }
QString VersionLabel(int eqType) { return Q(EqVersionChoices(eqType).label); }
QString NetNumberLabel(int eqType) { return Q(EqNetNumberLabel(eqType)); }
QString PasswordLabel(int eqType) { return Q(EqPasswordLabel(eqType)); }
QString FactoryNumberLabel(int eqType) { return Q(EqFactoryNumberLabel(eqType)); }
// Answered by the catalogue, while CreateServiceDialog chooses by its own switch, so a new model
// code has to be considered in both places.
bool HasServiceDialog(int eqType) { return EqHasServiceDialog(eqType); }
bool HasDeviceTest(int eqType) { return EqHasDeviceTest(eqType); }

#pragma once
// The manager's side of the equipment model catalogue (common/equipment_models.h): the names as
// the user sees them, and the choices of the equipment page's property items. A Fill function
// appends one choice per allowed value, display text and value text ("%d" for numbers), in the
// catalogue's order, and returns the model's default.
#include <QString>

class CGridRowset;
class CPropListItem;

// The model's display name. With the code -1 and a recordset, the code is read from the row's
// eqType column (its window fetched first); "Неизвестная" for a code outside the table.
QString ModelName(int eqType, CGridRowset* rowset = nullptr, long row = -1);
int ModelCategory(int eqType);
QString CategoryName(int category);

QString ModeName(int mode);
QString InterfaceName(int iface);
QString BaudRateName(int rate);
QString ParityName(int parity);
QString DataBitsName(int bits);
QString StopBitsName(int stopBits);
QString FlowControlName(int flow);

unsigned char FillInterfaceChoices(int eqType, CPropListItem* item);
unsigned char FillModeChoices(int eqType, CPropListItem* item);
unsigned char FillVersionChoices(int eqType, CPropListItem* item);
unsigned char FillParityChoices(int eqType, CPropListItem* item);
unsigned char FillDataBitsChoices(int eqType, CPropListItem* item);
unsigned char FillStopBitsChoices(int eqType, CPropListItem* item);
unsigned char FillFlowControlChoices(int eqType, CPropListItem* item);
int FillBaudRateChoices(int eqType, CPropListItem* item);
QString FillComPortChoices(CPropListItem* item);
QString FillLptPortChoices(CPropListItem* item);
QString FillProtocolChoices(int eqType, CPropListItem* item);
QString FillProgIdChoices(int eqType, CPropListItem* item);

QString DefaultDllName(int eqType);
QString VersionLabel(int eqType);
QString NetNumberLabel(int eqType);
QString PasswordLabel(int eqType);
QString FactoryNumberLabel(int eqType);
bool HasServiceDialog(int eqType);
bool HasDeviceTest(int eqType);

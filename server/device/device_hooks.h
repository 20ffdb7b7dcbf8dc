#pragma once
// What the device base needs of the control server and the equipment table, set by them when
// they start: progress lines to a control connection and the look-up of a linked device. Until
// set (and after being reset), progress to any connection succeeds without sending and no
// linked device is found.
#include <functional>
#include <memory>

class ICashReg;

// Sends "PROGRESS:%d\t%d\r" to a connection; true when sent.
using ProgressSender = std::function<bool(int connection, int done, int total)>;
// The equipment table's look-up of a working, free device by eqId, for the connection index -1.
using DeviceFinder = std::function<std::shared_ptr<ICashReg>(int eqId)>;

void SetProgressSender(ProgressSender sender);
void SetDeviceFinder(DeviceFinder finder);

// Progress of a long device command. The connection index -1 (no connection) sends nothing and
// succeeds.
bool SendProgress(int connection, int done, int total);
// The device with this eqId when the equipment table hands it out, else none.
std::shared_ptr<ICashReg> FindLinkedDevice(int eqId);

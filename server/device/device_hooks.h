#pragma once
// What the device base needs of the control server and the equipment table, set by them when
// they start: progress lines to a control connection, the look-up of a linked device and a
// device's work on one it names. Until set (and after being reset), progress to any connection
// succeeds without sending and no linked device is found.
#include <functional>
#include <memory>

class ICashReg;

// Sends "PROGRESS:%d\t%d\r" to a connection; true when sent.
using ProgressSender = std::function<bool(int connection, int done, int total)>;
// The equipment table's look-up of a working, free device by eqId, for the connection index -1.
using DeviceFinder = std::function<std::shared_ptr<ICashReg>(int eqId)>;

// How a device's work on a device it names went (a register's card payment on its terminal).
struct LinkedHold {
    std::shared_ptr<ICashReg> device;   // the device of eqId, when the table has one that works
    bool ran = false;                   // false with a device: a command or another work holds it
};
using LinkedWorker = std::function<LinkedHold(int eqId, const std::function<void(ICashReg&)>& work)>;

void SetProgressSender(ProgressSender sender);
void SetDeviceFinder(DeviceFinder finder);
void SetLinkedWorker(LinkedWorker worker);

// Progress of a long device command. The connection index -1 (no connection) sends nothing and
// succeeds.
bool SendProgress(int connection, int done, int total);
// The device with this eqId when the equipment table hands it out, else none.
std::shared_ptr<ICashReg> FindLinkedDevice(int eqId);
// Runs `work` on the device with this eqId while the equipment table holds it for this thread as
// it holds a device for a command: nothing else reaches the device's line meanwhile.
LinkedHold WorkOnLinkedDevice(int eqId, const std::function<void(ICashReg&)>& work);

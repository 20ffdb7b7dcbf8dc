#pragma once
// Devices whose work in hand outlived the table's finish wait (a payment on a silent terminal):
// the change that ended them has answered, their links are closed and their conversations are on
// the shelf, but their workers still run. Each is let go on a thread of its own once its work is
// done, so that no change waits for a device's destructor past its bound.
#include <memory>

class ICashReg;

// Keeps `device` until its gate of requests in hand is idle (or the process's stop cuts the
// wait), then lets it go there.
void LetGoWhenDone(std::shared_ptr<ICashReg> device);
// The process stops: waits for every device handed over above to be let go.
void JoinEndingDevices();

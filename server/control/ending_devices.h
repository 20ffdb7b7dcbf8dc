#pragma once
// Devices whose work in hand outlived the table's finish wait (a payment on a silent terminal, a
// port thread whose answer waits for the database): the change that ended them has answered and
// their conversations are on the shelf, but their workers still run. Each is let go on a thread of
// its own once its work is done, so that no change waits past its bound for a device's destructor
// or for a link's thread to end.
#include <functional>
#include <memory>

class ICashReg;

// On a thread of its own: runs `endLink` first (the end of a link that could not end within the
// bound), keeps `device` until its gate of requests in hand is idle (or the process's stop cuts
// the wait), then lets it go there. The devices waiting for a line let go meanwhile open theirs.
void LetGoWhenDone(std::shared_ptr<ICashReg> device, std::function<void(ICashReg&)> endLink = {});
// The process stops: waits for every device handed over above to be let go.
void JoinEndingDevices();

#pragma once
// A device that ends keeps its line (a serial port, or a network address and port) until it lets
// it go, and a device made on that line meanwhile (the row made again, another row moved onto the
// line, a row deleted and added again) does not open its link but waits, and its link is opened
// once the line is let go: a register never hears the device that ends and the one made next at
// once, nor answers two sockets. Devices of the table that live side by side on one line (rows
// that name one network peer) are left as they are: only an ending device holds its line.
//
// A serial line is let go when the port of the device that ends is closed. A network line is let
// go when its device is gone: a device let go past its bound (a payment that still tells its
// register) keeps its socket until its work is done.
//
// Process-wide, since a device let go past its bound outlives its table; any thread. Devices are
// told apart by their line (ICashReg::line; none holds no line).
#include <functional>
#include <memory>
#include <vector>

class ICashReg;

// What opens the link of a device that waited for its line.
using LinkOpener = std::function<void(ICashReg&)>;

// The device begins to end: it holds its line until LeaveLine, or until it is gone.
void EndingOnLine(const std::shared_ptr<ICashReg>& device);
// The device, made on its line, may open its link now (true), or waits for a device that is
// ending there, with `open` to run once the line is let go (false).
bool TakeLine(const std::shared_ptr<ICashReg>& device, LinkOpener open);
// The device waits for its line.
bool WaitsForLine(const ICashReg& device);
// The device lets its line go (its link is closed for good), or waits for it no longer.
void LeaveLine(const ICashReg& device);
// The devices waiting for a line that no ending device holds any more.
std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines();
// The device stops waiting when no ending device holds its line: the opener of its link then,
// else empty. Called while the device is held, so that nothing else reaches the link as it opens.
LinkOpener TakeFreedLine(const ICashReg& device);

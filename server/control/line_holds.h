#pragma once
// One device at a time on a line that two cannot use at once (server/control/device_line.h): a
// serial port or a listener's port is held by the device that has it, live or ending, and a
// device made on it meanwhile (rows swapping lines, in either order; the row made again, another
// row moved onto the line, a row deleted and added again) does not open its link but waits, and
// its link is opened once the line is let go: a register never hears two devices at once, nor
// answers two sockets. A line that rows may share (a client socket to one terminal) is held only
// by a device that ends, so that the register never hears the device that ends and the one made
// next at once; devices of the table live side by side on it.
//
// A serial line is let go when the port of its device is closed for good. A network line is let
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

// The device, made on its line, takes it and may open its link now (true), or waits for the
// device that holds it, with `open` to run once the line is let go (false). `exclusive`: the line
// is not to be shared (DeviceLine::exclusive).
bool TakeLine(const std::shared_ptr<ICashReg>& device, bool exclusive, LinkOpener open);
// The device begins to end: it holds its line, whatever kind, until LeaveLine, or until it is gone.
void EndingOnLine(const std::shared_ptr<ICashReg>& device);
// The device waits for its line.
bool WaitsForLine(const ICashReg& device);
// The device lets its line go (its link is closed for good, or it was never placed), or waits for
// it no longer.
void LeaveLine(const ICashReg& device);
// The devices waiting for a line that would let them in now.
std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines();
// The device stops waiting and takes its line when nothing holds it from the device any more: the
// opener of its link then, else empty. Called while the device is held, so that nothing else
// reaches the link as it opens.
LinkOpener TakeFreedLine(const ICashReg& device);

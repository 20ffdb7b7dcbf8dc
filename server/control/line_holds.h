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
// A serial line is the device file the port opens, at every open: a port name that leads to
// another file at a reopen moves its device there (MoveLine), holding the new line or waiting
// for it, and lets the old one go.
//
// A row made again (EQ_UPDATE) keeps its place: from the moment its device begins to end until
// the change is done, the line is claimed for the row (ClaimLine), so that a device of another row
// that waited for the line does not take it in between; the row's new device takes it first.
//
// A serial line is let go when the port of its device is closed for good. A network line is let
// go when its device is gone: a device let go past its bound (a payment that still tells its
// register) keeps its socket until its work is done.
//
// Process-wide, since a device let go past its bound outlives its table; any thread. Devices are
// told apart by their line (ICashReg::Line; none holds no line), which only this registry sets.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ICashReg;

// What opens the link of a device that waited for its line.
using LinkOpener = std::function<void(ICashReg&)>;

// The device, made on its line, takes it and may open its link now (true), or waits for the
// device that holds it, with `open` to run once the line is let go (false). `exclusive`: the line
// is not to be shared (DeviceLine::exclusive).
bool TakeLine(const std::shared_ptr<ICashReg>& device, bool exclusive, LinkOpener open);
// The device's link is to open on `line` (a serial port at an open): its own already (Same); or
// the device leaves the line it was on and holds this one (Taken) or waits for it with `open`
// (Waits). Exclusive, as serial lines are.
enum class LineMove { Same, Taken, Waits };
LineMove MoveLine(const std::shared_ptr<ICashReg>& device, const std::string& line, LinkOpener open);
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
// The row of `device` is made again: the line the device holds is the row's until ReleaseClaim,
// or until a device of the row takes it; a device of the row made on it meanwhile waits first in
// line. Nothing for a device that waits for its line.
void ClaimLine(const ICashReg& device);
// The change of row `eqId` is done: a claim of `line` it left is given up, unless a device of the
// row waits for the line (it keeps its place before the others until it takes it or goes).
void ReleaseClaim(const std::string& line, int eqId);

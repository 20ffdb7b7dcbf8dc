#pragma once
// One device on a line at a time, for every kind of line (a serial port, or a network address and
// port): a device made on a line that another device still holds (one that is ending, or the
// device of another row on the same line) does not open its link but waits, and its link is opened
// once the line is let go, so that no register ever hears two devices, nor answers two sockets.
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

// The device holds its line now (true), or waits for it behind the devices that wait already,
// with `open` to run once it is its (false).
bool TakeLine(const std::shared_ptr<ICashReg>& device, LinkOpener open);
// The device waits for its line.
bool WaitsForLine(const ICashReg& device);
// The device lets its line go (its link is closed for good), or waits for it no longer.
void LeaveLine(const ICashReg& device);
// The first device waiting for each line that nobody holds any more.
std::vector<std::shared_ptr<ICashReg>> DevicesOnFreedLines();
// The device takes its line when it is free and the device is the first to wait for it; the
// opener of its link then, else empty. Called while the device is held, so that nothing else
// reaches the link as it opens.
LinkOpener TakeFreedLine(const ICashReg& device);

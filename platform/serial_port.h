#pragma once
// The termios side of a serial port: line settings in the system's codes, the modem lines
// (behind an interface, because ptys carry none and tests drive them), and the device path
// of a port name.
#include <cstdint>
#include <memory>
#include <string>
#include <termios.h>

// Line settings as the equipment row codes them.
struct SerialSettings {
    uint32_t baudRate = 9600;
    uint8_t dataBits = 8;     // 5 to 8
    uint8_t parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;     // 0 one, 1 one and a half, 2 two
    uint8_t flowControl = 0;  // bit set of the flow-control bits below
};

constexpr uint8_t kFlowDsrDtr = 1;
constexpr uint8_t kFlowCtsRts = 2;
constexpr uint8_t kFlowXonXoff = 4;

// Builds the termios of the settings on top of t: raw binary mode, receiver on, modem control
// lines not needed to read. False for a code or a baud rate a port cannot take. (A pty keeps
// only some of these flags, so tests check the full result here.)
bool MakeSerialTermios(const SerialSettings& settings, termios& t);

// Writes the settings into the port's termios (raw binary mode, receiver on, modem control
// lines not needed to read). Returns 0 or the errno of the failure; EINVAL for a code or a
// baud rate the port cannot take. Interrupted calls are retried up to 10 times. Applying the
// settings a port already has succeeds, also on a port that does not keep the parity enable
// or the data size (a pty), just as the first apply did.
int ApplySerialSettings(int fd, const SerialSettings& settings);

// Modem line bits as ISerialLines::Read reports them.
constexpr unsigned kLineDsr = 1;
constexpr unsigned kLineCts = 2;
constexpr unsigned kLineRlsd = 4;

class ISerialLines {
public:
    virtual ~ISerialLines() = default;
    virtual void SetDtr(bool on) = 0;
    virtual void SetRts(bool on) = 0;
    // The DSR, CTS and carrier-detect states; false when the port has no modem lines.
    virtual bool Read(unsigned& lines) = 0;
};

// The modem lines of a real port through TIOCMGET/TIOCMSET (fd is borrowed, not owned).
std::unique_ptr<ISerialLines> MakeTermiosLines(int fd);

// The device path a port name has when nothing is configured: /dev/ttyS<n-1> for "COMn", ""
// for any other name.
std::string DefaultSerialDevicePath(const std::string& portName);
// The same for a parallel port: /dev/lp<n-1> for "LPTn", "" for any other name.
std::string DefaultParallelDevicePath(const std::string& portName);

#include "platform/serial_port.h"

#include <cstring>

#include <cerrno>
#include <cstdlib>
#include <sys/ioctl.h>
#include <termios.h>

namespace {
constexpr int kAttempts = 10;

struct SpeedCode {
    uint32_t baud;
    speed_t code;
};

constexpr SpeedCode kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

bool SpeedOf(uint32_t baud, speed_t& out) {
    for (const auto& s : kSpeeds)
        if (s.baud == baud) {
            out = s.code;
            return true;
        }
    return false;
}

bool DataBitsOf(uint8_t bits, tcflag_t& out) {
    switch (bits) {
    case 5: out = CS5; return true;
    case 6: out = CS6; return true;
    case 7: out = CS7; return true;
    case 8: out = CS8; return true;
    default: return false;
    }
}

// MARK and SPACE are "stick" parity: CMSPAR with PARODD set for mark, clear for space.
bool ParityOf(uint8_t parity, tcflag_t& out) {
    switch (parity) {
    case 0: out = 0; return true;
    case 1: out = PARENB | PARODD; return true;
    case 2: out = PARENB; return true;
    case 3: out = PARENB | CMSPAR | PARODD; return true;
    case 4: out = PARENB | CMSPAR; return true;
    default: return false;
    }
}

// The serial driver gives one and a half stop bits for CSTOPB with 5 data bits.
bool StopBitsOf(uint8_t stopBits, tcflag_t& out) {
    if (stopBits > 2) return false;
    out = stopBits == 0 ? 0 : CSTOPB;
    return true;
}

int Retry(int (*call)(int, void*), int fd, void* arg) {
    int error = EINTR;
    for (int i = 0; i < kAttempts && error == EINTR; ++i) error = call(fd, arg) == 0 ? 0 : errno;
    return error;
}

int Get(int fd, void* t) { return ::tcgetattr(fd, static_cast<termios*>(t)); }
int Set(int fd, void* t) { return ::tcsetattr(fd, TCSANOW, static_cast<const termios*>(t)); }

// The bits the C library checks after a set that some ports silently do not keep.
constexpr tcflag_t kDroppable = PARENB | CREAD | CSIZE;

bool HasAllButDroppable(int fd, const termios& wanted) {
    termios now{};
    if (Retry(Get, fd, &now)) return false;
    for (int cc : {VMIN, VTIME, VSTART, VSTOP})
        if (now.c_cc[cc] != wanted.c_cc[cc]) return false;
    return now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag && now.c_lflag == wanted.c_lflag &&
           (now.c_cflag & ~kDroppable) == (wanted.c_cflag & ~kDroppable) &&
           ::cfgetispeed(&now) == ::cfgetispeed(&wanted) && ::cfgetospeed(&now) == ::cfgetospeed(&wanted);
}

void SetLineFlags(termios& t, tcflag_t dataBits, tcflag_t parity, tcflag_t stopBits, uint8_t flow) {
    ::cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    t.c_cflag |= dataBits | parity | stopBits | CREAD | CLOCAL;
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK);
    if (parity) t.c_iflag |= INPCK;
    if (flow & kFlowCtsRts) t.c_cflag |= CRTSCTS;
    if (flow & kFlowXonXoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

class TermiosLines : public ISerialLines {
public:
    explicit TermiosLines(int fd) : m_fd(fd) {}
    void SetDtr(bool on) override { Switch(TIOCM_DTR, on); }
    void SetRts(bool on) override { Switch(TIOCM_RTS, on); }
    bool Read(unsigned& lines) override {
        int bits = 0;
        if (::ioctl(m_fd, TIOCMGET, &bits) != 0) return false;
        lines = (bits & TIOCM_DSR ? kLineDsr : 0) | (bits & TIOCM_CTS ? kLineCts : 0) |
                (bits & TIOCM_CAR ? kLineRlsd : 0);
        return true;
    }

private:
    // A port without modem lines (a pty, some adapters) refuses; there is nothing to switch.
    void Switch(int bit, bool on) { (void)::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bit); }
    int m_fd;
};

// "<prefix>n" (any case; prefix in lower case) with n from 1: n, else 0.
unsigned PortNumber(const std::string& name, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (name.size() <= length) return 0;
    for (size_t i = 0; i < length; ++i)
        if ((name[i] | 0x20) != prefix[i]) return 0;
    unsigned n = 0;
    for (size_t i = length; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 100000) return 0;
        n = n * 10 + unsigned(name[i] - '0');
    }
    return n;
}
}  // namespace

bool MakeSerialTermios(const SerialSettings& s, termios& t) {
    speed_t speed;
    tcflag_t dataBits, parity, stopBits;
    if (!SpeedOf(s.baudRate, speed) || !DataBitsOf(s.dataBits, dataBits) || !ParityOf(s.parity, parity) ||
        !StopBitsOf(s.stopBits, stopBits))
        return false;
    SetLineFlags(t, dataBits, parity, stopBits, s.flowControl);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return true;
}

int ApplySerialSettings(int fd, const SerialSettings& s) {
    termios t{};
    if (int error = Retry(Get, fd, &t)) return error;
    if (!MakeSerialTermios(s, t)) return EINVAL;
    int error = Retry(Set, fd, &t);
    // The C library fails a call that changed nothing while the port lacks a parity, size or
    // receiver bit that was asked for. A port that never keeps such a bit (a pty drops the
    // parity enable and the data size) then fails every second apply of the same settings, and
    // a reopen that finds its settings still in place could never succeed: a port that has
    // everything else asked for took the settings as well as it can, as on the first apply.
    if (error == EINVAL && HasAllButDroppable(fd, t)) return 0;
    return error;
}

std::unique_ptr<ISerialLines> MakeTermiosLines(int fd) { return std::make_unique<TermiosLines>(fd); }

std::string DefaultSerialDevicePath(const std::string& portName) {
    unsigned n = PortNumber(portName, "com");
    return n ? "/dev/ttyS" + std::to_string(n - 1) : std::string();
}

std::string DefaultParallelDevicePath(const std::string& portName) {
    unsigned n = PortNumber(portName, "lpt");
    return n ? "/dev/lp" + std::to_string(n - 1) : std::string();
}

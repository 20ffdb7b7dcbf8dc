#pragma once
// Serial port transport, held by every protocol class on a serial line. Open applies the line
// settings of the equipment row and starts one port thread that sleeps in poll() and hands
// received bytes (at most 200 at a time), modem line changes and event time-outs to the owner's
// events; Write blocks its caller for at most a time that grows with the length and shrinks
// with the baud rate. The port name "ОТКЛ." opens a virtual port with nothing behind it; "COMn"
// maps to a device path (see SerialDevicePath), resolved at every open: a name re-pointed, or an
// adapter plugged in again under another node, is followed. The device file it leads to is the
// line (server/control/device_line.h), which the owner's gate lets the port open (SetLineGate).
//
// The port's events go to the ISerialEvents its owner gives at construction. The owner holds the
// port as its last member: the port is destroyed first, and its destructor joins the port
// thread, so no event reaches an owner that is partly gone.
//
// Open and Close run one at a time; a Close that finds the port closed returns without joining
// anything, and SetDtr, SetRts and ReceiveDirect never meet a Close half done. A port whose thread
// has ended (the device went away) is closed only by the thread that holds the link (Holding: a
// command that took the device, the watchdog caring for a free one); every other thread that
// finds it so only reports the link unusable, so that a close never pulls the port from under
// the command that holds it.
#include "common/transport_tracer.h"
#include "common/work_gate.h"
#include "platform/direct_read.h"
#include "platform/serial_port.h"
#include "platform/unique_fd.h"
#include "platform/wakeup.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

// What the port thread reports; each does nothing unless overridden. Errors of Open, OnOpened and
// OnClosed come under the port's open/close lock: they must not open or close the port themselves.
class ISerialEvents {
public:
    virtual ~ISerialEvents() = default;
    virtual void OnError(const char* text);
    virtual void OnReceive(const char* data, size_t length);
    virtual void OnDSR(int state);
    virtual void OnCTS(int state);
    virtual void OnRLSD(int state);
    virtual void OnTimeout();   // eventTimeout ms without port events
    // The real port has just opened and its thread runs. A device that must be spoken to before
    // its link counts as working does it here; false closes the port again and fails the Open.
    virtual bool OnOpened();
    // The real port has been closed and its thread has ended (or ends on return, when it closed
    // the port itself): nothing more comes from the line, so nothing may wait for it any longer.
    virtual void OnClosed();
};

class CSerial {
public:
    static constexpr const char* kPortPrefix = "\\\\.\\";
    static constexpr const char* kVirtualPort = "ОТКЛ.";
    static constexpr size_t kMaxPortName = 6;  // characters after the prefix
    static constexpr size_t kReadChunk = 200;

    // events: none for a port whose events nobody needs; it must outlive the port.
    explicit CSerial(ISerialEvents* events = nullptr, uint32_t eventTimeoutMs = 1000);
    ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    bool Open();
    void Close();

    // Marks the calling thread as the holder of `port`'s link while it lives (none: nothing).
    class Holding {
    public:
        explicit Holding(CSerial* port);
        ~Holding();
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        const CSerial* m_previous;
    };
    bool HeldHere() const;
    // The link can carry a command: valid, open with its thread running, not the virtual port.
    // The holder closes a port whose thread has ended first (the watchdog opens it again).
    bool Usable();
    // The same with the virtual port counted as alive.
    bool Alive();
    // Closes the port when the calling thread holds the link; nothing otherwise.
    void CloseHeld();
    // The device is ending: nothing more is handed to the owner's events until the next Open,
    // and the hand-over under way (a request being answered on the port thread) is waited for
    // until `deadline`. True when none is left under way. On the port thread it only stops them.
    // What was written goes out before the port closes: the next Close keeps it, after waiting
    // (bounded) for the line to send what is queued. What the line brings from now on is not read;
    // a port that takes what its register says unasked keeps it at the next Close (see below).
    bool FinishEvents(std::chrono::steady_clock::time_point deadline);
    // The owner, ending, read `bytes` of what its register said unasked and leaves them to the
    // device made next (port thread, inside an event): a port that takes such messages keeps them
    // at the close that FinishEvents began, before what the line brought unread.
    void GiveBack(std::string bytes);

    // Asked at every Open with the device file the port name leads to now (its links followed),
    // before it is opened: false leaves the port closed, with nothing logged (the file is another
    // device's line, and the owner opens the port again once it is let go). Called under the
    // port's open/close lock: it must not open or close this port. None: every file opens.
    using LineGate = std::function<bool(const std::string& deviceFile)>;
    void SetLineGate(LineGate gate);
    // Stored for the next Open (or ApplySettings); nothing for a null name.
    void SetPortSettings(const char* name, uint32_t baudRate, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                         uint8_t flowControl);
    // Applies the stored line settings and the DTR/RTS rule to the open port.
    bool ApplySettings();
    // Up to 200 queued bytes into buffer (the port thread's read); 0 when none or not usable.
    size_t Read(char* buffer);
    // Every byte within WriteTimeoutMs or false; false on a port that is not usable.
    bool Write(const char* data, size_t length);
    // "Ошибка %s: (%u) %s" with the error code systemError and the system's text for that code;
    // nothing without a text. (The port error flags of the design's slot have no termios
    // counterpart: the slot carries the code of the failure whose text follows.)
    void ReportError(int systemError);
    // The modem lines, for protocols that drive them themselves.
    void SetDtr(bool on);
    void SetRts(bool on);
    // Modem lines to use at the next Open instead of the port's own: a pty has none, so tests
    // give the lines of the simulated device here.
    void SetLineControl(std::shared_ptr<ISerialLines> lines);

    // A caller's thread reads the port itself for a while (a device's load): the port thread
    // stops reading it (it still samples the modem lines) until ReleaseReading. False on the
    // port thread, for a port that is not open or virtual, while claimed already, or when the
    // port thread does not stand aside in time.
    bool ClaimReading();
    void ReleaseReading();
    // While claimed, on one thread at a time: waits up to `deadline` for bytes and hands up to
    // 200 of them to OnReceive. A hang-up or a read error is reported and gives the port back to
    // the port thread, which ends as it does for those.
    DirectRead ReceiveDirect(std::chrono::steady_clock::time_point deadline);

    // max(1000, length × 100000 / baud rate) ms.
    static uint32_t WriteTimeoutMs(size_t length, uint32_t baudRate);
    // The port name without the device prefix ("COM?" when there is none).
    std::string ShortName() const;
    // Parity, data bits, stop bits, flow control and baud rate as stored.
    SerialSettings Settings() const;

    CSerialTracer tracer;
    std::string portName;  // the prefix followed by the port name
    uint8_t dataBits = 8;
    uint8_t flowControl = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    uint32_t baudRate = 9600;
    uint32_t inQueue = 1024;   // kept for the designed settings; the tty driver sizes its own queues
    uint32_t outQueue = 1024;
    std::atomic<bool> open{false};
    std::atomic<bool> isVirtual{false};
    std::atomic<bool> threadEnded{false};
    std::atomic<bool> valid{false};
    std::atomic<uint32_t> eventTimeout{1000};  // ms without port events before OnTimeout
    std::atomic<int> dtrEnable{1};
    std::atomic<int> rtsEnable{1};
    std::array<char, kReadChunk + 1> readBuffer{};
    std::atomic<int> lastSystemError{0};
    std::atomic<uint32_t> commErrors{0};
    // The register on the line says its messages unasked (it is never polled or addressed for
    // them, and says who it is only in one of them): what the line brings once the owner ends
    // (FinishEvents) is a message of its own, never a late answer to this owner. The Close keeps it,
    // and the next Open of the same device file by a port that takes such messages too (the device
    // made next on the line) hands it to its owner before anything else, so that the device made
    // next answers it. Otherwise it is dropped. Set before Open.
    bool takesUnasked = false;

private:
    bool OpenDevice();
    void OpenFailed();
    // The device and its modem lines are set and dropped only under both m_useLock and
    // m_writeLock, so that a write or a line change never meets them half done.
    void SetPort(UniqueFd port, std::shared_ptr<ISerialLines> lines);
    void CloseLocked();   // Close under m_linkLock
    void ClosePort();
    void JoinPortThread();
    bool OnPortThread() const;
    bool ApplySettingsLocked();   // under m_useLock
    void SetDtrLocked(bool on);   // under m_useLock, as the two below
    void SetRtsLocked(bool on);
    bool StartPortThread();
    void PortThread();
    bool ReceiveAll(short revents);
    void DispatchLines(unsigned& known);
    bool WaitForDsr(std::chrono::steady_clock::time_point deadline);
    bool PortClaimed();   // port thread: true while a caller reads, acknowledging the claim
    void DrainOutput(std::chrono::steady_clock::time_point deadline);
    std::string ReadLeft();
    void HandOnKeptInput();   // port thread, before its first read
    int WriteAll(const char* data, size_t length);

    std::mutex m_linkLock;   // Open and Close, one at a time; taken before the two below
    // Shared by the users of the open device that are not the port thread (SetDtr, SetRts,
    // ApplySettings, ReceiveDirect), exclusive while the device is set or dropped.
    std::shared_mutex m_useLock;
    UniqueFd m_port;
    CWakeup m_wakeup;
    CWakeup m_closing;   // signalled by Close until the next Open: a caller's own read ends
    std::thread m_portThread;
    std::shared_ptr<ISerialLines> m_lines;       // of the open port
    std::shared_ptr<ISerialLines> m_givenLines;  // SetLineControl
    std::mutex m_writeLock;
    // A simulated line's record of each write and its parity (platform/line_record.h), under
    // m_writeLock like the device; none on every real port.
    UniqueFd m_lineRecord;
    std::atomic<uint8_t> m_lineParity{0};   // the parity code and baud rate applied last
    std::atomic<uint32_t> m_lineBaud{0};
    int m_readError = 0;
    // The error of the open that failed last, 0 after a success: the watchdog retries a missing
    // port every second, and only a new failure and the recovery are worth a log line.
    std::atomic<int> m_openError{0};
    unsigned m_startLines = 0;
    bool m_sampleLines = false;
    std::mutex m_claimLock;
    std::condition_variable m_asideCv;
    bool m_claimed = false;   // a caller reads the port (ClaimReading)
    bool m_aside = false;     // the port thread has stopped reading it for the caller
    std::atomic<int64_t> m_directEvent{0};   // steady-clock ns of the caller's last read
    CWorkGate m_eventGate;   // every call of m_events that hands on what the line brought
    std::atomic<bool> m_keepOutput{false};   // FinishEvents: the close keeps the line as it is
    std::string m_keptInput;   // set by Open before the port thread starts, which takes it
    std::string m_givenBack;   // GiveBack, on the port thread; kept or dropped by the close
    std::string m_devicePath;                // the real file of the last open, under m_linkLock
    LineGate m_lineGate;                     // under m_linkLock
    ISerialEvents& m_events;
};

// The process stops, or starts afresh: what registers said that the devices that ended did not
// read is forgotten, as an exit forgets it, and a register whose message or acknowledgement went
// unread says it again. The ended device's last answer stays on its way to the register.
void DropKeptLines();

// Device path of a port name: the string value named by the port under HKLM
// SOFTWARE\Kormin\Ravlen\Ports when there is one, else `fallback`. A value left empty maps the
// name to nothing (""): it names no device, and is never the default device file.
extern const char* const kSerialPortsKey;
std::string MappedPortPath(const std::string& portName, const std::string& fallback);
// True when the Ports key holds a value for the name and it is empty.
bool PortValueEmpty(const std::string& portName);
// How a port whose Ports value is empty is refused, by its name (the log's and the device's text).
std::string EmptyPortValueText(const std::string& portName);
// MappedPortPath with /dev/ttyS<n-1> for "COMn"; "" when the name maps to nothing.
std::string SerialDevicePath(const std::string& portName);
// The device file `path` leads to, its links followed, so that two names of one device are one
// file; `path` itself when it leads nowhere (yet).
std::string RealDevicePath(const std::string& path);

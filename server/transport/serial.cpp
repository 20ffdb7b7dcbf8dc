#include "server/transport/serial.h"
#include "common/registry.h"

#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/timeouts.h"
#include "platform/line_record.h"
#include "platform/system_error.h"
#include "platform/thread_priority.h"
#include "common/thread_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <map>
#include <optional>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Device files whose last user was a device that ended (FinishEvents): the next open of the file
// keeps the ended device's last answer on its way, and, when both ports take what a register says
// unasked, the register's message it left unread, which goes to the new owner first. Until the
// next open takes it; a stop or a fresh start forgets the register's message (DropKeptLines).
struct KeptLine {
    std::optional<std::string> unread;   // none: it was not kept (what came is dropped)
};
std::mutex g_keptLock;
std::map<std::string, KeptLine> g_keptLines;
// A register's few messages; more is a line that floods, whose rest waits in the port.
constexpr size_t kMaxKeptInput = 4096;

void KeepLine(const std::string& path, std::optional<std::string> unread) {
    if (path.empty()) return;
    std::lock_guard lock(g_keptLock);
    g_keptLines[path] = KeptLine{std::move(unread)};
}

std::optional<KeptLine> TakeKeptLine(const std::string& path) {
    std::lock_guard lock(g_keptLock);
    const auto it = g_keptLines.find(path);
    if (it == g_keptLines.end()) return std::nullopt;
    KeptLine kept = std::move(it->second);
    g_keptLines.erase(it);
    return kept;
}

// The port word ends in a Latin "a", as the system has always written it.
const char* const kOpenFailed = "Ошибка открытия порт" "a %s.";
const char* const kReopened = "[Serial] Порт %s снова открыт.";
const char* const kWriteFailed = "Ошибка %s: Ошибка записи данных.";
const char* const kThreadFailed = "Ошибка создания потока на обработку событий";
const char* const kEmptyPortValue = "Ошибка %s: значение %s раздела HKLM\\%s пусто, порт не открывается";
// m_openError of a port whose Ports value is empty (no errno is negative).
constexpr int kEmptyValueError = -1;
const char* const kPriorityDenied =
    "[Ravlen] Приоритет реального времени для потоков портов не разрешен, они работают с обычным приоритетом.";
// Ports without a change notification for the modem lines are sampled this often.
constexpr auto kLinePoll = 20ms;
// The link the calling thread holds (CSerial::Holding), and the port whose thread it is.
thread_local const CSerial* t_holding = nullptr;
thread_local const CSerial* t_portThreadOf = nullptr;

int MsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::max<long long>(left, 0));
}
// The events of a port nobody listens to.
ISerialEvents& NoEvents() {
    static ISerialEvents none;
    return none;
}

}  // namespace

void DropKeptLines() {
    std::lock_guard lock(g_keptLock);
    // The ended device's last answer stays on its way: only what the registers said goes.
    for (auto& [path, kept] : g_keptLines) kept.unread.reset();
}

CSerial::CSerial(ISerialEvents* events, uint32_t eventTimeoutMs)
    : portName(std::string(kPortPrefix) + kVirtualPort),
      eventTimeout(eventTimeoutMs),
      m_events(events ? *events : NoEvents()) {
    valid = m_wakeup.Valid() && m_closing.Valid();
}

CSerial::~CSerial() {
    Close();
    std::lock_guard link(m_linkLock);
    JoinPortThread();
}

CSerial::Holding::Holding(CSerial* port) : m_previous(t_holding) {
    if (port) t_holding = port;
}

CSerial::Holding::~Holding() { t_holding = m_previous; }

bool CSerial::HeldHere() const { return t_holding == this; }

bool CSerial::OnPortThread() const { return t_portThreadOf == this; }

bool CSerial::Alive() {
    if (!valid) return false;
    if (threadEnded && HeldHere()) Close();
    return open && !threadEnded;
}

bool CSerial::Usable() { return Alive() && !isVirtual; }

void CSerial::CloseHeld() {
    if (HeldHere()) Close();
}

void ISerialEvents::OnError(const char*) {}
void ISerialEvents::OnReceive(const char*, size_t) {}
void ISerialEvents::OnDSR(int) {}
void ISerialEvents::OnCTS(int) {}
void ISerialEvents::OnRLSD(int) {}
void ISerialEvents::OnTimeout() {}
bool ISerialEvents::OnOpened() { return true; }
void ISerialEvents::OnClosed() {}

void CSerial::SetPortSettings(const char* name, uint32_t baud, uint8_t parityCode, uint8_t bits, uint8_t stops,
                              uint8_t flow) {
    if (!name) return;
    portName = std::string(kPortPrefix) + name;
    baudRate = baud;
    parity = parityCode;
    dataBits = bits;
    stopBits = stops;
    flowControl = flow;
}

void CSerial::SetLineGate(LineGate gate) {
    std::lock_guard link(m_linkLock);
    m_lineGate = std::move(gate);
}

SerialSettings CSerial::Settings() const { return {baudRate, dataBits, parity, stopBits, flowControl}; }

void CSerial::SetLineControl(std::shared_ptr<ISerialLines> lines) { m_givenLines = std::move(lines); }

std::string CSerial::ShortName() const {
    size_t prefix = std::strlen(kPortPrefix);
    return portName.size() > prefix ? portName.substr(prefix) : std::string("COM?");
}

uint32_t CSerial::WriteTimeoutMs(size_t length, uint32_t baud) {
    auto floor = uint64_t(Timeout("serial.write.min", 1000ms).count());
    uint64_t byLength = baud ? uint64_t(length) * uint64_t(Limit("serial.write.factor", 100000)) / baud : floor;
    return uint32_t(std::min<uint64_t>(std::max(floor, byLength), UINT32_MAX));
}

void CSerial::ReportError(int systemError) {
    lastSystemError = systemError;
    std::string text = SystemErrorText(systemError);
    if (text.empty()) return;
    m_events.OnError(Format("Ошибка %s: (%u) %s", ShortName().c_str(), unsigned(systemError), text.c_str()).c_str());
}

void CSerial::OpenFailed() { m_events.OnError(Format(kOpenFailed, ShortName().c_str()).c_str()); }

bool CSerial::Open() {
    std::lock_guard link(m_linkLock);
    if (!valid) {
        open = isVirtual = threadEnded = false;
        return false;
    }
    if (open) return true;
    JoinPortThread();
    if (ShortName() == kVirtualPort) {
        threadEnded = false;
        isVirtual = true;
        open = true;
        return true;
    }
    if (!OpenDevice()) return false;
    {
        // What waits in the port from before it was opened is dropped before the port thread
        // reads: once it runs, nothing it reads or writes (a frame acknowledged, its answer) is
        // thrown away. A device that ended on this file left the line as it was: its last answer
        // on its way (a pty's other side may not have read it yet), and the register's message it
        // did not read, which goes to this port's owner first.
        std::optional<KeptLine> kept = TakeKeptLine(m_devicePath);
        const bool message = kept && kept->unread && takesUnasked;
        m_keptInput = message ? std::move(*kept->unread) : std::string();
        std::shared_lock use(m_useLock);
        if (!message && ::tcflush(m_port.Get(), kept ? TCIFLUSH : TCIOFLUSH) != 0) ReportError(errno);
    }
    if (!StartPortThread()) return false;
    if (m_openError.exchange(0) != 0) WriteLog(Format(kReopened, ShortName().c_str()));
    {
        std::shared_lock use(m_useLock);
        SetDtrLocked(true);
    }
    // The owner may write, wait for answers and apply other settings here, as any user of the port.
    if (!m_events.OnOpened()) {
        CloseLocked();
        return false;
    }
    return true;
}

// Opens the device not shared (an flock that every user of the port takes, since the tty's own
// exclusive mode does not hold against root), applies the settings.
bool CSerial::OpenDevice() {
    std::string name = ShortName();
    std::string path;
    if (name.size() <= kMaxPortName) path = SerialDevicePath(name);
    // The answer a device left for the line is kept for the next open of the same device, by
    // whichever name.
    m_devicePath = path.empty() ? path : RealDevicePath(path);
    int error = name.size() > kMaxPortName ? ENAMETOOLONG
                : path.empty()                ? (PortValueEmpty(name) ? kEmptyValueError : ENOENT)
                                              : 0;
    // Another device holds the file the name leads to now: this one waits for it.
    if (!error && m_lineGate && !m_lineGate(m_devicePath)) return false;
    UniqueFd port;
    if (!error) {
        port.Reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!port)
            error = errno;
        else if (::flock(port.Get(), LOCK_EX | LOCK_NB) != 0)
            error = errno == EWOULDBLOCK ? EBUSY : errno;
    }
    if (error) {
        // Told once until the port opens or fails otherwise: the watchdog tries again every second.
        if (m_openError.exchange(error) != error) {
            if (error == kEmptyValueError) {
                lastSystemError = ENOENT;
                m_events.OnError(EmptyPortValueText(name).c_str());
            } else {
                ReportError(error);
            }
            OpenFailed();
        }
        return false;
    }
    (void)::ioctl(port.Get(), TIOCEXCL);
    std::shared_ptr<ISerialLines> lines =
        m_givenLines ? m_givenLines : std::shared_ptr<ISerialLines>(MakeTermiosLines(port.Get()));
    SetPort(std::move(port), std::move(lines));
    if (!ApplySettings()) {
        ClosePort();
        OpenFailed();
        return false;
    }
    return true;
}

void CSerial::SetPort(UniqueFd port, std::shared_ptr<ISerialLines> lines) {
    std::unique_lock use(m_useLock);
    std::lock_guard write(m_writeLock);
    m_port = std::move(port);
    m_lines = std::move(lines);
    m_lineRecord = m_port ? OpenLineRecord(m_devicePath) : UniqueFd();
}

bool CSerial::ApplySettings() {
    std::shared_lock use(m_useLock);
    return ApplySettingsLocked();
}

bool CSerial::ApplySettingsLocked() {
    if (!m_port) return false;
    if (int error = ApplySerialSettings(m_port.Get(), Settings())) {
        ReportError(error);
        return false;
    }
    m_lineParity = parity;
    m_lineBaud = baudRate;
    // A line that hardware handshake does not drive follows its enable flag; DSR/DTR handshake
    // keeps DTR raised while the port is open (the tty driver has no DTR handshake of its own).
    SetDtrLocked((flowControl & kFlowDsrDtr) || dtrEnable);
    if (!(flowControl & kFlowCtsRts)) SetRtsLocked(rtsEnable != 0);
    return true;
}

bool CSerial::StartPortThread() {
    m_eventGate.Reopen();
    m_keepOutput = false;
    threadEnded = false;
    open = true;
    m_wakeup.Clear();
    m_closing.Clear();
    // Line changes count from the state at open, before the thread runs.
    m_startLines = 0;
    m_sampleLines = m_lines && m_lines->Read(m_startLines);
    try {
        m_portThread = std::thread([this] {
            t_portThreadOf = this;
            RunGuarded("[Serial]", [this] { PortThread(); });
            threadEnded = true;   // also after a throw, so that the link is seen as broken
        });
    } catch (const std::system_error&) {
        m_events.OnError(kThreadFailed);
        open = false;
        ClosePort();
        OpenFailed();
        return false;
    }
    return true;
}

bool CSerial::FinishEvents(Clock::time_point deadline) {
    m_eventGate.Close();
    FaultPoint("serial.finish");   // a test sends the register's next message to a port that reads no more
    const bool idle = OnPortThread() || m_eventGate.WaitIdle(deadline);
    // The last answer may still sit in the port's queue, or unread on the other side of a pty:
    // a close that flushed its output would cut it.
    m_keepOutput = true;
    DrainOutput(deadline);
    return idle;
}

void CSerial::GiveBack(std::string bytes) {
    if (m_givenBack.size() + bytes.size() <= kMaxKeptInput) m_givenBack += bytes;
}

// Until the line has sent what is queued, at most as long as a write of it may take. (A pty
// reports nothing queued: what is written waits on the other side, which the close keeps.)
void CSerial::DrainOutput(Clock::time_point deadline) {
    std::shared_lock use(m_useLock);
    if (!m_port || !open || isVirtual) return;
    int queued = 0;
    if (::ioctl(m_port.Get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const auto limit = std::min(deadline, Clock::now() + std::chrono::milliseconds(WriteTimeoutMs(size_t(queued), baudRate)));
    while (Clock::now() < limit && ::ioctl(m_port.Get(), TIOCOUTQ, &queued) == 0 && queued > 0)
        std::this_thread::sleep_for(2ms);
}

// A second Close waits for the first and finds the port closed: only one ever joins the thread.
void CSerial::Close() {
    std::unique_lock link(m_linkLock, std::defer_lock);
    if (!OnPortThread())
        link.lock();
    else if (!link.try_lock())
        return;   // a Close on another thread is waiting for this one to end: it does the work
    CloseLocked();
}

void CSerial::CloseLocked() {
    if (!open) return;
    open = false;
    if (isVirtual) {
        isVirtual = false;
        threadEnded = false;
        return;
    }
    m_closing.Signal();
    m_wakeup.Signal();
    if (!OnPortThread()) {
        JoinPortThread();
        threadEnded = false;
    }
    ClosePort();
    m_events.OnClosed();
}

// Drops the device once its other users are out: the modem lines fall, unsent bytes go.
void CSerial::ClosePort() {
    std::unique_lock use(m_useLock);
    std::lock_guard write(m_writeLock);
    if (m_port) {
        SetDtrLocked(false);
        SetRtsLocked(false);
        if (m_keepOutput && takesUnasked) {
            KeepLine(m_devicePath, std::exchange(m_givenBack, {}) + ReadLeft());
        } else {
            (void)::tcflush(m_port.Get(), m_keepOutput ? TCIFLUSH : TCIOFLUSH);
            if (m_keepOutput) KeepLine(m_devicePath, std::nullopt);
        }
    }
    m_givenBack.clear();
    m_lines.reset();
    m_port.Reset();
    m_lineRecord.Reset();
}

// What the line brought that nobody read, up to kMaxKeptInput (under m_useLock, exclusive).
std::string CSerial::ReadLeft() {
    std::string unread;
    char buffer[kReadChunk];
    while (unread.size() < kMaxKeptInput) {
        const ssize_t n = ::read(m_port.Get(), buffer, std::min(sizeof buffer, kMaxKeptInput - unread.size()));
        if (n > 0) {
            tracer.TraceRead(buffer, size_t(n));
            unread.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return unread;
}

// Under m_linkLock. A Close called on the port thread itself leaves the thread to end on return;
// it is joined by the next Open or the destructor.
void CSerial::JoinPortThread() {
    if (m_portThread.joinable()) m_portThread.join();
}

void CSerial::SetDtr(bool on) {
    std::shared_lock use(m_useLock);
    SetDtrLocked(on);
}

void CSerial::SetRts(bool on) {
    std::shared_lock use(m_useLock);
    SetRtsLocked(on);
}

void CSerial::SetDtrLocked(bool on) {
    if (m_lines) m_lines->SetDtr(on);
}

void CSerial::SetRtsLocked(bool on) {
    if (m_lines) m_lines->SetRts(on);
}

size_t CSerial::Read(char* buffer) {
    if (!open || isVirtual || threadEnded || !m_port || !buffer) return 0;
    int queued = 0;
    if (::ioctl(m_port.Get(), FIONREAD, &queued) != 0 || queued <= 0) return 0;
    ssize_t n = ::read(m_port.Get(), buffer, std::min<size_t>(size_t(queued), kReadChunk));
    if (n > 0) return size_t(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    m_readError = n < 0 ? errno : EIO;
    ReportError(m_readError);
    return 0;
}

// Dispatches what the port has; false when the port is gone (hang-up or a read error). Once the
// owner ends (FinishEvents) nothing more is read: it stays on the line for the device made next.
bool CSerial::ReceiveAll(short revents) {
    bool any = false;
    m_readError = 0;
    while (open) {
        CWorkGate::Pass pass = m_eventGate.Enter();
        if (!pass) return true;
        size_t n = Read(readBuffer.data());
        if (n == 0) break;
        any = true;
        readBuffer[n] = 0;
        tracer.TraceRead(readBuffer.data(), n);
        m_events.OnReceive(readBuffer.data(), n);
    }
    if (m_readError) return false;
    if (!any && (revents & (POLLHUP | POLLERR | POLLNVAL)) && open) {
        ReportError(EIO);  // the device went away (a pulled adapter, a closed pty)
        return false;
    }
    return true;
}

void CSerial::DispatchLines(unsigned& known) {
    unsigned now = 0;
    if (!m_lines || !m_lines->Read(now) || now == known) return;
    unsigned changed = now ^ known;
    known = now;
    CWorkGate::Pass pass = m_eventGate.Enter();
    if (!pass) return;
    if (changed & kLineDsr) m_events.OnDSR(now & kLineDsr ? 1 : 0);
    if (changed & kLineCts) m_events.OnCTS(now & kLineCts ? 1 : 0);
    if (changed & kLineRlsd) m_events.OnRLSD(now & kLineRlsd ? 1 : 0);
}

void CSerial::PortThread() {
    if (!RaiseToTimeCritical()) {
        static std::once_flag logged;
        std::call_once(logged, [] { WriteLog(kPriorityDenied); });
    }
    unsigned lines = m_startLines;
    bool sampleLines = m_sampleLines;
    HandOnKeptInput();
    auto lastEvent = Clock::now();
    while (open) {
        const bool claimed = PortClaimed();
        // The caller's reads are the port's events meanwhile.
        if (claimed) lastEvent = std::max(lastEvent, Clock::time_point(Clock::duration(m_directEvent.load())));
        auto timeoutAt = lastEvent + std::chrono::milliseconds(eventTimeout.load());
        int wait = MsUntil(timeoutAt);
        if (sampleLines) wait = std::min(wait, int(kLinePoll.count()));
        // An owner that ends reads nothing more: what comes waits in the port.
        const bool reading = !claimed && !m_eventGate.Closed();
        pollfd fds[2] = {{reading ? m_port.Get() : -1, POLLIN, 0}, {m_wakeup.Fd(), POLLIN, 0}};
        int n = ::poll(fds, 2, wait);
        if (!open) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ReportError(errno);
            break;
        }
        if (fds[1].revents) m_wakeup.Clear();
        unsigned before = lines;
        if (fds[0].revents && !ReceiveAll(fds[0].revents)) break;
        if (sampleLines && open) DispatchLines(lines);
        if (fds[0].revents || lines != before) {
            lastEvent = Clock::now();
        } else if (Clock::now() >= timeoutAt) {
            lastEvent = Clock::now();
            if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnTimeout();
        }
    }
}

// What the device that ended on this line left unread, handed on as the port's first reads.
void CSerial::HandOnKeptInput() {
    const std::string kept = std::exchange(m_keptInput, {});
    for (size_t at = 0; at < kept.size() && open; at += kReadChunk) {
        const size_t n = std::min(kReadChunk, kept.size() - at);
        std::copy_n(kept.data() + at, n, readBuffer.data());
        readBuffer[n] = 0;
        if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceive(readBuffer.data(), n);
    }
}

// ---- a caller reads for itself -----------------------------------------------------------------

bool CSerial::PortClaimed() {
    std::lock_guard lock(m_claimLock);
    if (m_claimed && !m_aside) {
        m_aside = true;
        m_asideCv.notify_all();
    }
    return m_claimed;
}

bool CSerial::ClaimReading() {
    if (!open || isVirtual || threadEnded || OnPortThread()) return false;
    {
        std::lock_guard lock(m_claimLock);
        if (m_claimed) return false;
        m_claimed = true;
        m_aside = false;
    }
    m_wakeup.Signal();
    std::unique_lock lock(m_claimLock);
    if (m_asideCv.wait_for(lock, Timeout("serial.claim", 1000ms), [this] { return m_aside || threadEnded || !open; }) &&
        m_aside)
        return true;
    m_claimed = false;
    return false;
}

void CSerial::ReleaseReading() {
    {
        std::lock_guard lock(m_claimLock);
        if (!m_claimed) return;
        m_claimed = m_aside = false;
    }
    m_wakeup.Signal();
}

// The device stays open while this reads it: a Close wakes the read (m_closing) and waits for it.
DirectRead CSerial::ReceiveDirect(Clock::time_point deadline) {
    {
        std::lock_guard lock(m_claimLock);
        if (!m_claimed || !m_aside) return DirectRead::Unavailable;
    }
    char buffer[kReadChunk + 1];
    ssize_t n = 0;
    {
        std::shared_lock use(m_useLock);
        if (!open || isVirtual || threadEnded || !m_port) return DirectRead::Unavailable;
        pollfd p[2] = {{m_port.Get(), POLLIN, 0}, {m_closing.Fd(), POLLIN, 0}};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            const int ready = ::poll(p, 2, int(std::max<int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0) return DirectRead::TimedOut;
            if (errno != EINTR) {
                ReportError(errno);
                return DirectRead::Unavailable;
            }
        }
        if (p[1].revents) return DirectRead::Unavailable;   // the port is being closed
        m_directEvent = Clock::now().time_since_epoch().count();
        n = (p[0].revents & POLLIN) ? ::read(m_port.Get(), buffer, kReadChunk) : 0;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return DirectRead::Received;
    }
    // Handed on with the device let go: the owner's OnReceive may write or change the lines.
    if (n > 0) {
        buffer[n] = 0;
        tracer.TraceRead(buffer, size_t(n));
        if (CWorkGate::Pass pass = m_eventGate.Enter()) m_events.OnReceive(buffer, size_t(n));
        return DirectRead::Received;
    }
    // The device went away: the port thread reads again, reports it and ends, as it does for it.
    ReleaseReading();
    return DirectRead::Unavailable;
}

bool CSerial::WaitForDsr(Clock::time_point deadline) {
    unsigned lines = 0;
    while (m_lines && m_lines->Read(lines) && !(lines & kLineDsr)) {
        if (Clock::now() >= deadline || !open) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The failure is reported after the write lock is let go, so OnError may close the port.
bool CSerial::Write(const char* data, size_t length) {
    if (!valid || !open || isVirtual || threadEnded || (!data && length)) return false;
    int error = WriteAll(data, length);
    if (error == ETIMEDOUT)
        m_events.OnError(Format(kWriteFailed, ShortName().c_str()).c_str());
    else if (error)
        ReportError(error);
    if (error) return false;
    tracer.TraceWrite(data, length);
    return true;
}

// 0 when every byte went, ETIMEDOUT when the time ran out (or the port was closed meanwhile),
// else the system's error.
int CSerial::WriteAll(const char* data, size_t length) {
    std::lock_guard lock(m_writeLock);  // Close waits for a running write before the port goes
    if (!m_port) return EBADF;
    auto deadline = Clock::now() + std::chrono::milliseconds(WriteTimeoutMs(length, baudRate));
    size_t done = 0;
    while (done < length && open) {
        if ((flowControl & kFlowDsrDtr) && !WaitForDsr(deadline)) break;
        const int64_t writtenAt = m_lineRecord ? LineRecordNow() : 0;
        ssize_t n = ::write(m_port.Get(), data + done, length - done);
        if (n > 0) {
            done += size_t(n);
            if (m_lineRecord) WriteLineRecord(m_lineRecord.Get(), m_lineParity, size_t(n), m_lineBaud, writtenAt);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno;
        pollfd p{m_port.Get(), POLLOUT, 0};
        if (::poll(&p, 1, MsUntil(deadline)) == 0) break;
    }
    return done < length ? ETIMEDOUT : 0;
}

const char* const kSerialPortsKey = "SOFTWARE\\Kormin\\Ravlen\\Ports";

std::string MappedPortPath(const std::string& portName, const std::string& fallback) {
    if (portName.empty()) return {};
    std::string path;
    // An empty value is a mapping half written, not "no mapping": taken as the default it would
    // open the machine's own first port for a device that is somewhere else.
    if (RegGetString(RegHive::LocalMachine, kSerialPortsKey, portName, path) == RegStatus::Ok) return path;
    return fallback;
}

bool PortValueEmpty(const std::string& portName) {
    std::string path;
    return !portName.empty() &&
           RegGetString(RegHive::LocalMachine, kSerialPortsKey, portName, path) == RegStatus::Ok && path.empty();
}

std::string EmptyPortValueText(const std::string& portName) {
    return Format(kEmptyPortValue, portName.c_str(), portName.c_str(), kSerialPortsKey);
}

std::string SerialDevicePath(const std::string& portName) {
    return MappedPortPath(portName, DefaultSerialDevicePath(portName));
}

std::string RealDevicePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

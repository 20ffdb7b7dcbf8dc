/*
 * Runs a simulated device's side of a pty, TCP or UDP link on a thread of its own. Run picks the
 * transport and passes what arrives to the subclass's OnBytes, and the subclass replies through
 * Answer, which takes the planned fault and sends through Write. The thread and its callers share
 * the current link, the peer port and the stop, mute and hang-up flags as atomics, while the fault
 * plan has its own lock.
 */
#include "tests/sim/harness/device_endpoint.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sim {

DeviceEndpoint::DeviceEndpoint(PtyPair& pty) : m_kind(Kind::Pty), m_pty(&pty) {}

DeviceEndpoint::DeviceEndpoint(Kind kind) : m_kind(kind) {}

// Only the member that serves this kind asks for the given port; the other one gets 0.
DeviceEndpoint::DeviceEndpoint(Kind kind, const char* address, int port, bool shareUdp)
    : m_kind(kind),
      m_listener(kind == Kind::Tcp ? port : 0, address),
      m_udp(address, kind == Kind::Udp ? port : 0, shareUdp) {}

// Only a fallback: the thread calls the pure virtual OnBytes, so a subclass must already have
// stopped it before its own part is destroyed.
DeviceEndpoint::~DeviceEndpoint() { Stop(); }

int DeviceEndpoint::Port() const {
    return m_kind == Kind::Tcp ? m_listener.Port() : m_kind == Kind::Udp ? m_udp.Port() : 0;
}

void DeviceEndpoint::Start() {
    // A second call while the thread runs does nothing. m_stop is never reset, so an endpoint
    // cannot be started again after Stop.
    if (m_thread.joinable()) return;
    // A pty device writes from the moment it is made, not once its thread has begun to read.
    if (m_kind == Kind::Pty) m_link = &m_pty->Master();
    m_thread = std::thread(&DeviceEndpoint::Run, this);
}

// The thread sees the flag when its current wait or handler ends. Do not call this from OnBytes,
// as a thread cannot join itself.
void DeviceEndpoint::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void DeviceEndpoint::Inject(Fault fault, int count, int after) {
    std::lock_guard lock(m_faultLock);
    m_fault = fault;
    m_faultCount = count;
    m_faultAfter = after;
}

// After Inject(Fault::Split, 2, 1) the first answer is normal, the next two are split, and later
// ones are normal again. A negative count is never decremented, so that fault lasts until the next
// Inject.
Fault DeviceEndpoint::TakeFault() {
    std::lock_guard lock(m_faultLock);
    if (m_faultCount == 0) return Fault::None;
    if (m_faultAfter > 0) {
        --m_faultAfter;
        return Fault::None;
    }
    if (m_faultCount > 0) --m_faultCount;
    return m_fault;
}

void DeviceEndpoint::Violation(const std::string& what) { m_violations->Report(what); }

bool DeviceEndpoint::SendFromStranger(const std::string& bytes) {
    // The port is 0 until the first datagram has arrived, and then there is no one to send to.
    return m_peerPort != 0 && m_stranger.SendTo(bytes, m_peerPort);
}

void DeviceEndpoint::Write(const std::string& bytes, bool split) {
    if (m_mute) return;
    if (m_kind == Kind::Udp) {
        // The pointer below is loaded once, so the test and the write use the same value even if
        // ServeStream clears m_link in between.
        if (m_peerPort) m_udp.SendTo(bytes, m_peerPort);
    } else if (ByteLink* link = m_link.load(); link && link->Valid()) {
        if (split)
            link->WriteSplit(bytes, m_splitChunk, m_splitGap);
        else
            link->Write(bytes);
    }
}

void DeviceEndpoint::Raw(const std::string& bytes) { Write(bytes, false); }

Fault DeviceEndpoint::Answer(std::string bytes, const std::function<void(std::string&)>& corrupt) {
    const Fault fault = TakeFault();
    switch (fault) {
    case Fault::Silent: break;
    case Fault::BadCheck:
        // Without a corrupt function the bytes go out unchanged, though BadCheck is still
        // returned.
        if (corrupt) corrupt(bytes);
        Write(bytes, false);
        break;
    case Fault::Split: Write(bytes, true); break;
    case Fault::Late:
        // Sleeps on the calling thread, so an answer given from OnBytes also holds up further
        // reading.
        std::this_thread::sleep_for(m_lateDelay);
        Write(bytes, false);
        break;
    // Nothing is written; ServeStream sees the flag once OnBytes returns. UDP has no stream to
    // close, so there it amounts to silence.
    case Fault::HangUp: m_hangUp = true; break;
    case Fault::None: Write(bytes, false); break;
    }
    return fault;
}

// Reads until the stream ends, the device hangs up or the endpoint stops.
void DeviceEndpoint::ServeStream(ByteLink& link) {
    m_link = &link;
    char buffer[4096];
    while (!m_stop && !m_hangUp) {
        pollfd p{link.Fd(), POLLIN, 0};
        // The short wait lets the loop notice m_stop and m_hangUp without traffic.
        int n = ::poll(&p, 1, 20);
        if (n <= 0) continue;
        ssize_t got = ::read(link.Fd(), buffer, sizeof buffer);
        if (got > 0) {
            OnBytes(std::string(buffer, size_t(got)));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A pty master reads EIO while no one holds the slave open: the port may come back.
        if (m_kind == Kind::Pty) {
            // poll returns at once while the slave is closed, so without this pause the loop would
            // spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        break;
    }
    // Must happen before a TCP link goes out of scope in Run, or Write would keep a pointer to a
    // dead object.
    m_link = nullptr;
}

void DeviceEndpoint::Run() {
    while (!m_stop) {
        if (m_kind == Kind::Pty) {
            ServeStream(m_pty->Master());
            if (m_hangUp) {
                // A pty hangs up for good and the thread ends, whereas TCP resets the flag and
                // goes on to accept the next connection.
                m_pty->HangUp();
                return;
            }
        } else if (m_kind == Kind::Tcp) {
            ByteLink link = m_listener.Accept(milliseconds(20));
            if (!link.Valid()) continue;
            ++m_connections;
            ServeStream(link);
            m_hangUp = false;
        } else {
            int from = 0;
            std::string datagram = m_udp.Receive(milliseconds(20), &from);
            if (datagram.empty()) continue;
            // Set before OnBytes, so that an answer given there goes to the sender of this
            // datagram.
            m_peerPort = from;
            OnBytes(datagram);
        }
    }
}

}  // namespace sim

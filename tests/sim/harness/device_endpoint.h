#pragma once
// The device's end of a link for simulators: the master side of a pty, a loopback TCP server the
// code under test connects to (again, as often as it likes), or a loopback UDP port that answers
// whoever last sent to it. A thread of its own hands what arrives to the simulator (OnBytes) and
// the simulator answers through Answer, which applies the fault in force: silence, the
// protocol's own bad check, an answer in pieces, a late answer, a hang-up. What breaks the
// protocol is recorded as a violation, which the tests expect to stay empty.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/harness/byte_link.h"
#include "tests/sim/harness/net_peers.h"
#include "tests/sim/harness/pty_pair.h"
#include "tests/sim/harness/violations.h"
#include <memory>

namespace sim {

enum class Fault { None, Silent, BadCheck, Split, Late, HangUp };

class DeviceEndpoint {
public:
    enum class Kind { Pty, Tcp, Udp };

    explicit DeviceEndpoint(PtyPair& pty);
    // Tcp or Udp, on a free port of 127.0.0.1.
    explicit DeviceEndpoint(Kind kind);
    // Tcp or Udp on a fixed port of a given loopback address (devices that listen on a port of
    // their own); Port() is 0 when it is taken. shareUdp: the server under test binds the same
    // UDP port number on the wildcard address (see UdpPeer).
    DeviceEndpoint(Kind kind, const char* address, int port, bool shareUdp = false);
    virtual ~DeviceEndpoint();
    DeviceEndpoint(const DeviceEndpoint&) = delete;
    DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

    Kind LinkKind() const { return m_kind; }
    int Port() const;
    // After `after` good answers, the next `count` answers get the fault (count < 0: every
    // answer from then on).
    void Inject(Fault fault, int count = 1, int after = 0);
    void ClearFaults() { Inject(Fault::None, 0); }
    // A mute device writes nothing at all, not even the control bytes of its link.
    void SetMute(bool mute) { m_mute = mute; }
    bool Muted() const { return m_mute; }
    void SetLateDelay(milliseconds delay) { m_lateDelay = delay; }
    void SetSplit(size_t chunk, milliseconds gap) {
        m_splitChunk = chunk;
        m_splitGap = gap;
    }
    std::vector<std::string> Violations() const { return m_violations->Seen(); }
    // The record the family fixture watches.
    std::shared_ptr<const sim::Violations> ViolationRecord() const { return m_violations; }
    // TCP connections accepted so far.
    int Connections() const { return m_connections; }
    // UDP: a datagram from another port than the device's, to the server's last port.
    bool SendFromStranger(const std::string& bytes);

protected:
    // The subclass's constructor calls Start last, its destructor Stop first.
    void Start();
    void Stop();
    // What arrived, on the endpoint's thread (a chunk, or one datagram).
    virtual void OnBytes(const std::string& bytes) = 0;
    // An answer with the fault in force; corrupt spoils the protocol's check for Fault::BadCheck.
    // Returns the fault it went with.
    Fault Answer(std::string bytes, const std::function<void(std::string&)>& corrupt = {});
    // Bytes that are not an answer of their own (a protocol's ACK): no fault applies.
    void Raw(const std::string& bytes);
    void Violation(const std::string& what);

    mutable std::mutex m_state;  // the simulator's device state

private:
    Fault TakeFault();
    void Run();
    void ServeStream(ByteLink& link);
    void Write(const std::string& bytes, bool split);

    const Kind m_kind;
    PtyPair* m_pty = nullptr;
    TcpListenerPeer m_listener{0};
    UdpPeer m_udp;
    UdpPeer m_stranger;
    std::atomic<int> m_peerPort{0};
    // The stream in use: set by the endpoint thread, read by whichever thread writes.
    std::atomic<ByteLink*> m_link{nullptr};
    std::mutex m_faultLock;
    Fault m_fault = Fault::None;
    int m_faultCount = 0;
    int m_faultAfter = 0;
    std::shared_ptr<sim::Violations> m_violations = std::make_shared<sim::Violations>();
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_hangUp{false};
    std::atomic<bool> m_mute{false};
    milliseconds m_lateDelay{300};
    size_t m_splitChunk = 3;
    milliseconds m_splitGap{20};
    std::thread m_thread;
};

}  // namespace sim

/*
 * Plays the registers of the control tests. Calls to a device are recorded in a script kept by
 * eqId, through which the test can hold them, make them fail or make them throw. Device calls meet
 * the script in Run, and a condition variable wakes whichever side waits. Scripts outlive their
 * devices, so a test can still read the counts after a device is gone. The type objects register
 * the factories that create the devices and unregister them when destroyed.
 */
#include "tests/support/control/test_device.h"

#include <stdexcept>

#include <chrono>
#include <map>

#include "common/client_socket.h"
#include "common/format.h"
#include "common/logger.h"
#include "server/transport/serial.h"
#include "server/transport/server_socket.h"
#include "server/control/device_factory.h"
#include "server/device/device_hooks.h"
#include "server/sql/sql_records.h"

namespace {
// Guards the map only; the content of a script has its own mutex. Where both are needed, this one
// is taken first.
std::mutex g_scriptsMutex;
// Devices keep references to their scripts, so entries are held by pointer and never erased.
std::map<int, std::unique_ptr<TestDeviceScript>> g_scripts;
}  // namespace

TestDeviceScript& ScriptOf(int eqId) {
    std::lock_guard lock(g_scriptsMutex);
    auto& s = g_scripts[eqId];
    if (!s) s = std::make_unique<TestDeviceScript>();
    return *s;
}

void ResetScripts() {
    std::lock_guard lock(g_scriptsMutex);
    // Scripts are reset in place because devices may still refer to them. The counts inside and
    // alive are left alone, since running calls and living devices lower them themselves.
    for (auto& [id, s] : g_scripts) {
        std::lock_guard l(s->mutex);
        s->hold = false;
        s->calls.clear();
        s->fail = false;
        s->raise = false;
        s->failCode = -6;
        s->progressRows = 0;
        s->talks = false;
        s->info = "info";
        s->serviceAnswer = "answer";
        // Clearing hold is not enough: calls already waiting in Run must be woken to see it.
        s->changed.notify_all();
    }
}

void TestDeviceScript::Hold() {
    std::lock_guard lock(mutex);
    hold = true;
}

void TestDeviceScript::Release() {
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
}

bool TestDeviceScript::WaitInside(int n) {
    std::unique_lock lock(mutex);
    // A call that is already inside counts at once. The result is false when fewer than n are
    // inside after ten seconds.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
}

std::string TestDeviceScript::LastCall() {
    std::lock_guard lock(mutex);
    return calls.empty() ? std::string() : calls.back();
}

size_t TestDeviceScript::CallCount() {
    std::lock_guard lock(mutex);
    return calls.size();
}

// Finds or creates the script of this eqId, so a device made again for the same id continues the
// same record.
CTestDevice::CTestDevice(int eqId, const char* sectionId, int penny, uint8_t mode, std::string info)
    : ICashReg(eqId, sectionId, penny, mode), eqInfo(std::move(info)), m_script(ScriptOf(eqId)) {
    std::lock_guard lock(m_script.mutex);
    ++m_script.alive;
    ++m_script.made;
}

CTestDevice::~CTestDevice() {
    {
        std::lock_guard lock(m_script.mutex);
        --m_script.alive;
    }
    m_script.changed.notify_all();
}

void CTestDevice::LineChanged(const LineSeat&) {
    std::lock_guard lock(m_script.mutex);
    m_script.calls.push_back("LineChanged");
}

bool CTestDevice::Run(const std::string& call, bool withProgress) {
    std::unique_lock lock(m_script.mutex);
    m_script.calls.push_back(call);
    // Counted before the wait, so WaitInside can see a call that is being held.
    ++m_script.inside;
    m_script.changed.notify_all();
    m_script.changed.wait(lock, [&] { return !m_script.hold; });
    // Read after the wait, so a test can hold a call, choose its outcome and then release it.
    const bool fail = m_script.fail;
    const int progressRows = withProgress ? m_script.progressRows : 0;
    lastError = fail ? m_script.failCode : 0;
    if (m_script.raise) {
        // The throw skips the normal end of the method, so the call is counted out here.
        --m_script.inside;
        m_script.changed.notify_all();
        throw std::runtime_error("device fault");
    }
    // Progress is sent without the lock, so the test can use the script meanwhile. With
    // progressRows 3 it reports 1, 2 and 3 of 3, even when the call is set to fail; with 0 it
    // reports nothing.
    lock.unlock();
    for (int i = 1; i <= progressRows; ++i) SendProgress(connection, i, progressRows);
    lock.lock();
    --m_script.inside;
    m_script.changed.notify_all();
    return !fail;
}

std::string CTestDevice::GetName() { return "Тест \"Устройство\""; }

bool CTestDevice::LoadPlu(bool markedOnly) {
    return Run(Format("LoadPlu(%d)", int(markedOnly)), true);
}

bool CTestDevice::LoadClients(bool markedOnly) {
    return Run(Format("LoadClients(%d)", int(markedOnly)), true);
}

bool CTestDevice::ReadHistory() { return Run("ReadHistory", true); }

bool CTestDevice::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                              double credit, double card, int& number, std::string& date, std::string& time) {
    // On failure the number, date and time are left as the caller passed them.
    if (!Run(Format("PrintTicket(%s,%u,%.2f,%.2f,%.2f,%.2f)", password.c_str(), unsigned(documentType), cash, cheque,
                    credit, card)))
        return false;
    number = 42;
    date = "12.12.2026";
    time = "10:11:12";
    return true;
}

bool CTestDevice::PrintLabels() { return Run("PrintLabels", true); }

bool CTestDevice::Service(const std::string& command, std::string& answer, size_t answerSize) {
    if (!Run("Service(" + command + ")")) return false;
    // The command "work" also starts a background job, which waits until workHeld is cleared and
    // then marks the talk. The job keeps the talk it was started with instead of reading m_talk
    // later. If the worker does not start, the whole command fails.
    if (command == "work" && !m_worker.Start(requestsInHand, m_talk.Get(), [this, talk = m_talk.Get()] {
            std::unique_lock lock(m_script.mutex);
            m_script.changed.wait(lock, [&] { return !m_script.workHeld; });
            static_cast<Talk&>(*talk).Lock()->middle = true;
        }))
        return false;
    std::lock_guard lock(m_script.mutex);
    // One character less than the size is given: an answerSize of 4 passes "ans". The size must be
    // at least 1.
    answer = m_script.serviceAnswer.substr(0, answerSize - 1);
    return true;
}

bool CTestDevice::OpenCashier(const std::string& password) { return Run("OpenCashier(" + password + ")"); }

bool CTestDevice::CloseCashier() { return Run("CloseCashier"); }

std::string CTestDevice::GetErrorText() {
    // A script reaches this text with failCode -100, which Run copies to lastError; the default -6
    // goes to the base class.
    if (lastError == -100) return "Устройство не отвечает";
    return ICashReg::GetErrorText();
}

void CTestDevice::GetInfo(std::string& info, size_t size, int& flag) {
    // Run and InfoTalks lock the script themselves, so both come before the lock below. The result
    // of Run is ignored, so the info is filled in even when the call is set to fail.
    if (InfoTalks()) Run("GetInfo");
    std::lock_guard lock(m_script.mutex);
    info = (m_script.info + ":" + eqInfo).substr(0, size - 1);
    flag = 1;
}

bool CTestDevice::InfoTalks() const {
    std::lock_guard lock(m_script.mutex);
    return m_script.talks;
}

TestDeviceType::TestDeviceType(int eqType) : m_type(eqType) {
    // The factory captures nothing and takes all it needs from the row, so it does not depend on
    // this object's address.
    RegisterDeviceType(eqType, [](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
        return std::make_shared<CTestDevice>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.eqInfo);
    });
}

TestDeviceType::~TestDeviceType() { UnregisterDeviceType(m_type); }

struct ListenerRecords : IServerSocketEvents {
    void OnReceive(int, const char* data, size_t length) override {
        // The socket's thread appends while the test reads through Received. Pieces are joined
        // into one string, so their boundaries are lost.
        std::lock_guard lock(mutex);
        received.append(data, length);
    }
    void OnReceiveFrom(const sockaddr_in*, socklen_t, const char* data, size_t length) override {
        std::lock_guard lock(mutex);
        received.append(data, length);
    }
    std::mutex mutex;
    std::string received;
};

// The socket base comes second, so it is destroyed, and its thread ended, before the records.
// The port comes from the row: the factory's Open listens on it.
class CTestLinkDevice::Listener : public ListenerRecords, public CServerSocket {
public:
    // Both ports start at 0 and are set by the factory. Passing this is possible here because the
    // records base is already built.
    Listener() : CServerSocket(0, 0, this) {}
};

namespace {
// A client socket that logs what fails, as device classes do with their own prefix.
class LoggingClientSocket : public CClientSocket {
public:
    explicit LoggingClientSocket(int eqId) : m_eqId(eqId) {}
    // The event thread calls OnError: it ends before this part of the object goes.
    ~LoggingClientSocket() override { Destroy(); }
    void OnError(const char* text) override { LogPrint("[TestLink %d] %s", m_eqId, text ? text : ""); }

private:
    int m_eqId;
};
}  // namespace

CTestLinkDevice::CTestLinkDevice(int eqId, const char* sectionId, int penny, uint8_t mode, std::string info,
                                 int interface)
    : CTestDevice(eqId, sectionId, penny, mode, std::move(info)) {
    // Interfaces 0, 1 and 5 get a serial line, a client and a listener. Any other value, such as
    // the default 3 of a row, gets no link, and the three getters return null.
    if (interface == 0) m_serial = std::make_unique<CSerial>();
    if (interface == 1) m_client = std::make_unique<LoggingClientSocket>(eqId);
    if (interface == 5) m_listener = std::make_unique<Listener>();
}

// Defined here because destroying m_listener needs the full Listener type.
CTestLinkDevice::~CTestLinkDevice() = default;

CSerial* CTestLinkDevice::GetSerial() { return m_serial.get(); }
CClientSocket* CTestLinkDevice::GetClientSocket() { return m_client.get(); }
CServerSocket* CTestLinkDevice::GetServerSocket() { return m_listener.get(); }

std::string CTestLinkDevice::Received() {
    if (!m_listener) return std::string();
    std::lock_guard lock(m_listener->mutex);
    return m_listener->received;
}

TestLinkDeviceType::TestLinkDeviceType(int eqType) : m_type(eqType) {
    RegisterDeviceType(eqType, [](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
        auto device = std::make_shared<CTestLinkDevice>(row.eqId, row.sectionId.c_str(), penny, row.mode, row.eqInfo,
                                                        row.interface);
        // A listener takes its port from the row, as listening device classes do.
        if (CServerSocket* listener = device->GetServerSocket()) {
            // The row's baudRate carries the port, and the protocol not wanted gets 0: a UDP row
            // with 25000 listens on udpPort 25000 with tcpPort 0.
            listener->tcpPort = EqWantsUdp(row) ? 0 : row.baudRate;
            listener->udpPort = EqWantsUdp(row) ? row.baudRate : 0;
        }
        return device;
    });
}

TestLinkDeviceType::~TestLinkDeviceType() { UnregisterDeviceType(m_type); }

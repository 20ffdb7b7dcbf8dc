/*
 * Runs command-file tests from end to end: a Python peer writes DBF files and command rows, the
 * server's thread carries them out on a test database, and recording devices keep what reaches
 * them. SetUp puts database, configuration, device type and equipment table in place before it
 * starts the thread; TearDown stops the thread before it takes them apart. A test's request goes
 * through RunPeer to one long-lived peer process, and the answer comes back as a line of JSON.
 * Texts are code page 1251 on the server's side and UTF-8 in that JSON.
 */
#include "tests/server/exchange/cmdfile_fixture.h"
#include "tests/sim/harness/test_scale.h"
#include "server/device/server_config.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/format.h"
#include "platform/unique_fd.h"
#include "common/logger.h"
#include "common/text.h"
#include "common/timeouts.h"
#include "platform/paths.h"
#include "server/control/device_factory.h"
#include "server/sql/server_sql_flags.h"
#include "server/service/server.h"
#include "server/service/service.h"
#include "server/device/sql_manager.h"
#include "server/sql/sql_records.h"

namespace {

// Guards the map only; what is inside a record is guarded by the record's own mutex.
std::mutex g_devicesMutex;
std::map<int, std::unique_ptr<DeviceRecord>> g_devices;

// Devices hold references to these records, so this may run only while none of them is alive:
// SetUp calls it before the new table is built.
void ResetDevices() {
    std::lock_guard lock(g_devicesMutex);
    g_devices.clear();
}

// ASSERT_TRUE needs a function returning void and leaves only this one, so SetUp goes on after a
// failed insert with the failure recorded.
void AddEquipment(ISqlDbLib& db, int eqId, int serverId) {
    db.ClearSql();
    db.AppendSql("INSERT INTO equipment (eqId, serverId, sectionId, eqType, version, mode, interface, netNumber,"
                 " factoryNumber, compsw, portNumber, baudRate, parity, dataBit, stopBit, flowControl, eqInfo,"
                 " paymTermId, videoTermId, lockNal, prim, eqData) VALUES (?, ?, '', ?, 0, 1, 3, 0, 'F1', '', '',"
                 " 0, 0, 0, 0, 0, '', 0, 0, 0, '', NULL)");
    // Bound in the order of the question marks: eqId, serverId, eqType.
    db.BindInt(eqId);
    db.BindInt(serverId);
    db.BindInt(kDeviceType);
    ASSERT_TRUE(db.Execute()) << LastSqlError();
    db.CloseCursor();
}

}  // namespace

// Makes the record on first use, so a test can set hold or fail before any device exists. The
// reference stays valid after the lock is released, until ResetDevices.
DeviceRecord& DeviceOf(int eqId) {
    std::lock_guard lock(g_devicesMutex);
    auto& d = g_devices[eqId];
    if (!d) d = std::make_unique<DeviceRecord>();
    return *d;
}

std::vector<std::string> Calls(int eqId) {
    DeviceRecord& d = DeviceOf(eqId);
    std::lock_guard lock(d.mutex);
    return d.calls;
}

// Devices made with the same eqId share one record, so the calls outlive the device object that
// got them.
CRecordingDevice::CRecordingDevice(int eqId, const char* sectionId, int penny, uint8_t mode)
    : ICashReg(eqId, sectionId, penny, mode), m_record(DeviceOf(eqId)) {}

// The common gate of the device operations: notes the call, waits while the test holds it, then
// answers by the fail switch. A test that clears hold must also notify changed, or the operation
// goes on waiting.
bool CRecordingDevice::Call(const std::string& call) {
    std::unique_lock lock(m_record.mutex);
    m_record.calls.push_back(call);
    // Raised before the notification, so a test woken by changed sees that the operation is
    // inside.
    ++m_record.inside;
    m_record.changed.notify_all();
    // The wait gives up the mutex, which lets the test read the record and change hold or fail
    // meanwhile; fail is read only afterwards.
    m_record.changed.wait(lock, [&] { return !m_record.hold; });
    --m_record.inside;
    lastError = m_record.fail ? kErrData : 0;
    return !m_record.fail;
}

bool CRecordingDevice::SendPlu(const OfflinePluRecord& r) {
    std::lock_guard lock(m_record.mutex);
    m_record.plu.push_back(r);
    return true;
}

bool CRecordingDevice::SendClient(const OfflineClientRecord& r) {
    std::lock_guard lock(m_record.mutex);
    m_record.clients.push_back(r);
    return true;
}

bool CRecordingDevice::PrintTicketLine(const TicketLineRecord& r) {
    std::lock_guard lock(m_record.mutex);
    m_record.lines.push_back(r);
    return true;
}

bool CRecordingDevice::PrintLabel(const LabelRecord& r) {
    std::lock_guard lock(m_record.mutex);
    m_record.labels.push_back(r);
    return true;
}

// Call has released the record's mutex before the rows come in through SendPlu, which locks it
// again; held across both, it would deadlock. A failed Call sends no rows.
bool CRecordingDevice::LoadPlu(bool markedOnly) {
    return Call(Format("LoadPlu(%d)", int(markedOnly))) && sql->SendOfflinePlu(this, 10000, markedOnly);
}

bool CRecordingDevice::LoadClients(bool markedOnly) {
    return Call(Format("LoadClients(%d)", int(markedOnly))) && sql->SendOfflineClients(this, 10000, markedOnly);
}

bool CRecordingDevice::ReadHistory() { return Call("ReadHistory"); }

bool CRecordingDevice::PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque,
                                   double credit, double card, int& number, std::string& date, std::string& time) {
    // Sums are written with two decimals, so 10 is recorded as 10.00 and tests can compare the
    // whole text.
    if (!Call(Format("PrintTicket(%s,%u,%.2f,%.2f,%.2f,%.2f)", password.c_str(), unsigned(documentType), cash, cheque,
                     credit, card)) ||
        !sql->PrintTicketRows(password.c_str(), documentType, this))
        return false;
    // Fixed answers for tests to compare with; on failure the three outputs are left as they were.
    number = 42;
    date = "12.12.2026";
    time = "10:11:12";
    return true;
}

bool CRecordingDevice::PrintLabels() { return Call("PrintLabels") && sql->PrintLabelRows(this); }

bool CRecordingDevice::Service(const std::string& command, std::string& answer, size_t) {
    // Cleared before the call, so that a failed command leaves no old answer behind.
    answer.clear();
    return Call("Service(" + command + ")");
}

bool CRecordingDevice::OpenCashier(const std::string& password) { return Call("OpenCashier(" + password + ")"); }

bool CRecordingDevice::CloseCashier() { return Call("CloseCashier"); }

// ---- fixture ----------------------------------------------------------------------------------

void CmdFileTest::SetUp() {
    db = std::make_unique<SqlTestDb>(GetParam());
    if (!db->Ready()) {
        // With RAVLEN_TEST set, a database that is not ready fails the test; otherwise the test is
        // skipped. Both leave SetUp here, with the members below still empty.
        if (std::getenv("RAVLEN_TEST")) FAIL() << db->Why();
        GTEST_SKIP() << db->Why();
    }
    m_folder = std::make_unique<TempDir>();

    auto config = std::make_unique<CRegConfig>();
    ASSERT_TRUE(config->WriteDefaults());
    ASSERT_TRUE(config->Load());
    // The folder's path is UTF-8 on disk, while the configuration keeps 8-bit text.
    config->Set(CRegConfig::CommandFilePath, Utf8ToCp1251(Folder()));
    // The same code page as DataFile's default and the one ReadCommandRow decodes.
    config->Set(CRegConfig::DBFCodePage, "866");
    ServerSqlFlags flags;
    // Read before the configuration is moved away below; after that the pointer is null.
    flags.serverId = config->ServerNumber();
    flags.penny = true;
    SetServerSqlFlags(flags);
    SetServerConfig(std::move(config));

    ResetDevices();
    // Registered before the table is built, so that equipment rows of this type can become
    // recording devices.
    RegisterDeviceType(kDeviceType, [](const EquipmentRecord& row, int penny) -> std::shared_ptr<ICashReg> {
        return std::make_shared<CRecordingDevice>(row.eqId, row.sectionId.c_str(), penny, row.mode);
    });
    AddEquipment(db->Db(), kDevice, 1);
    // Belongs to server 2, while the table is built for server 1.
    AddEquipment(db->Db(), kOtherServerDevice, 2);
    table = BuildEquipmentTable(1);
    SetEqEnum(table);

    // Both set before the thread starts, so its first round already runs with the short times.
    SetTimeout("cmdfile.poll", 10);
    SetTimeout("dbf.lock", 300);
    ASSERT_TRUE(StartThread());
}

void CmdFileTest::TearDown() {
    // First, because the thread works with the table, the configuration and the database released
    // below.
    StopThread();
    // GoogleTest calls TearDown after a skipped or failed SetUp too, when there may be no table.
    if (table) table->RemoveAll();
    SetEqEnum(nullptr);
    table.reset();
    UnregisterDeviceType(kDeviceType);
    SetServerConfig(nullptr);
    SetServerSqlFlags(ServerSqlFlags{});
    ClearTimeouts();
    db.reset();
}

std::vector<std::string> PeerArgs(const std::vector<std::string>& args) {
    // A full path, since execv does not search PATH.
    std::vector<std::string> argv{"/usr/bin/python3", SourcePath("tests/server/exchange/cmdfile_peer.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

namespace {

// The peer in its serve mode, one process for the whole test program: starting the interpreter
// and its DBF libraries for each step took most of the suite's time.
class PeerServer {
public:
    ~PeerServer() { Stop(); }

    // What the command printed; false with the reason when it failed.
    bool Run(const std::vector<std::string>& args, std::string& out) {
        // Replies are matched to commands by order alone, so the lock covers both the write and
        // the read.
        std::lock_guard lock(m_mutex);
        // Started by the first command, and again by the next one after a Stop.
        if (m_pid < 0 && !Start(out)) return false;
        // JSON escapes line breaks inside texts, so the newline added here is the only one and
        // ends the command.
        const std::string line = json(args).dump() + "\n";
        if (::write(m_in.Get(), line.data(), line.size()) != ssize_t(line.size())) {
            Stop();
            out = "the peer does not take commands";
            return false;
        }
        std::string reply;
        if (!ReadLine(reply)) {
            // Without this, a late reply would be taken for the answer to the next command.
            Stop();
            out = "the peer did not answer";
            return false;
        }
        // Parsed without exceptions: bad text gives a discarded value, checked below.
        const json answer = json::parse(reply, nullptr, false);
        if (answer.is_discarded() || !answer.is_object()) {
            out = "the peer's answer is not JSON: " + reply;
            return false;
        }
        out = answer.value("out", "");
        if (answer.contains("error")) {
            out = answer["error"].get<std::string>();
            return false;
        }
        return true;
    }

private:
    bool Start(std::string& why) {
        int toPeer[2], fromPeer[2];
        // Close-on-exec on all four ends: the child keeps only the copies dup2 makes as 0 and 1.
        // Had it kept the write end of its own input, it would never see the end of input that
        // Stop relies on.
        if (::pipe2(toPeer, O_CLOEXEC) != 0) return why = "no pipe", false;
        UniqueFd toRead(toPeer[0]), toWrite(toPeer[1]);
        if (::pipe2(fromPeer, O_CLOEXEC) != 0) return why = "no pipe", false;
        UniqueFd fromRead(fromPeer[0]), fromWrite(fromPeer[1]);
        // A peer that died must fail the write, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        // Built before the fork: the child only duplicates descriptors and executes.
        const std::vector<std::string> argv = PeerArgs({"serve"});
        std::vector<char*> args;
        // The pointers lead into argv's strings, which must stay unchanged until the exec.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return why = "no fork", false;
        if (pid == 0) {
            ::dup2(toRead.Get(), 0);
            ::dup2(fromWrite.Get(), 1);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        m_pid = pid;
        // The other two ends close on return; with the parent's copy of the peer's output gone, a
        // dead peer shows as end of file in ReadLine.
        m_in = std::move(toWrite);
        m_out = std::move(fromRead);
        m_buffer.clear();
        return true;
    }

    void Stop() {
        if (m_pid < 0) return;
        m_in.Reset();   // end of input ends the peer
        int status = 0;
        // Gives the peer up to 500 waits of 10 ms, about five seconds, to end by itself.
        for (int i = 0; i < 500 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Zero only while the child still runs. If the loop has already reaped it, waitpid gives
        // -1, and no signal goes to a pid that is no longer ours.
        if (::waitpid(m_pid, &status, WNOHANG) == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_out.Reset();
        m_pid = -1;
    }

    bool ReadLine(std::string& line) {
        // Longer than the longest wait a test asks of the peer, scaled as those waits are.
        const auto deadline = std::chrono::steady_clock::now() + sim::Scaled(std::chrono::seconds(120));
        for (;;) {
            // Looked at before reading, as one read can bring part of a line or more than one:
            // "ab" then "c\nd" gives "abc" and keeps "d" for the next call.
            if (const size_t end = m_buffer.find('\n'); end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_out.Get(), POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the deadline decides.
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(m_out.Get(), chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buffer.append(chunk, size_t(n));
        }
    }

    std::mutex m_mutex;
    // -1 while no peer runs; Run and Stop go by it.
    pid_t m_pid = -1;
    UniqueFd m_in, m_out;
    std::string m_buffer;
};

}  // namespace

std::string RunPeer(const std::vector<std::string>& args) {
    static PeerServer peer;
    std::string out;
    // A failure is recorded but does not end the test; the returned text is then the reason, not
    // output.
    EXPECT_TRUE(peer.Run(args, out)) << out;
    return out;
}

json PeerWait(const std::string& folder, const std::vector<long>& rowIds, int seconds) {
    const std::string bound = std::to_string(seconds * sim::TestTimeoutScale());
    const std::string out = RunPeer({"wait", folder, json(rowIds).dump(), bound});
    return json::parse(out.empty() ? "[]" : out);
}

RawCommandRow ReadCommandRow(const std::string& file, long record) {
    // 8 fields, records of 538 bytes after a header of 289: rowId bytes 1 to 10, flag byte 287,
    // info the 250 after it, in code page 866 as the exchange writes it here.
    constexpr size_t kHeader = 289, kRecord = 538;
    const std::string bytes = ReadFile(file);
    // Records count from 0, so record 1 starts at 289 + 538 = 827.
    const size_t at = kHeader + size_t(record) * kRecord;
    RawCommandRow r;
    // A record not yet fully in the file gives the empty row, with flag 0.
    if (bytes.size() < at + kRecord) return r;
    auto trimmed = [](const std::string& text) {
        const size_t first = text.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    };
    // Byte 0 of a DBF record is its deletion mark, so the first field starts at byte 1.
    r.rowId = trimmed(bytes.substr(at + 1, 10));
    r.flag = bytes[at + 287];
    r.info = trimmed(Cp866ToCp1251(bytes.substr(at + 288, 250)));
    return r;
}

std::string U(const std::string& text1251) { return Cp1251ToUtf8(text1251); }
// Anything but a text, such as null for an empty field, becomes an empty string.
std::string W(const json& utf8Text) { return utf8Text.is_string() ? Utf8ToCp1251(utf8Text.get<std::string>()) : ""; }

void CmdFileTest::DataFile(const std::string& name, const std::string& layout, const json& rows,
                           const std::string& codePage) {
    RunPeer({"table", InFolder(name), layout, codePage, rows.dump()});
}

json CmdFileTest::Row(long rowId, long commandId, const std::string& fileName, long eqId, const std::string& password,
                      long serverId, long flag) {
    // Texts are converted here because dump throws on bytes that are not UTF-8.
    return json{{"rowId", rowId},        {"serverId", serverId},      {"eqId", eqId}, {"password", U(password)},
                {"commandId", commandId}, {"fileName", U(fileName)}, {"flag", flag}};
}

void CmdFileTest::Command(const json& rows) { RunPeer({"command", Folder(), rows.dump()}); }

json CmdFileTest::Wait(const std::vector<long>& rowIds, int seconds) {
    return PeerWait(Folder(), rowIds, seconds);
}

CmdFileTest::Outcome CmdFileTest::Carry(long rowId, long commandId, const std::string& fileName, long eqId,
                                        const std::string& password) {
    Command(json::array({Row(rowId, commandId, fileName, eqId, password)}));
    json ended = Wait({rowId});
    Outcome o;
    if (ended.size() != 1) {
        // Does not stop the test; the flag stays -1, which matches neither 1 (done) nor 9
        // (refused).
        ADD_FAILURE() << "row " << rowId << " did not end";
        return o;
    }
    o.flag = ended[0]["flag"].get<long>();
    o.info = W(ended[0]["info"]);
    return o;
}

json CmdFileTest::Dump(const std::string& path) {
    const std::string out = RunPeer({"dump", path});
    return json::parse(out.empty() ? "null" : out);
}

std::string CmdFileTest::LogText() { return db->LogText(); }

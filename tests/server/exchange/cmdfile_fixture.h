#pragma once
// The exchange in-process: a command folder, a loaded configuration pointing at it, a real
// database, an equipment table with recording test devices, and the command-file thread
// polling every few milliseconds. The outside program is tests/server/exchange/cmdfile_peer.py.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/reg_config.h"
#include "server/device/cash_reg.h"
#include "server/service/command_file_thread.h"
#include "server/control/eq_enum.h"
#include "tests/support/device/sql_test_db.h"
#include "tests/support/test_support.h"

using nlohmann::json;

constexpr int kDeviceType = 3;
constexpr int kDevice = 7;     // the test device of the fixture (equipment row of this server)
constexpr int kOtherServerDevice = 8;

// What the devices of one eqId were asked and got; what they answer.
struct DeviceRecord {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<OfflinePluRecord> plu;
    std::vector<OfflineClientRecord> clients;
    std::vector<TicketLineRecord> lines;
    std::vector<LabelRecord> labels;
    bool fail = false;            // operations fail with error -6
    bool hold = false;            // operations wait inside while set
    int inside = 0;
    std::condition_variable changed;
};
DeviceRecord& DeviceOf(int eqId);
// The calls the devices of eqId were asked, read under the record's lock.
std::vector<std::string> Calls(int eqId);

// A device that runs the data roads of the real device classes and records what it gets.
class CRecordingDevice : public ICashReg {
public:
    CRecordingDevice(int eqId, const char* sectionId, int penny, uint8_t mode);
    std::string GetName() override { return "Recording device"; }
    bool SendPlu(const OfflinePluRecord& r) override;
    bool SendClient(const OfflineClientRecord& r) override;
    bool PrintTicketLine(const TicketLineRecord& r) override;
    bool PrintLabel(const LabelRecord& r) override;
    bool LoadPlu(bool markedOnly) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool PrintLabels() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    bool OpenCashier(const std::string& password) override;
    bool CloseCashier() override;

private:
    bool Call(const std::string& call);
    DeviceRecord& m_record;
};

class CmdFileTest : public ::testing::TestWithParam<SqlBackend> {
protected:
    void SetUp() override;
    void TearDown() override;

    // The exchange's folder (on-disk form) and a file in it.
    std::string Folder() const { return m_folder->Path(); }
    std::string InFolder(const std::string& name) const { return *m_folder / name; }

    // A data file written by the outside program: layout as "name C(10); q N(13,3)", rows as JSON
    // lists in field order (texts UTF-8).
    void DataFile(const std::string& name, const std::string& layout, const json& rows,
                  const std::string& codePage = "cp866");
    // A command row; texts 8-bit (1251).
    static json Row(long rowId, long commandId, const std::string& fileName = "", long eqId = 0,
                    const std::string& password = "", long serverId = 1, long flag = 0);
    // Appends the rows to command.dbf through the outside program.
    void Command(const json& rows);
    // Waits for the rows to end; the rows in the order they ended (texts UTF-8).
    json Wait(const std::vector<long>& rowIds, int seconds = 30);
    // One row written and waited for: its flag and info (info 8-bit).
    struct Outcome {
        long flag = -1;
        std::string info;
    };
    Outcome Carry(long rowId, long commandId, const std::string& fileName = "", long eqId = 0,
                  const std::string& password = "");
    // A data file the server deletes goes right after the row is told its outcome: true once
    // the file in the folder is gone.
    bool Gone(const std::string& name) const {
        return WaitFor([&] { return !FileExists(InFolder(name)); });
    }
    // A DBF file as the outside program reads it: {"language", "fields", "records"}.
    json Dump(const std::string& path);

    std::string LogText();   // 8-bit
    std::unique_ptr<SqlTestDb> db;
    std::shared_ptr<CEqEnum> table;
    // The command-file thread as the server start runs it.
    bool StartThread() {
        m_thread = StartCommandFileThread();
        return m_thread != nullptr;
    }
    void StopThread() { m_thread.reset(); }

private:
    std::unique_ptr<TempDir> m_folder;
    std::unique_ptr<CBackgroundThread> m_thread;
};

// A record of command.dbf read from its bytes, for rows the outside program's reader refuses
// (letters in a number field): rowId as written, flag, info (8-bit).
struct RawCommandRow {
    std::string rowId;
    char flag = 0;
    std::string info;
};
RawCommandRow ReadCommandRow(const std::string& file, long record);

// Peer invocation.
std::vector<std::string> PeerArgs(const std::vector<std::string>& args);
std::string RunPeer(const std::vector<std::string>& args);
// The peer's wait for command rows to end: the rows ended within the bound ([] when none did).
// The bound in seconds is scaled by the tests' factor, as a loaded or instrumented run is slower.
json PeerWait(const std::string& folder, const std::vector<long>& rowIds, int seconds = 30);

// 8-bit text to UTF-8 and back, for the outside program's JSON.
std::string U(const std::string& text1251);
std::string W(const json& utf8Text);

#define CMDFILE_BACKENDS(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(SqlBackend::Sqlite, SqlBackend::PostgreSql), \
                             [](const ::testing::TestParamInfo<SqlBackend>& i) { return BackendParamName(i.param); })

// The command-file thread's poll of a long command.dbf (10, 10000 and 100000 finished rows of
// 538 bytes), in two parts.
//
// In this process, each figure the median of many polls, in microseconds:
//   - the idle poll: what the thread does each second (EnsureCommandFile, CDBFCommand::Run) on a
//     table that has not changed, against its baseline, one open and fstat of the file, the least
//     any poll can do to see that nothing changed;
//   - the one-row poll: after one row of this server was appended, the poll's finding of it (the
//     watch brought up to date, the row's record read again), the work of the row left out,
//     against its baseline, an open of the file and a read of its header and of that one record;
//   - for comparison, the whole reading the watch makes after a change it cannot place (the
//     poll after each row carried out), and the whole reading each poll made before (a sorted
//     select of the pending rows).
//   - the idle poll again on the same table with its times an hour ahead of the clock (a writer
//     whose clock runs fast), once it has stood still for longer than dbf.settle.
// With the real ravlen (its poll shortened to 2 x 50 ms): its CPU time over 5 s of idle polls, also
// with the table's times an hour ahead, and the time from a row appended to its outcome in the row
// (command 99, which does nothing), the median and the largest of 12, against the same at 10 rows.
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/dbf_table.h"
#include "common/dbf_watch.h"
#include "common/reg_config.h"
#include "common/registry.h"
#include "common/text.h"
#include "server/device/server_config.h"
#include "server/exchange/dbf_command.h"
#include "server/exchange/dbf_manager.h"
#include "tests/support/server/server_fixture.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPolls = 200;
const long kSizes[] = {10, 10000, 100000};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double MedianUs(int runs, const std::function<void()>& setup, const std::function<void()>& timed) {
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        if (setup) setup();
        const auto t0 = Clock::now();
        timed();
        us.push_back(Us(Clock::now() - t0));
    }
    return Median(us);
}

std::vector<DbfValue> CommandRow(long rowId, double flag) {
    return {double(rowId), 1.0, 0.0, DbfValue{}, 99.0, DbfValue{}, flag, DbfValue{}};
}

// command.dbf of the folder with rows finished rows, as EnsureCommandFile makes it.
bool WriteCommandTable(const std::string& folder, long rows) {
    const std::string path = folder + "/command.dbf";
    ::unlink(path.c_str());
    if (!EnsureCommandFile(Utf8ToCp1251(folder))) return false;
    CDbfTable table;
    DbfError error;
    if (!table.Open(path, true, 866, error)) return false;
    for (long rowId = 1; rowId <= rows; ++rowId)
        if (!table.Append(CommandRow(rowId, 1), error)) return false;
    return true;
}

// The least a poll can do to see the file unchanged: open it and look at it.
void StatBaseline(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    (void)::fstat(fd, &st);
    ::close(fd);
}

// The least a poll can do to see an appended row: the header's count and that record.
void RecordBaseline(const std::string& path, std::string& record) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    unsigned char head[32];
    (void)!::pread(fd, head, sizeof head, 0);
    const uint32_t count = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
    const size_t headerLength = head[8] | head[9] << 8, recordLength = head[10] | head[11] << 8;
    record.resize(recordLength);
    (void)!::pread(fd, record.data(), recordLength, off_t(headerLength + (count - 1) * recordLength));
    ::close(fd);
}

DbfFilter Pending() {
    return [](const CDbfRow& r) {
        return !r.IsNull("serverId") && r.Number("serverId") == 1 && !r.IsNull("flag") &&
               (r.Number("flag") == 0 || r.Number("flag") == 2);
    };
}

// The table's modification time an hour ahead of the clock, as `touch -d '+1 hour'` leaves it.
bool TimesAhead(const std::string& path) {
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Longer than dbf.settle: what a poll reads once the table has stood still.
constexpr auto kStandStill = std::chrono::milliseconds(2100);

void InProcess(const std::string& folder) {
    std::printf("In this process (medians, microseconds):\n");
    std::printf("%8s %12s %10s %8s %14s %14s %8s %14s %14s %12s\n", "rows", "idle poll", "stat", "ratio",
                "one-row poll", "read record", "ratio", "whole reading", "poll before", "idle, ahead");
    const std::string path = folder + "/command.dbf";
    for (long rows : kSizes) {
        if (!WriteCommandTable(folder, rows)) {
            std::printf("command.dbf of %ld rows: cannot be written\n", rows);
            return;
        }
        // The table stands still for longer than a file time's granularity before the polls.
        std::this_thread::sleep_for(kStandStill);
        CDBFCommand runner;
        const std::string folder8 = Utf8ToCp1251(folder);
        runner.Run(folder8);
        const double idle = MedianUs(kPolls, nullptr, [&] {
            if (EnsureCommandFile(folder8)) runner.Run(folder8);
        });
        const double stat = MedianUs(kPolls, nullptr, [&] { StatBaseline(path); });

        CDbfTable writer;
        DbfError error;
        if (!writer.Open(path, true, 866, error)) return;
        CDbfWatch watch({"rowId", "serverId", "flag"}, Pending(), "rowId");
        CDBFManager commands(folder8);
        commands.SetGrowing(true);
        commands.Refresh(watch, "command");
        long rowId = rows;
        uint32_t record = 0;
        const double oneRow = MedianUs(
            kPolls / 4,
            [&] {
                // The row before done, and its change read, as after the command: then a new row.
                bool changed = false;
                writer.ModifyRecord(record, [](std::vector<DbfValue>& v, bool&) { v[6] = 1.0; return true; },
                                    changed, error);
                commands.Refresh(watch, "command");
                writer.Append(CommandRow(++rowId, 0), error);
            },
            [&] {
                if (!commands.Refresh(watch, "command") || watch.Rows().empty()) return;
                record = watch.Rows().front().Record();
                if (commands.SelectRecord("command", record, Pending())) commands.Fetch();
                commands.CloseCursor();
            });
        std::string bytes;
        const double read = MedianUs(kPolls, nullptr, [&] { RecordBaseline(path, bytes); });
        const double before = MedianUs(5, nullptr, [&] {
            if (commands.Select("command", Pending(), "rowId")) commands.Fetch();
            commands.CloseCursor();
        });
        const double whole = MedianUs(5, [&] { watch.Forget(); }, [&] { commands.Refresh(watch, "command"); });

        // The row the one-row polls left pending goes first: its outcome's write would put the
        // table's times back to now.
        writer.Close();
        runner.Run(folder8);
        if (!TimesAhead(path)) return;
        runner.Run(folder8);
        std::this_thread::sleep_for(kStandStill);
        runner.Run(folder8);
        const double ahead = MedianUs(kPolls, nullptr, [&] {
            if (EnsureCommandFile(folder8)) runner.Run(folder8);
        });
        std::printf("%8ld %12.1f %10.1f %8.1f %14.1f %14.1f %8.1f %14.1f %14.1f %12.1f\n", rows, idle, stat, idle / stat,
                    oneRow, read, oneRow / read, whole, before, ahead);
    }
}

long CpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

struct ServerFigures {
    double cpuPercent = 0, medianMs = 0, maxMs = 0;
    bool ok = false;
};

// ahead: the table's times lie an hour ahead of the clock; only the idle CPU is measured.
ServerFigures WithServer(long rows, bool ahead) {
    ServerFigures f;
    ServerInstall install(SqlBackend::Sqlite);
    if (!install.Ready()) return f;
    const std::string folder = install.Root() / "exchange";
    ::mkdir(folder.c_str(), 0755);
    for (const auto& [name, value] : {std::pair{"DBFCommands", "1"}, {"DBFCodePage", "866"}})
        RegSetString(RegHive::LocalMachine, CRegConfig::kKey, name, value);
    RegSetString(RegHive::LocalMachine, CRegConfig::kKey, "CommandFilePath", folder);
    {
        auto config = std::make_unique<CRegConfig>();
        if (!config->Load()) return f;
        SetServerConfig(std::move(config));
        const bool written = WriteCommandTable(folder, rows) && (!ahead || TimesAhead(folder + "/command.dbf"));
        SetServerConfig(nullptr);
        if (!written) return f;
    }
    std::this_thread::sleep_for(kStandStill);
    install.AddTimeouts("cmdfile.poll=50");
    auto server = install.StartAndWait();
    if (!server) return f;
    // The polls after the start, until the table has stood still for the server too.
    std::this_thread::sleep_for(kStandStill + std::chrono::seconds(1));
    const long ticks0 = CpuTicks(server->Pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.cpuPercent = 100.0 * double(CpuTicks(server->Pid()) - ticks0) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    if (ahead) {
        f.ok = server->Stop() == 0;
        return f;
    }

    const std::string path = folder + "/command.dbf";
    std::vector<double> ms;
    std::mt19937 random(7);
    CDbfTable writer;
    DbfError error;
    if (!writer.Open(path, true, 866, error)) return f;
    for (long rowId = rows + 1; rowId <= rows + 12; ++rowId) {
        // At any moment of the poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
        const auto start = Clock::now();
        if (!writer.Append(CommandRow(rowId, 0), error)) return f;
        std::vector<DbfValue> values;
        bool deleted = false;
        const uint32_t record = uint32_t(rowId - 1);
        while (Clock::now() - start < std::chrono::seconds(30)) {
            if (writer.Read(record, values, deleted, error) && values[6] == DbfValue(1.0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    f.medianMs = Median(ms);
    f.maxMs = *std::max_element(ms.begin(), ms.end());
    f.ok = server->Stop() == 0;
    return f;
}

}  // namespace

int main() {
    {
        ServerInstall install(SqlBackend::Sqlite);
        if (!install.Ready()) {
            std::fprintf(stderr, "no database: %s\n", install.Why().c_str());
            return 1;
        }
        auto config = std::make_unique<CRegConfig>();
        if (!config->Load()) return 1;
        const std::string folder = install.Root() / "exchange";
        ::mkdir(folder.c_str(), 0755);
        config->Set(CRegConfig::CommandFilePath, Utf8ToCp1251(folder));
        config->Set(CRegConfig::DBFCodePage, "866");
        SetServerConfig(std::move(config));
        InProcess(folder);
        SetServerConfig(nullptr);
    }
    std::printf("\nThe real ravlen, its poll every 100 ms:\n%8s %10s %16s %14s %10s %12s\n", "rows", "idle CPU",
                "answer median", "answer max", "/ 10 rows", "idle, ahead");
    double base = 0;
    for (long rows : kSizes) {
        const ServerFigures f = WithServer(rows, false), a = WithServer(rows, true);
        if (!f.ok || !a.ok) {
            std::printf("%8ld: the server did not run\n", rows);
            return 1;
        }
        if (base == 0) base = f.medianMs;
        std::printf("%8ld %9.2f%% %13.1f ms %11.1f ms %10.2f %11.2f%%\n", rows, f.cpuPercent, f.medianMs, f.maxMs,
                    f.medianMs / base, a.cpuPercent);
    }
    return 0;
}

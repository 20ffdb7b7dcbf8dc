#include "server/service/watchdog.h"

#include "common/registry.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/client_socket.h"
#include "common/fault_point.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "platform/thread_priority.h"
#include "server/device/cash_reg.h"
#include "server/control/eq_enum.h"
#include "server/control/line_holds.h"
#include "server/transport/serial.h"
#include "server/service/server.h"
#include "server/sql/reload_request.h"
#include "server/sql/server_sql_flags.h"
#include "server/device/server_config.h"
#include "server/device/sql_manager.h"

namespace {
std::time_t FromSysTime(const SysTime& s) {
    std::tm tm{};
    tm.tm_year = s.year - 1900;
    tm.tm_mon = s.month - 1;
    tm.tm_mday = s.day;
    tm.tm_hour = s.hour;
    tm.tm_min = s.minute;
    tm.tm_sec = s.second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

bool SameDate(const SysTime& a, const SysTime& b) { return a.year == b.year && a.month == b.month && a.day == b.day; }
}  // namespace

// Closes a serial link whose port thread has ended and reopens closed ones; reconnects the TCP
// link of an On-Line device that lost its connection; opens the link of a device that waited for
// its line while a device that was ending held it. A port is closed and opened only while the
// watchdog holds its device: a device that a command holds is left to it (the command closes a
// failed port itself) and looked at again on the next pass. A port reopened on another device
// file moves its device to that line (or leaves it waiting for it), and the line it left is
// opened for a device that waited for it. What an attempt that fails again
// logs is told as a repeated failure of its device.
void CLinkCare::Pass() {
    auto table = EqEnum();
    if (!table || table->IsBusy()) return;
    // Every port that is reopened looks its path up: one reading of the store for the pass.
    CRegReadScope settings(RegHive::LocalMachine);
    // A link that waited for its line while a device that was ending held it.
    table->OpenWaitingLinks();
    std::map<const ICashReg*, Watched> watched;
    for (const auto& device : table->Devices()) {
        // A device made anew (EQ_UPDATE, a reload) starts with nothing told.
        auto known = m_devices.find(device.get());
        Watched& w = watched[device.get()];
        if (known != m_devices.end() && known->second.device.lock() == device) w = std::move(known->second);
        w.device = device;
        if (WaitsForLine(*device)) continue;
        if (CSerial* serial = device->GetSerial()) {
            if (serial->valid && serial->open && !serial->threadEnded) {
                w.failure.Succeeded();   // the port says itself that it is open again
                continue;
            }
            CLogCapture capture;
            const bool cared = table->CareFor(device, [serial](ICashReg&) {
                FaultPoint("watchdog.care");   // a test asks the device while the watchdog holds it
                if (serial->valid && serial->threadEnded) serial->Close();
                if (!serial->open || !serial->valid) serial->Open();
            });
            if (!cared) {
                capture.Release();
            } else if (serial->open && serial->valid) {
                capture.Release();
                w.failure.Succeeded();
            } else {
                w.failure.Failed(capture);
            }
        } else if (device->mode == 1) {
            CClientSocket* socket = device->GetClientSocket();
            if (!socket || !(socket->mode & CClientSocket::kModeTcp) || socket->state != CClientSocket::kDisconnected)
                continue;
            bool connected = false;
            {
                CLogCapture capture;
                connected = socket->Connect();
                if (connected)
                    capture.Release();
                else
                    w.failure.Failed(capture);
            }
            if (connected) w.failure.Succeeded(Format("[EqEnum] Оборудование %d: связь восстановлена", device->eqId));
        }
    }
    m_devices = std::move(watched);
    // A line a port let go as it opened another device file.
    table->OpenWaitingLinks();
}

void CareForLinks() { CLinkCare().Pass(); }

namespace {

// One purge per date and connection; a renewed connection purges again at its first pass. A purge
// that fails is tried again at the next pass: its writes wait for another connection's lock no
// longer than one try, so that the watchdog goes on meanwhile with the reloads asked for and the
// links, and its failure is told as one that lasts.
void Purge(std::unique_ptr<CSqlManager>& sql, CRepeatedFailure& failure) {
    if (!sql) {
        SqlSettings settings = CurrentSqlSettings();
        settings.lockWaitMs = static_cast<long>(SqlConnectTry().count());
        sql = std::make_unique<CSqlManager>(settings);
        if (!sql->IsConnected()) {
            sql.reset();
            return;
        }
    }
    SysTime cutoff;
    if (!PurgeCutoff(ServerNow(), unsigned(GetServerSqlFlags().historyDays), cutoff)) return;
    if (SameDate(cutoff, sql->lastPurgeDate)) return;
    bool purged = false;
    {
        CLogCapture capture;
        purged = PurgeBefore(*sql, cutoff);
        if (purged)
            capture.Release();
        else
            failure.Failed(capture);
    }
    if (!purged) return;
    sql->lastPurgeDate = cutoff;
    failure.Succeeded();
}
}  // namespace

bool PurgeCutoff(const SysTime& now, unsigned historyDays, SysTime& cutoff) {
    if (historyDays == 0) return false;
    cutoff = LocalTime(FromSysTime(now) - std::time_t(historyDays) * 86400);
    cutoff.hour = cutoff.minute = cutoff.second = cutoff.milliseconds = 0;
    return true;
}

bool PurgeBefore(CSqlManager& sql, const SysTime& cutoff) {
    struct Target {
        const char* table;
        const char* dateColumn;
    };
    static constexpr Target kTargets[] = {{"history", "hDate"}, {"events", "eventDate"}, {"markers", "dtSold"}};
    const std::string date = sql.Dialect().DateLiteral(cutoff.year, cutoff.month, cutoff.day);
    for (const auto& t : kTargets) {
        sql.ClearSql();
        sql.AppendFormat("DELETE FROM %s WHERE %s < %s", sql.Dialect().Table(t.table).c_str(), t.dateColumn,
                         date.c_str());
        if (!sql.Execute()) return false;
    }
    return true;
}

bool CStopFlag::IsSet() const {
    std::lock_guard lock(m_mutex);
    return m_set;
}

bool CStopFlag::Sleep(std::chrono::milliseconds d) const {
    std::unique_lock lock(m_mutex);
    return !m_changed.wait_for(lock, d, [this] { return m_set; });
}

void CStopFlag::Set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
}

bool SleepUnlessStopped(const CStopFlag& stop, int steps) {
    return stop.Sleep(steps * Timeout("watchdog.step", std::chrono::milliseconds(500)));
}

CBackgroundThread::CBackgroundThread(std::function<void(const CStopFlag&)> body)
    : m_thread([this, body = std::move(body)] {
          LowerToBackground();
          RunGuarded("[Service]", [&] { body(m_stop); });
      }) {}

CBackgroundThread::~CBackgroundThread() { Stop(); }

void CBackgroundThread::Stop() {
    m_stop.Set();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

namespace {

// A stop and a start with the newest settings, once their database answers. A failure leaves
// the request set, and the running devices as they were: the next pass tries again, with
// whatever the settings are by then; the same failure is logged once a minute. True when done.
bool Reload(std::unique_ptr<CSqlManager>& sql, CRepeatedFailure& failure) {
    sql.reset();
    // A first attempt is told at once; a retry of a failing one only with its outcome.
    const bool retry = failure.Failing();
    const char* const reloading = "[Ravlen] Перезагрузка сервера.";
    if (!retry) WriteLog(reloading);
    CLogCapture capture;
    if (retry) WriteLog(reloading);
    // The settings this attempt runs with: new ones that arrive meanwhile are the next attempt's.
    std::string login;
    if (const CRegConfig* config = ServerConfig()) {
        const SqlSettings s = SqlSettingsFrom(*config);
        login = s.serverName + '\n' + s.databaseName + '\n' + s.user + '\n' + s.driver;
    }
    int rc = -1;
    const bool ended = RunGuarded("[Ravlen]", [&] { rc = ReloadServer(); });
    if (ended && rc == 0) {
        WriteLog("[Ravlen] Cервер перезагружен.");
        capture.Release();
        failure.Succeeded();
        return true;
    }
    WriteLog("[Ravlen] Ошибка при перезагрузке сервера.");
    SetReloadRequest();
    // The same failure is the same outcome for the same database, whatever words the driver gave
    // it this time: a host that never answers is "timeout expired" at one try and cut by the
    // try's own bound at the next.
    failure.Failed(capture, login + '\n' + std::to_string(rc));
    return false;
}

// One pass: a reload when asked for; care of the links unless it replaced the devices; then the
// purge.
void Pass(const CStopFlag& stop, std::unique_ptr<CSqlManager>& sql, CRepeatedFailure& reload, CRepeatedFailure& purge,
          CLinkCare& links) {
    // Taken before the reload: a SET_V32CONFIG: that arrives while it runs asks for another.
    // While a reload keeps failing, the devices it has not replaced go on, and so does their care.
    if (!TakeReloadRequest() || !Reload(sql, reload)) links.Pass();
    // A server whose reload still fails has no database to purge (and no settings proven).
    if (stop.IsSet() || ReloadRequested()) return;
    Purge(sql, purge);
}

}  // namespace

void WatchdogThread(const CStopFlag& stop) {
    std::unique_ptr<CSqlManager> sql;
    CRepeatedFailure reload, purge;
    CLinkCare links;
    // What one pass throws is logged and ends that pass only.
    while (SleepUnlessStopped(stop, 2)) {
        RunGuarded("[Ravlen]", [&] { Pass(stop, sql, reload, purge, links); });
        FaultPoint("watchdog.pass");   // a test counts the passes done (a reload's purge included)
    }
}

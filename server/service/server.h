#pragma once
// The server behind the service host: started once after the configuration has loaded and the
// log is open, stopped once when the service is told to stop.
#include <memory>
#include <vector>

class CEqEnum;
class CSqlManager;
struct EquipmentRecord;
class CRegConfig;
class CSServerSocket;

// 0 on success, otherwise the failure code the service ends with.
int StartServer();
// The first start's failure when the control port cannot be opened: a server nobody can reach
// could be neither configured nor stopped by the manager, and would not be seen running.
constexpr int kStartNoControlPort = 104;
// The first start's (and a reload's) failure when the config row cannot be read.
constexpr int kStartNoConfigRow = 102;
void StopServer();
// The watchdog's reload: once the database of the newest settings answers with its config row
// (one try, of "sql.connect_try" at most), a stop and a start that keep the control server and
// the watchdog. 0 on success, otherwise the failure code, the running devices and their settings
// left as they were (the reload is tried again later).
int ReloadServer();

// The pieces of the start, shared with the test fixtures so that they run what the server runs.
// Every equipment row of server `serverId`, read to the end (Read); Failed when the read broke
// off, Stopped when the process's stop began: `rows` then empty, never the rows before it.
enum class EquipmentRows { Read, Failed, Stopped };
EquipmentRows ReadEquipmentRows(CSqlManager& sql, int serverId, std::vector<EquipmentRecord>& rows);
// The equipment table of `rows` (their ports opened), not yet published by SetEqEnum.
// handOver: a reload, whose devices go on with what the old table's registers were in the middle
// of; a first start begins with none.
std::shared_ptr<CEqEnum> BuildEquipmentTable(int penny, const std::vector<EquipmentRecord>& rows,
                                             bool handOver = false);
// The same of this server's rows read now (test fixtures); empty when the database cannot be read.
std::shared_ptr<CEqEnum> BuildEquipmentTable(int penny, bool handOver = false);
// The control server listening on `port`; null (and a log line) when it cannot listen.
std::unique_ptr<CSServerSocket> OpenControlServer(CRegConfig& config, int port);

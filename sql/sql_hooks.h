#pragma once
// What the SQL layer tells its user without knowing who that is: the server installs a hook that
// asks for a reload when a connection is found dead; the manager installs none. Until set (and
// after being reset with an empty function) nothing happens.
#include <chrono>
#include <functional>
#include <string>

struct SqlSettings;

using ConnectionLostHook = std::function<void()>;

void SetConnectionLostHook(ConnectionLostHook hook);
// Called by the layer when a failed call left its connection dead (or never connected).
void ReportConnectionLost();

// The other way round: the process that is stopping ends every pause of the connect and "USE"
// retry loops at once and for good, so a stop never waits out an unreachable database.
void AbortSqlRetries();

// A connect that waits for its database (it retries while the server is unreachable, or refuses
// the login in a way that reads as unreachable) tells what it met when its wait begins and once
// per "log.repeat" while it goes on: the lines it logged (8-bit, one per line). The server's start
// shows them on standard error at once, so that nobody waits minutes without a reason.
using ConnectWaitHook = std::function<void(const std::string& lines)>;
void SetConnectWaitHook(ConnectWaitHook hook);
// Called by the layer while a connect waits.
void ReportConnectWait(const std::string& lines);

// A connect that may wait for a database server (not the embedded one) is about to try (again),
// with `left` of its wait: the server's start tells the service manager that it still starts, and
// for how long at most.
using ConnectTryHook = std::function<void(std::chrono::milliseconds left)>;
void SetConnectTryHook(ConnectTryHook hook);
// Called by the layer before each try of a waiting connect.
void ReportConnectTry(std::chrono::milliseconds left);

// A waiting connect whose settings follow the stored ones (SqlSettings::follow) asks before each
// new try whether they were changed meanwhile: true with `settings` (the ones in use on the way
// in) replaced by the changed ones. The server's first start reads its settings file again.
using ConnectSettingsHook = std::function<bool(SqlSettings& settings)>;
void SetConnectSettingsHook(ConnectSettingsHook hook);
bool ConnectSettingsChanged(SqlSettings& settings);

#pragma once
// What the SQL layer tells its user without knowing who that is: the server installs a hook that
// asks for a reload when a connection is found dead; the manager installs none. Until set (and
// after being reset with an empty function) nothing happens.
#include <functional>

using ConnectionLostHook = std::function<void()>;

void SetConnectionLostHook(ConnectionLostHook hook);
// Called by the layer when a failed call left its connection dead (or never connected).
void ReportConnectionLost();

// The other way round: the process that is stopping ends every pause of the connect and "USE"
// retry loops at once and for good, so a stop never waits out an unreachable database.
void AbortSqlRetries();

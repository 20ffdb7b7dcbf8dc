#pragma once
// Every designed time-out, poll interval and retry limit is read through here, so tests can
// shorten it without changing production behaviour. A value is named "area.what" and declared
// at its use with the designed default; RAVLEN_TIMEOUTS="name=ms,name=ms" (read once per
// process) or SetTimeout() override it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

std::chrono::milliseconds Timeout(std::string_view name, std::chrono::milliseconds designed);
// A count (retry limit) under the same override mechanism.
long Limit(std::string_view name, long designed);

// For in-process tests: override one value; ClearTimeouts() restores the designed ones
// (and the environment's overrides).
void SetTimeout(std::string_view name, long value);
void ClearTimeouts();

// Whether a program asks for a value of this name (the list of timeout_names.cpp).
bool IsKnownTimeoutName(std::string_view name);
// The largest value RAVLEN_TIMEOUTS gives (about 24.8 days of milliseconds): waits are handed on
// as 32-bit milliseconds (poll, the devices' event waits) and added to clocks of nanoseconds, so a
// larger one would wrap into another wait, or into a deadline already past.
inline constexpr long kMaxTimeoutValue = 2147483647;

// What RAVLEN_TIMEOUTS holds that changes nothing, one 8-bit text per item: a name no program
// asks for (misspelt), a value that is no whole number of milliseconds (read as every number from
// outside is, common/strict_number.h) or lies beyond 0 to kMaxTimeoutValue, an item without "=".
// Such an item is not applied: its wait keeps the designed value.
std::vector<std::string> TimeoutSettingProblems();

#pragma once
// Every designed time-out, poll interval and retry limit is read through here, so tests can
// shorten it without changing production behaviour. A value is named "area.what" and declared
// at its use with the designed default; RAVLEN_TIMEOUTS="name=ms,name=ms" (read once per
// process) or SetTimeout() override it.
#include <chrono>
#include <string_view>

std::chrono::milliseconds Timeout(std::string_view name, std::chrono::milliseconds designed);
// A count (retry limit) under the same override mechanism.
long Limit(std::string_view name, long designed);

// For in-process tests: override one value; ClearTimeouts() restores the designed ones
// (and the environment's overrides).
void SetTimeout(std::string_view name, long value);
void ClearTimeouts();

#pragma once
// What the devices that exchange files with another program share: the folders named in
// eqInfo, and the wrapping progress counter of a long import.
#include <filesystem>
#include <string>
#include <vector>

class ICashReg;

namespace devkit {

// The tab-separated parts of eqInfo (8-bit, code page 1251) as folders on disk, at least `count`
// of them (missing ones empty); each part is cut to 259 characters and '\' counts as '/'.
std::vector<std::filesystem::path> ExchangeFolders(const std::string& eqInfo, size_t count);

// Progress "counter of 100" to the connection that asked (none: nothing is sent); the counter
// goes up by one after each report and follows 100 with 0. False (lastError -4) when the report
// could not be sent.
bool ReportWrappedProgress(ICashReg& device, int& counter);

}  // namespace devkit

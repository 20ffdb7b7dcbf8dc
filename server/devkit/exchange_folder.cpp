/*
 * Turns an equipment row's tab-separated text into folder paths and reports the wrapping progress
 * of a long import.
 */
#include "server/devkit/exchange_folder.h"

#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"
#include "server/devkit/fiscal_receipt.h"

namespace devkit {

std::vector<std::filesystem::path> ExchangeFolders(const std::string& eqInfo, size_t count) {
    std::vector<std::filesystem::path> folders;
    for (std::string& part : TabFields(eqInfo)) {
        // The limit counts 1251 bytes, so the cut comes before the conversion, which can make one
        // letter longer.
        part = part.substr(0, 259);
        for (char& c : part)
            if (c == '\\') c = '/';
        folders.emplace_back(Cp1251ToUtf8(part));
    }
    // The list is extended, not cut: three parts stay three when count is 2.
    if (folders.size() < count) folders.resize(count);
    return folders;
}

bool ReportWrappedProgress(ICashReg& device, int& counter) {
    if (!SendProgress(device.connection, counter, 100)) {
        device.lastError = kErrSocket;
        return false;
    }
    counter = counter == 100 ? 0 : counter + 1;
    return true;
}

}  // namespace devkit

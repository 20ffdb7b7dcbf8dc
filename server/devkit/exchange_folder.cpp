#include "server/devkit/exchange_folder.h"

#include "common/text.h"
#include "server/device/cash_reg.h"
#include "server/device/device_hooks.h"

namespace devkit {

std::vector<std::filesystem::path> ExchangeFolders(const std::string& eqInfo, size_t count) {
    std::vector<std::filesystem::path> folders;
    size_t start = 0;
    for (;;) {
        const size_t tab = eqInfo.find('\t', start);
        std::string part = eqInfo.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        part = part.substr(0, 259);
        for (char& c : part)
            if (c == '\\') c = '/';
        folders.emplace_back(Cp1251ToUtf8(part));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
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

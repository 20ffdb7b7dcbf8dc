/*
 * While a ProgressLog lives, progress sends land in its `lines`; a refused send is not recorded.
 */
#include "tests/support/device/test_device.h"

#include "server/device/device_hooks.h"

ProgressLog::ProgressLog() {
    SetProgressSender([this](int connection, int done, int total) {
        if (done == failAt) return false;
        lines.emplace_back(connection, done, total);
        return true;
    });
}

ProgressLog::~ProgressLog() { SetProgressSender(nullptr); }

#include "server/service/command_file_thread.h"
#include "server/device/server_config.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "common/reg_config.h"
#include "common/repeated_failure.h"
#include "common/thread_guard.h"
#include "common/timeouts.h"
#include "common/registry.h"
#include "server/exchange/dbf_command.h"
#include "server/exchange/folder_claim.h"
#include "server/exchange/working_file.h"
#include "server/service/server.h"

namespace {

bool CommandLogOn() {
    uint32_t value = 0;
    return RegGetDword(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog", value) == RegStatus::Ok &&
           value == 1;
}

// One pause of the loop; false once stopped or without configuration.
bool Pause(const CStopFlag& stop) {
    if (stop.IsSet() || !ServerConfig()) return false;
    return stop.Sleep(Timeout("cmdfile.poll", std::chrono::milliseconds(500)));
}

}  // namespace

void CommandFileThread(const CStopFlag& stop) {
    // Declared first so that it goes last: an outcome the runner still has to write is written
    // while the rows are this server's.
    CFolderClaim claim;
    CDBFCommand runner(CommandLogOn());
    // What exports of a killed server of this host left behind goes before anything else.
    if (const CRegConfig* config = ServerConfig())
        RunGuarded("[DBFCommand]", [&] { SweepWorkingFiles(config->GetCommandFilePath()); });
    // A folder that is gone (or a command.dbf that cannot be made) is met at every poll.
    CRepeatedFailure unusable;
    while (Pause(stop) && Pause(stop)) {
        const CRegConfig* config = ServerConfig();
        if (!config) break;
        const std::string folder = config->GetCommandFilePath();
        // A round that throws is logged and the exchange goes on with the next.
        // Rows another server of this ServerId works on are left to it.
        RunGuarded("[DBFCommand]", [&] {
            {
                CLogCapture capture;
                if (!EnsureCommandFile(folder)) {
                    unusable.Failed(capture);
                    return;
                }
                capture.Release();
            }
            unusable.Succeeded(Format("[DBFCommand] Папка командного файла '%s' снова доступна", folder.c_str()));
            if (claim.Hold(folder, config->ServerNumber()) && !stop.IsSet()) runner.Run(folder);
        });
    }
}

std::unique_ptr<CBackgroundThread> StartCommandFileThread() {
    try {
        return std::make_unique<CBackgroundThread>(CommandFileThread);
    } catch (const std::system_error&) {
        return nullptr;
    }
}

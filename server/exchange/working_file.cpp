/*
 * Names unfinished export files after the process that writes them and removes those whose process
 * is gone. The process id put into the name by ExportWorkingName is what SweepWorkingFiles later
 * reads back to decide. The sweep is best effort: a folder that does not open or a file that
 * cannot be removed is passed over silently.
 */
#include "server/exchange/working_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dbf_table.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/owned_name.h"

namespace {

constexpr std::string_view kEnding = ".part";
constexpr size_t kTableWidth = 40;   // keeps the name within a file name's 255 bytes

}  // namespace

std::string ExportWorkingName(const std::string& table, pid_t pid, unsigned serial) {
    return OwnedName(CutTo(table, kTableWidth), pid, serial, kEnding);
}

void SweepWorkingFiles(const std::string& folder) {
    const std::string path = Cp1251ToUtf8(folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(dir.get())) {
        pid_t pid = 0;
        const bool working = OwnedByThisHost(e->d_name, kEnding, pid);
        // Another thread of this process may be making a table here (a device's exchange folder
        // may be this one): its own temporaries stay.
        if (!working && !OwnedByThisHost(e->d_name, kDbfTemporaryEnding, pid)) continue;
        // With this process's own id a ".part" file is removed and a table temporary kept, so
        // sweep before starting an export here, not during one. Files of other running processes
        // stay.
        if (pid == self ? !working : ProcessRuns(pid)) continue;
        struct stat st {};
        // Links are not followed, so only regular files are deleted.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir.get()), e->d_name, 0) != 0) continue;
        if (working)
            LogPrint("[DBFCommand] Удалён файл '%s', оставленный прерванной выгрузкой (процесс %d)",
                     Utf8ToCp1251(e->d_name).c_str(), int(pid));
        else
            LogPrint("[DBFCommand] Удалён файл '%s', оставленный прерванным созданием таблицы (процесс %d)",
                     Utf8ToCp1251(e->d_name).c_str(), int(pid));
    }
}

/*
 * Takes, keeps and gives up a lock file so that one process at a time works on a folder's rows.
 * Hold is meant to be called repeatedly: its first success stores the open descriptor with the
 * file's device and inode, and later calls only check through StillOurs that the path and the
 * record still match. When they do not, the descriptor is dropped and the claim is fought for
 * again from the start. ReadRecord's result is weighed together with the lock before anything is
 * written, and refusals go through Tell so that polling does not repeat them in the log.
 */
#include "server/exchange/folder_claim.h"

#include <climits>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/strict_number.h"
#include "common/text.h"
#include "platform/instance_lock.h"
#include "platform/owned_name.h"

namespace {

constexpr size_t kShownRecord = 100;   // of a record that does not read, in the log

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

CFolderClaim::~CFolderClaim() { Release(); }

std::string CFolderClaim::FileName(int serverId) { return "ravlen." + std::to_string(serverId) + ".lock"; }

std::string CFolderClaim::Path8() const { return WithSlash(m_folder) + FileName(m_serverId); }

// An empty file or a failed read gives neither known nor unreadable, which Hold treats as no
// record.
CFolderClaim::Record CFolderClaim::ReadRecord(int fd) {
    Record r;
    char text[512] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return r;
    // "<ServerId> <host> <process id>" and a line end, as Hold writes it, and nothing else: a
    // record read in part could name a process that is not its writer.
    std::string_view record(text, size_t(n));
    if (record.ends_with('\n')) record.remove_suffix(1);
    if (record.find_first_not_of(" \t\r\n") == std::string_view::npos) return r;
    // For "3 shop1 4120" the spaces are at 1 and 7, so the host is the 5 characters from 2 and the
    // process id starts at 8.
    const size_t first = record.find(' '), second = first == std::string_view::npos ? first : record.find(' ', first + 1);
    long long serverId = 0, pid = 0;
    r.unreadable = second == std::string_view::npos || !ReadWholeIn(record.substr(0, first), INT32_MIN, INT32_MAX, serverId) ||
                   second == first + 1 || !ReadWholeIn(record.substr(second + 1), 1, INT32_MAX, pid) ||
                   record.substr(first + 1, second - first - 1).find_first_of(" \t\r\n") != std::string_view::npos;
    if (r.unreadable) {
        r.text = std::string(CutTo(record, kShownRecord));
        return r;
    }
    r.known = true;
    r.host = std::string(record.substr(first + 1, second - first - 1));
    r.pid = long(pid);
    return r;
}

// A removed or replaced file shows as another inode at the path, an overwritten record as another
// host or process id; either one ends the claim.
bool CFolderClaim::StillOurs() const {
    struct stat st {};
    if (::lstat(Cp1251ToUtf8(Path8()).c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) return false;
    const Record r = ReadRecord(m_fd.Get());
    return r.known && r.host == HostNamePart() && r.pid == ::getpid();
}

void CFolderClaim::Tell(const std::string& line) {
    if (line == m_told) return;
    m_told = line;
    WriteLog(line);
}

bool CFolderClaim::Hold(const std::string& folder, int serverId) {
    // Must come before the members change, because Release checks the old claim through the path
    // built from them.
    if (m_fd && (folder != m_folder || serverId != m_serverId)) Release();
    m_folder = folder;
    m_serverId = serverId;
    if (m_fd) {
        if (StillOurs()) return true;
        // Nothing is cleared here, as the record may already be another server's; the steps below
        // judge the file at the path afresh.
        m_fd.Reset();
    }
    const std::string path8 = Path8();
    int error = 0;
    UniqueFd fd = OpenLockFile(Cp1251ToUtf8(path8), error);
    if (!fd) {
        Tell(Format("[DBFCommand] Нет доступа к файлу %s: %s. Команды с ServerId = %d этой папки не выполняются",
                    path8.c_str(), Utf8ToCp1251(LockFileErrorText(error)).c_str(), serverId));
        return false;
    }
    const LockTry lock = TryLockFile(fd.Get());
    const Record r = ReadRecord(fd.Get());
    const bool here = r.host == HostNamePart();
    // A busy lock is left out because its holder may be between emptying the file and writing its
    // record.
    if (r.unreadable && lock != LockTry::Busy) {
        // Whose rows they are cannot be told: taken over, they might be carried out twice.
        Tell(Format("[DBFCommand] Запись \"%s\" файла '%s' не читается (ServerId, компьютер, номер процесса). "
                    "Команды с ServerId = %d этой папки не выполняются, пока файл не удален",
                    r.text.c_str(), path8.c_str(), serverId));
        return false;
    }
    bool other = false;
    // On this computer an obtained lock outweighs the record: if process 4120 is named and the
    // lock was free, the rows are taken even when some process 4120 runs. Its process id counts
    // only where locking failed.
    if (lock == LockTry::Busy) other = true;
    else if (!r.known || (here && r.pid == ::getpid())) other = false;
    else if (here) other = lock == LockTry::Failed && ProcessRuns(pid_t(r.pid));
    else other = true;
    if (other) {
        // Closing the file lets a lock taken here go again.
        std::string line = Format("[DBFCommand] Команды с ServerId = %d в папке '%s' выполняет другой сервер (%s). "
                                  "Этот сервер их не выполняет, пока тот работает",
                                  serverId, folder.c_str(),
                                  r.known ? Format("компьютер %s, процесс %ld", r.host.c_str(), r.pid).c_str()
                                          : "компьютер и процесс не указаны");
        if (lock != LockTry::Busy && !here)
            line += Format(". Если тот сервер не работает, удалите файл '%s'", path8.c_str());
        Tell(line);
        return false;
    }
    // The record is for people and for other computers; the lock is what this computer's servers see.
    const std::string record = Format("%d %s %d\n", serverId, HostNamePart().c_str(), int(::getpid()));
    // Emptied first, since a shorter record would leave the tail of a longer one behind. If
    // writing fails, the next Hold finds no matching record and claims again.
    if (::ftruncate(fd.Get(), 0) == 0) (void)!::pwrite(fd.Get(), record.data(), record.size(), 0);
    struct stat st {};
    if (::fstat(fd.Get(), &st) == 0) m_device = st.st_dev, m_inode = st.st_ino;
    m_fd = std::move(fd);
    if (!m_told.empty()) {
        m_told.clear();
        LogPrint("[DBFCommand] Команды с ServerId = %d в папке '%s' выполняет этот сервер", serverId, folder.c_str());
    }
    return true;
}

// The record is cleared while the lock is still held, and only if it is ours. The file itself
// stays, empty.
void CFolderClaim::Release() {
    if (!m_fd) return;
    if (StillOurs()) (void)!::ftruncate(m_fd.Get(), 0);
    m_fd.Reset();
}

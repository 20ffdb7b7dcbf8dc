#include "server/exchange/folder_claim.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/instance_lock.h"
#include "platform/owned_name.h"

namespace {

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

}  // namespace

CFolderClaim::~CFolderClaim() { Release(); }

std::string CFolderClaim::FileName(int serverId) { return "ravlen." + std::to_string(serverId) + ".lock"; }

std::string CFolderClaim::Path8() const { return WithSlash(m_folder) + FileName(m_serverId); }

CFolderClaim::Record CFolderClaim::ReadRecord(int fd) {
    Record r;
    char text[512] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return r;
    int serverId = 0;
    char host[256] = {};
    r.known = std::sscanf(text, "%d %255s %ld", &serverId, host, &r.pid) == 3 && r.pid > 0;
    r.host = host;
    return r;
}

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
    if (m_fd && (folder != m_folder || serverId != m_serverId)) Release();
    m_folder = folder;
    m_serverId = serverId;
    if (m_fd) {
        if (StillOurs()) return true;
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
    bool other = false;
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

void CFolderClaim::Release() {
    if (!m_fd) return;
    if (StillOurs()) (void)!::ftruncate(m_fd.Get(), 0);
    m_fd.Reset();
}

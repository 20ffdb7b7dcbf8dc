#include "server/core/command_file_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "common/logger.h"
#include "common/reg_config.h"
#include "common/timeouts.h"
#include "platform/registry.h"
#include "server/core/dbf_command.h"
#include "server/core/server.h"

namespace {

// The exchange logs each command it carries out when DBFCommandLog is 1.
bool CommandLogOn() {
    uint32_t value = 0;
    return RegGetDword(RegHive::LocalMachine, CRegConfig::kKey, "DBFCommandLog", value) == RegStatus::Ok &&
           value == 1;
}

std::mutex g_mutex;
std::unique_ptr<CCommandFileThread> g_thread;

}  // namespace

bool CCommandFileThread::Start() {
    Stop();
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
    }
    try {
        m_thread = std::thread([this] { Main(); });
    } catch (const std::system_error&) {
        WriteLog("[Ravlen] Ошибка создания потока для чтения командного файла.");
        return false;
    }
    return true;
}

void CCommandFileThread::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool CCommandFileThread::Stopped() {
    std::lock_guard lock(m_mutex);
    return m_stop || !ServerConfig();
}

bool CCommandFileThread::Pause() {
    std::unique_lock lock(m_mutex);
    if (m_stop || !ServerConfig()) return false;
    m_wake.wait_for(lock, Timeout("cmdfile.poll", std::chrono::milliseconds(500)), [&] { return m_stop; });
    return !m_stop;
}

void CCommandFileThread::Main() {
    // The lowest priority of the process's threads: the exchange gives way to devices and clients.
    ::setpriority(PRIO_PROCESS, ::gettid(), 19);
    CDBFCommand runner(CommandLogOn());
    while (Pause() && Pause()) {
        const CRegConfig* config = ServerConfig();
        if (!config) break;
        const std::string folder = config->GetCommandFilePath();
        if (EnsureCommandFile(folder) && !Stopped()) runner.Run(folder);
    }
}

void StartCommandFileThread() {
    std::lock_guard lock(g_mutex);
    if (!g_thread) g_thread = std::make_unique<CCommandFileThread>();
    g_thread->Start();
}

void StopCommandFileThread() {
    std::lock_guard lock(g_mutex);
    if (g_thread) g_thread->Stop();
}

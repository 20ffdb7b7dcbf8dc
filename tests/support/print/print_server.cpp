/*
 * Runs cupsd as a child process on configuration files written into a temporary folder. Start
 * picks the port that the configuration, CUPS_SERVER and Uri share, so it comes before the rest;
 * Stop, which the destructor also calls, ends the process and clears the variable. Jobs and Log
 * read files under that folder, so both still work after Stop.
 */
#include "tests/support/print/print_server.h"

#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/format.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivatePrintServer::~PrivatePrintServer() { Stop(); }

bool PrivatePrintServer::Available() { return FileExists(kCupsd); }

bool PrivatePrintServer::Start() {
    m_port = FreeTcpPort();
    const std::string& r = m_root.Path();
    for (const char* sub : {"spool", "tmp", "cache", "state"}) ::mkdir((m_root / sub).c_str(), 0755);
    // PreserveJobFiles keeps a document in the spool after its job is done; without it Jobs would
    // find nothing to read back.
    WriteFile(m_root / "cupsd.conf", Format("Listen 127.0.0.1:%d\nLogLevel warn\nPreserveJobFiles Yes\n"
                                            "DefaultAuthType None\n<Location />\nOrder allow,deny\nAllow all\n"
                                            "</Location>\n", m_port));
    WriteFile(m_root / "cups-files.conf", "ServerRoot " + r + "\nRequestRoot " + r + "/spool\nTempDir " + r +
                                              "/tmp\nCacheDir " + r + "/cache\nStateDir " + r + "/state\nErrorLog " +
                                              r + "/error_log\nAccessLog " + r + "/access_log\nPageLog " + r +
                                              "/page_log\nFileDevice Yes\nSandboxing Relaxed\n");
    WriteFile(m_root / "printers.conf",
              "<Printer LabelQueue>\nDeviceURI file:///dev/null\nState Idle\nAccepting Yes\nShared No\n</Printer>\n"
              "<Printer StoppedQueue>\nDeviceURI file:///dev/null\nState Stopped\nAccepting Yes\nShared No\n"
              "</Printer>\n");
    // -f keeps cupsd in the foreground, so the process held here is the server itself and Stop
    // ends it.
    m_cupsd = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{kCupsd, "-f", "-c", m_root / "cupsd.conf", "-s", m_root / "cups-files.conf"});
    ::setenv("CUPS_SERVER", Format("127.0.0.1:%d", m_port).c_str(), 1);
    // On a timeout the process and CUPS_SERVER stay as they are until Stop, so Log can still give
    // the output.
    return WaitFor([&] { return Accepts(m_port); }, 10s, 50ms);
}

void PrivatePrintServer::Stop() {
    if (!m_cupsd) return;
    m_cupsd->Stop();
    m_cupsd.reset();
    ::unsetenv("CUPS_SERVER");
}

std::vector<std::string> PrivatePrintServer::Jobs() const {
    std::vector<std::string> jobs;
    // Job 1 is read from spool/d00001-001, its first document; the first id without a file ends
    // the list.
    for (int id = 1; FileExists(m_root / Format("spool/d%05d-001", id)); ++id)
        jobs.push_back(ReadFile(m_root / Format("spool/d%05d-001", id)));
    return jobs;
}

std::string PrivatePrintServer::Uri(const std::string& queue) const {
    return Format("ipp://127.0.0.1:%d/printers/%s", m_port, queue.c_str());
}

std::string PrivatePrintServer::Log() const {
    return (m_cupsd ? m_cupsd->Output() : std::string()) + ReadFile(m_root / "error_log");
}

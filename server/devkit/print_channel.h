#pragma once
// Where a printer family's raw bytes go besides a serial line: a port file (a parallel port
// "LPTn" or a device path) or a printer queue, which takes each document as one raw job.
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace devkit {

// The device file of a port-file name: "LPT1" is /dev/lp0; an absolute path stays as it is;
// anything else gives an empty path.
std::string PortFilePath(const std::string& name);

// An open port file. Writes go whole or not at all.
class CPortFile {
public:
    bool Open(const std::string& path);
    void Close() { m_fd.Reset(); }
    bool IsOpen() const { return m_fd.Valid(); }
    bool Write(std::string_view bytes);
    // 0 when the port is on line; 255 when the parallel port reports it off line, powered off or
    // not connected, or cannot be asked. Files that are no parallel port are always on line.
    int Status() const;

private:
    UniqueFd m_fd;
};

// A printer queue: a queue name of the local print server or an ipp:// address. A queue name
// is taken only when it is a plain name, so it cannot point at another resource of the server.
bool ValidPrinterName(const std::string& name);

// One raw document: Start, Add as often as needed, Finish sends it as one job.
class CRawPrintJob {
public:
    CRawPrintJob() = default;
    explicit CRawPrintJob(std::string printer) : m_printer(std::move(printer)) {}
    bool Start(std::string title);
    bool Active() const { return m_active; }
    void Add(std::string_view bytes) { m_data.append(bytes); }
    // True when the printer accepted the job; the document ends either way.
    bool Finish();
    void Abort();

private:
    std::string m_printer;
    std::string m_title;
    std::string m_data;
    bool m_active = false;
};

// True when the printer answers and neither is stopped nor refuses jobs.
bool PrinterOnline(const std::string& printer);

}  // namespace devkit

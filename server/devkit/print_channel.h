#pragma once
// Where a printer family's raw bytes go besides a serial line: a port file (a parallel port
// "LPTn" or a device path) or a printer queue, which takes each document as one raw job.
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace devkit {

// The device file of a port-file name: "LPTn" is the Ports key's path for it, else /dev/lp<n-1>;
// an absolute path stays as it is; anything else gives an empty path.
std::string PortFilePath(const std::string& name);

// Whether `name` is a parallel port ("LPTn") whose Ports value is empty: it names no device, and
// is refused by name (EmptyPortValueText) as a serial port with an empty value is.
bool PortFileValueEmpty(const std::string& name);

// Missing: a queue that cannot be opened at all (no print server to reach, or it knows no such
// queue); Unknown: it was reached but its state could not be had.
enum class PrinterState { Online, Offline, Unknown, Missing };

// An open port file. Writes go whole or not at all.
class CPortFile {
public:
    bool Open(const std::string& path);
    void Close() { m_fd.Reset(); }
    bool IsOpen() const { return m_fd.Valid(); }
    bool Write(std::string_view bytes);
    // Offline when the parallel port reports the printer off line, powered off, out of paper or
    // in error; Unknown when it cannot be asked. Files that are no parallel port are on line.
    PrinterState State() const;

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

// Offline: the queue is stopped or refuses jobs.
PrinterState QueueState(const std::string& printer);
// True when the printer answers and neither is stopped nor refuses jobs.
inline bool PrinterOnline(const std::string& printer) { return QueueState(printer) == PrinterState::Online; }

}  // namespace devkit

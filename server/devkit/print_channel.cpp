/*
 * Carries raw printer bytes two ways: into a device file, or as one IPP job to a print queue. On
 * the queue side a printer name is resolved into a Target, a connection is opened to it and a
 * request is begun for it; sending a job and asking a queue's state both take these steps in that
 * order. A document gathers in memory from Start on, and the network is touched only in Finish. No
 * connection outlives the call that opened it.
 */
#include "server/devkit/print_channel.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/lp.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cups/cups.h>

#include "common/timeouts.h"
#include "platform/serial_port.h"
#include "server/transport/serial.h"

using namespace std::chrono_literals;

namespace devkit {

std::string PortFilePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    // LPTn maps through the same Ports key as COMn.
    const std::string fallback = DefaultParallelDevicePath(name);
    // An empty fallback means the name is no parallel port, so the Ports mapping is not asked for
    // it.
    return fallback.empty() ? std::string() : MappedPortPath(name, fallback);
}

bool PortFileValueEmpty(const std::string& name) {
    return !DefaultParallelDevicePath(name).empty() && PortValueEmpty(name);
}

bool CPortFile::Open(const std::string& path) {
    // The old port goes first, so after a failed Open the object is closed rather than still on
    // the earlier port.
    Close();
    if (path.empty()) return false;
    // An existing port only: a mistyped name must not leave a file behind.
    m_fd.Reset(::open(path.c_str(), O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC));
    return m_fd.Valid();
}

namespace {

// A write may take only part of the bytes: of 100, if 60 are taken, the next call starts at byte
// 60 with 40 left. A result of 0 counts as failure, or the loop could spin forever. Empty input
// succeeds without a write.
bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool CPortFile::Write(std::string_view bytes) { return m_fd.Valid() && WriteAll(m_fd.Get(), bytes); }

PrinterState CPortFile::State() const {
    struct stat st {};
    if (!m_fd.Valid() || ::fstat(m_fd.Get(), &st) != 0) return PrinterState::Unknown;
    // Only a character device is asked for printer status; a plain file or a pipe counts as on
    // line.
    if (!S_ISCHR(st.st_mode)) return PrinterState::Online;
    int status = 0;
    // ENOTTY or EINVAL means the device does not know the parallel port request, not that the
    // printer failed. In the status LP_PERRORP is set when there is no error, while LP_POUTPA is
    // set when paper is out: 0x18 is ready, 0x38 is out of paper.
    if (::ioctl(m_fd.Get(), LPGETSTATUS, &status) != 0)
        return errno == ENOTTY || errno == EINVAL ? PrinterState::Online : PrinterState::Unknown;
    // Selected, no error, paper in: anything else is a printer that cannot take the label.
    const bool ready = (status & LP_PSELECD) && (status & LP_PERRORP) && !(status & LP_POUTPA);
    return ready ? PrinterState::Online : PrinterState::Offline;
}

namespace {

struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};
struct HttpCloser {
    void operator()(http_t* p) const { httpClose(p); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

// The resource is the HTTP path the request is posted to; the uri is what the request itself names
// as its printer.
struct Target {
    std::string host;
    int port = 0;
    std::string resource;
    std::string uri;
    bool tls = false;
};

// Fills t for an address or a local queue name. A failure may leave t partly filled, so it is
// usable only after true.
bool Resolve(const std::string& printer, Target& t) {
    if (printer.rfind("ipp://", 0) == 0 || printer.rfind("ipps://", 0) == 0) {
        char scheme[16], user[256], host[256], resource[1024];
        int port = 0;
        // Codes below HTTP_URI_STATUS_OK are errors and those above it mere warnings, so an
        // address without a resource still passes.
        if (httpSeparateURI(HTTP_URI_CODING_ALL, printer.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                            sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
            return false;
        t = {host, port, resource, printer, std::string_view(scheme) == "ipps"};
        return true;
    }
    if (!ValidPrinterName(printer)) return false;
    t.host = cupsServer();
    t.port = ippPort();
    t.resource = "/printers/" + printer;
    char uri[1024];
    if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", t.port,
                        t.resource.c_str()) < HTTP_URI_STATUS_OK)
        return false;
    t.uri = uri;
    return true;
}

HttpPtr Connect(const Target& t) {
    const int ms = int(Timeout("print.connect", 5000ms).count());
    HttpPtr http(httpConnect2(t.host.c_str(), t.port, nullptr, AF_UNSPEC,
                              t.tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1, ms, nullptr));
    // The connect limit is in milliseconds but this one in seconds: 10000 ms becomes 10.0.
    if (http) httpSetTimeout(http.get(), Timeout("print.io", 10000ms).count() / 1000.0, nullptr, nullptr);
    return http;
}

IppPtr Request(ipp_op_t op, const Target& t) {
    IppPtr req(ippNewRequest(op));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, t.uri.c_str());
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return req;
}

}  // namespace

bool ValidPrinterName(const std::string& name) {
    if (name.empty() || name.size() > 127) return false;
    // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and
    // refused as below a space.
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || c == '#' || c == '?' || c == '%' || c == '\'' ||
            c == '"')
            return false;
    return true;
}

bool CRawPrintJob::Start(std::string title) {
    // Starting again drops whatever an unfinished document had gathered.
    m_title = std::move(title);
    m_data.clear();
    m_active = true;
    return true;
}

void CRawPrintJob::Abort() {
    m_active = false;
    m_data.clear();
}

bool CRawPrintJob::Finish() {
    if (!m_active) return false;
    // Cleared before any step that can fail, so a second Finish returns false instead of sending
    // the job twice.
    m_active = false;
    std::string data = std::move(m_data);
    m_data.clear();
    Target t;
    if (!Resolve(m_printer, t)) return false;
    HttpPtr http = Connect(t);
    if (!http) return false;
    IppPtr req = Request(IPP_OP_PRINT_JOB, t);
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, m_title.c_str());
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/octet-stream");
    // The document goes from memory through a descriptor, as the request call reads it.
    UniqueFd document(::memfd_create("label", MFD_CLOEXEC));
    // Writing leaves the offset at the end; without the seek back to 0 the request would read no
    // document.
    if (!document.Valid() || !WriteAll(document.Get(), data) || ::lseek(document.Get(), 0, SEEK_SET) != 0) return false;
    // cupsDoIORequest takes the request.
    IppPtr answer(cupsDoIORequest(http.get(), req.release(), t.resource.c_str(), document.Get(), -1));
    // IPP_STATUS_OK_CONFLICTING is the highest success status accepted, so a job taken with some
    // attributes ignored or replaced counts as accepted.
    return answer && ippGetStatusCode(answer.get()) <= IPP_STATUS_OK_CONFLICTING;
}

PrinterState QueueState(const std::string& printer) {
    Target t;
    if (!Resolve(printer, t)) return PrinterState::Missing;
    HttpPtr http = Connect(t);
    if (!http) return PrinterState::Missing;
    IppPtr req = Request(IPP_OP_GET_PRINTER_ATTRIBUTES, t);
    static const char* const kWanted[] = {"printer-state", "printer-is-accepting-jobs"};
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kWanted);
    // cupsDoRequest takes the request.
    IppPtr answer(cupsDoRequest(http.get(), req.release(), t.resource.c_str()));
    // Without an answer the library's last error is the only status left, and it can still tell an
    // unknown queue from other failures.
    const ipp_status_t status = answer ? ippGetStatusCode(answer.get()) : cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return PrinterState::Missing;
    if (!answer || status > IPP_STATUS_OK_CONFLICTING) return PrinterState::Unknown;
    ipp_attribute_t* state = ippFindAttribute(answer.get(), "printer-state", IPP_TAG_ENUM);
    if (state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) return PrinterState::Offline;
    ipp_attribute_t* accepting = ippFindAttribute(answer.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    // A stopped queue has already returned. A printer that does not report whether it accepts jobs
    // is taken as accepting them.
    return !accepting || ippGetBoolean(accepting, 0) ? PrinterState::Online : PrinterState::Offline;
}

}  // namespace devkit

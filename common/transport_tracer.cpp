/*
 * Writes a trace of a link's traffic to a file: stamped header lines with the seconds since the
 * previous header, followed by hex dumps of the bytes. Open must succeed before anything is
 * written; the public calls test IsOn() first, so a tracer that is off costs no lock. They then
 * take m_lock and work through the helpers named ...Locked, which expect it held and end in
 * WriteLocked. The serial tracer starts a header only when the direction changes, the socket
 * tracers for each transfer.
 */
#include "common/transport_tracer.h"

#include "common/format.h"
#include "common/text.h"

#include <chrono>
#include <cstdarg>
#include <fcntl.h>

CTransportTracer::CTransportTracer(const char* startLine, const char* stopLine, size_t dumpLimit)
    : m_startLine(startLine), m_stopLine(stopLine), m_dumpLimit(dumpLimit) {}

// The stop line is written only when a file is open, so a tracer that was never opened leaves no
// trace.
CTransportTracer::~CTransportTracer() {
    std::lock_guard lock(m_lock);
    if (m_file) PrintLocked("%s", m_stopLine);
}

// The name is 1251 text and is converted to UTF-8 for the file system. An existing file is
// appended to, and a failed open leaves the tracer off without telling the caller.
void CTransportTracer::Open(const char* fileName) {
    if (!fileName) return;
    std::lock_guard lock(m_lock);
    std::string path = Cp1251ToUtf8(fileName);
    m_file.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    m_on = m_file.Valid();
    if (!m_file) return;
    PrintLocked("%s", m_startLine);
    // The first header's seconds count from here, the moment the trace was opened.
    m_lastHeader = ClockMs();
}

void CTransportTracer::Print(const char* fmt, ...) {
    if (!IsOn() || !fmt) return;
    std::lock_guard lock(m_lock);
    va_list ap;
    va_start(ap, fmt);
    VPrintLocked(fmt, ap);
    va_end(ap);
}

void CTransportTracer::Dump(const void* data, size_t count) {
    if (!IsOn()) return;
    std::lock_guard lock(m_lock);
    DumpLocked(data, count);
}

// The leading line breaks set an entry apart from the dump before it, which ends without one.
// tm_mon counts from 0 and tm_year from 1900, hence the additions.
std::string CTransportTracer::EntryStamp(const std::tm& t) {
    return Format("\r\n\r\n%02u.%02u.%02u %02u:%02u:%02u ", unsigned(t.tm_mday), unsigned(t.tm_mon + 1),
                  unsigned(t.tm_year + 1900) % 1000, unsigned(t.tm_hour), unsigned(t.tm_min),
                  unsigned(t.tm_sec));
}

// Each byte takes three characters, and the limit is checked after adding one. With a limit of 6,
// two bytes fit exactly, a third brings the text to 9, and " ... " ends the dump there.
std::string CTransportTracer::DumpText(const void* data, size_t count, size_t limit) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    // The longest result is the limit, up to three characters past it and the five of the marker,
    // so the text is not reallocated while it grows.
    text.reserve(std::min(count * 3, limit + 3) + 5);
    for (size_t i = 0; i < count; ++i) {
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
        text += ' ';
        if (text.size() > limit) {
            text += " ... ";
            break;
        }
    }
    return text;
}

void CTransportTracer::TraceTransfer(const char* fmt, const char* kind, const void* data, size_t count) {
    if (!IsOn()) return;
    // One lock spans header and dump, so another thread's entry cannot come between them.
    std::lock_guard lock(m_lock);
    TraceHeaderLocked(fmt, kind);
    DumpLocked(data, count);
}

// The format must match `kind`: with a kind it takes a string and then a double, without one just
// the double. A gap of 1500 ms prints as 1.500 when the format has %.3f.
void CTransportTracer::TraceHeaderLocked(const char* fmt, const char* kind) {
    long long now = ClockMs();
    double seconds = double(now - m_lastHeader) / 1000;
    m_lastHeader = now;
    if (kind)
        PrintLocked(fmt, kind, seconds);
    else
        PrintLocked(fmt, seconds);
}

void CTransportTracer::DumpLocked(const void* data, size_t count) {
    // Dumps carry no stamp of their own; they follow the last header, or the previous dump,
    // directly.
    if (m_file && data && count) WriteLocked(DumpText(data, count, m_dumpLimit));
}

void CTransportTracer::PrintLocked(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VPrintLocked(fmt, ap);
    va_end(ap);
}

// Takes over the caller's va_list, which the caller starts and ends.
void CTransportTracer::VPrintLocked(const char* fmt, va_list ap) {
    if (!m_file) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string entry = EntryStamp(local) + VFormat(fmt, ap) + "\r\n";
    // The limit counts the stamp and the line end too, so an entry that is cut loses its closing
    // line break.
    if (entry.size() > kEntryLimit) entry.resize(kEntryLimit);
    WriteLocked(entry);
}

// Write errors are ignored: a trace never stops a transfer.
void CTransportTracer::WriteLocked(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may accept only part of the text, so the loop goes on from the first byte not yet
        // written.
        ssize_t n = ::write(m_file.Get(), text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// The steady clock keeps the intervals right when the system time is changed. Its values mean
// something only as differences, which is why entry stamps use the calendar time instead.
long long CTransportTracer::ClockMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

CSerialTracer::CSerialTracer() : CTransportTracer("TRACER START", "TRACER STOP", kDumpLimit) {}

void CSerialTracer::TraceRead(const void* data, size_t count) { Trace(1, "READ + %.3f seconds", data, count); }

void CSerialTracer::TraceWrite(const void* data, size_t count) {
    Trace(2, "WRITE + %.3f seconds", data, count);
}

// Bytes of one direction often arrive in several pieces; they run on under one header until the
// direction changes. The header's seconds therefore span from the previous change of direction,
// not from the last piece.
void CSerialTracer::Trace(int direction, const char* header, const void* data, size_t count) {
    if (!IsOn()) return;
    std::lock_guard lock(m_lock);
    if (m_lastDirection != direction) {
        // Stored under the lock together with the header, so two threads cannot both see the same
        // change and write it twice.
        m_lastDirection = direction;
        TraceHeaderLocked(header, nullptr);
    }
    DumpLocked(data, count);
}

// Both header formats must take a string and then a double, because TraceTransfer passes the kind
// of transfer ahead of the seconds.
CSocketTracer::CSocketTracer(const char* startLine, const char* stopLine, const char* readHeader,
                             const char* writeHeader)
    : CTransportTracer(startLine, stopLine, kDumpLimit), m_readHeader(readHeader), m_writeHeader(writeHeader) {}

// `kind` is printed in front of the header's own word, so "X" with the client's read header gives
// "XREAD_CS + 0.250 seconds" after a quarter of a second.
void CSocketTracer::TraceRead(const char* kind, const void* data, size_t count) {
    TraceTransfer(m_readHeader, kind, data, count);
}

void CSocketTracer::TraceWrite(const char* kind, const void* data, size_t count) {
    TraceTransfer(m_writeHeader, kind, data, count);
}

// The client and server tracers differ only in their texts: the _CS and _SS marks tell the two
// sides apart when reading a trace.
CClientSocketTracer::CClientSocketTracer()
    : CSocketTracer("CLIENT SOCKET TRACER START", "CLIENT SOCKET TRACER STOP", "%sREAD_CS + %.3f seconds",
                    "%sWRITE_CS + %.3f seconds") {}

CServerSocketTracer::CServerSocketTracer()
    : CSocketTracer("SERVER SOCKET TRACER START", "SERVER SOCKET TRACER STOP", "%sREAD_SS + %.3f seconds",
                    "%sWRITE_SS + %.3f seconds") {}

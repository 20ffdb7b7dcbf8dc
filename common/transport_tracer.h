#pragma once
// Trace files of the transports: every byte sent and received, in hexadecimal, under a header
// line with the time and the seconds since the previous header. Off (no file) costs one check
// per transfer. The file is ASCII with "\r\n" line ends, only ever appended to.
#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/unique_fd.h"

// The line and dump writer the three tracers share.
class CTransportTracer {
public:
    virtual ~CTransportTracer();
    CTransportTracer(const CTransportTracer&) = delete;
    CTransportTracer& operator=(const CTransportTracer&) = delete;

    // fileName: 8-bit path, or null to leave the tracer off. A file that cannot be opened
    // leaves the tracer off as well.
    void Open(const char* fileName);
    bool IsOn() const { return m_on.load(std::memory_order_relaxed); }
    // One entry: two empty lines, the time stamp, the text, a line end; cut to 3000 bytes.
    void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The bytes as "%02X " each after the last entry; past the tracer's limit " ... " ends it.
    void Dump(const void* data, size_t count);

    static constexpr size_t kEntryLimit = 3000;
    // "\r\n\r\n05.03.26 14:07:09 " for that local time.
    static std::string EntryStamp(const std::tm& local);
    // The dump text of count bytes under a limit of limit characters.
    static std::string DumpText(const void* data, size_t count, size_t limit);

protected:
    CTransportTracer(const char* startLine, const char* stopLine, size_t dumpLimit);
    // A header (fmt takes the kind when given, then the seconds) followed by the dump.
    void TraceTransfer(const char* fmt, const char* kind, const void* data, size_t count);
    void TraceHeaderLocked(const char* fmt, const char* kind);
    void DumpLocked(const void* data, size_t count);
    std::mutex m_lock;  // entries of the port or event thread and of a sender do not mix

private:
    void PrintLocked(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void VPrintLocked(const char* fmt, va_list ap);
    void WriteLocked(const std::string& text);
    long long ClockMs() const;

    const char* m_startLine;
    const char* m_stopLine;
    size_t m_dumpLimit;
    UniqueFd m_file;
    std::atomic<bool> m_on{false};
    long long m_lastHeader = 0;
};

class CSerialTracer : public CTransportTracer {
public:
    CSerialTracer();
    ~CSerialTracer() override = default;
    static constexpr size_t kDumpLimit = 2900;
    // A header only when the direction changes; same-direction transfers share its line.
    void TraceRead(const void* data, size_t count);
    void TraceWrite(const void* data, size_t count);

private:
    void Trace(int direction, const char* header, const void* data, size_t count);
    int m_lastDirection = 0;  // 0 none, 1 read, 2 write
};

// Socket tracers: kind is "TCP" or "UDP"; every transfer has its own header.
class CSocketTracer : public CTransportTracer {
public:
    static constexpr size_t kDumpLimit = 12288;
    void TraceRead(const char* kind, const void* data, size_t count);
    void TraceWrite(const char* kind, const void* data, size_t count);

protected:
    CSocketTracer(const char* startLine, const char* stopLine, const char* readHeader, const char* writeHeader);

private:
    const char* m_readHeader;
    const char* m_writeHeader;
};

class CClientSocketTracer : public CSocketTracer {
public:
    CClientSocketTracer();
    ~CClientSocketTracer() override = default;
};

class CServerSocketTracer : public CSocketTracer {
public:
    CServerSocketTracer();
    ~CServerSocketTracer() override = default;
};

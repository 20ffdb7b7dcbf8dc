#pragma once
// The VM 8117/8119 register as the server meets it: on a pty (framed messages with the eighth
// bit carried apart, an XOR check and single control bytes) or as UDP datagrams on a loopback
// address, plus the register's TCP side for whole files in 512-byte blocks.
//
// The register keeps its goods and client tables, the files loaded into it, its receipt journal
// (read back four records a message or as one file), its status word, the lines it printed and
// the payments it took. The test makes it report receipt steps and ask its questions (goods,
// clients, goods by price, the payment dialogue) and reads the server's answers. Anything the
// server sends against the protocol (a bad check, an unknown command, a wrong length, an answer
// nobody asked for) is a violation.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

// The 13-byte code field at `at`, read from its last byte, zero bytes skipped.
std::string ReversedCode(const std::string& bytes, size_t at);
// The register's frame of a message (its own encoder).
std::string Vm8117Frame(const std::string& message);

struct Vm8117State {
    uint32_t factory = 12345678;
    uint8_t deviceKind = 2;
    uint8_t firmware = 0x30;
    uint16_t status = 0x8000;
    uint32_t receiptNumber = 41;
    uint32_t drawer = 150000;
    std::map<std::string, std::string> goods;      // code -> 64-byte record
    std::map<std::string, std::string> clients;    // code -> 128-byte record
    std::map<uint8_t, std::string> files;          // kind -> content
    std::vector<std::string> journal;              // 32-byte records, read back by 0A 02
    std::vector<std::string> printed;              // 03 01, 03 02 and 03 03 texts
    std::vector<std::pair<uint8_t, uint32_t>> payments;  // 04 04 kind, amount
    int goodsCleared = 0;
    int goodsLoadsEnded = 0;
    int zReports = 0;
    int eights = 0;
};

class Vm8117Sim : public DeviceEndpoint {
public:
    static constexpr size_t kLineWidth = 18;
    static constexpr size_t kColumnWidth = 20;

    explicit Vm8117Sim(PtyPair& pty);
    // state, and the widths SetWidths takes: the register as it is from the first byte it reads.
    // One put on a line the server already writes to is made so (a device made again asks who is
    // there as it opens the line); set later, the server's first bytes could find it another.
    Vm8117Sim(PtyPair& pty, Vm8117State state, size_t lineWidth, size_t columnWidth);
    // UDP on a loopback address and port of its own (the server talks to that port number).
    Vm8117Sim(const char* address, int port);
    ~Vm8117Sim() override;

    const std::string& Address() const { return m_address; }

    // The server's commands, each message whole, in order.
    std::vector<std::string> Commands() const;
    size_t CommandCount() const;
    bool WaitCommands(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    Vm8117State State() const;
    void Edit(const std::function<void(Vm8117State&)>& change);
    // The answer status the register gives to a command (class, type), once or `count` times.
    void Refuse(uint8_t cls, uint8_t type, uint8_t status, int count = 1);
    // The refusals of that command still to come are not given.
    void StopRefusing(uint8_t cls, uint8_t type);
    // While on, the payment and annulment commands (04 04, 04 0A) are answered with status 32: the
    // register's exchange with the tax office's unit is unfinished.
    void SetUnitBusy(bool busy);
    // The next command (class, type) is answered once with another answer type, status 0.
    void AnswerAs(uint8_t cls, uint8_t type, uint8_t answerType);
    // Sends SYN bytes while the next command waits, one per `gap`, `count` times.
    void BusyOnNext(int count, std::chrono::milliseconds gap);
    // The register acknowledges the server's answers to its requests (or, off, loses them).
    void SetAckReplies(bool on);
    // The next command is interrupted with ENQ instead of an answer (the server sends it again).
    void InterruptNext();
    // The line width the register expects (03 01/02) and the column width (03 03).
    void SetWidths(size_t line, size_t column);

    // ---- the register speaks first
    // A class 1 type 1 report of a receipt record (32 or 80 bytes) with its sequence number.
    void Report(uint16_t sequence, const std::string& record);
    // Class 1 type 2: the clock report.
    void ClockReport();
    // A class 2 request (type, data); the server's answer arrives in Replies().
    void Ask(uint8_t type, const std::string& data);
    // Raw bytes from the register (a control byte, a broken frame).
    void SendRaw(const std::string& bytes);
    std::vector<std::string> Replies() const;
    // Until Replies() holds `n`; `limit` grows with the test's scale (tests/sim/harness/test_scale.h).
    bool WaitReplies(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    // Control bytes the server sent (ACK, NAK).
    std::string ControlBytes() const;

private:
    void OnBytes(const std::string& bytes) override;
    void OnMessage(const std::string& m);
    void OnControl(uint8_t b);
    void Send(const std::string& message, bool answer);
    std::string Handle(const std::string& m);   // the answer of a command, empty for none

    const bool m_serial;
    const std::string m_address;
    std::string m_rx;
    Vm8117State m_st;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_replies;
    std::map<uint8_t, int> m_asked;              // requests still without the server's answer
    std::string m_control;
    std::map<std::pair<uint8_t, uint8_t>, std::deque<uint8_t>> m_refusals;
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> m_answerTypes;
    int m_busyCount = 0;
    bool m_unitBusy = false;
    bool m_interrupt = false;
    bool m_ackReplies = true;
    std::chrono::milliseconds m_busyGap{0};
    size_t m_lineWidth = kLineWidth;
    size_t m_columnWidth = kColumnWidth;
    std::string m_lastSent;                      // the register's last frame, sent again on NAK
    int m_resends = 0;
    bool m_awaitingAck = false;                  // a register message waits for the server's ACK
    mutable std::condition_variable m_changed;
};

// The register's TCP side of the block transfer (same address and port number as its UDP link).
class Vm8117BlockSim : public DeviceEndpoint {
public:
    Vm8117BlockSim(const char* address, int port);
    ~Vm8117BlockSim() override;

    // The history file handed out by the next downloads, then status 0x08 (no file).
    void SetHistory(const std::vector<std::string>& records32);
    // Uploaded files by kind.
    std::map<uint8_t, std::string> Files() const;
    std::vector<std::string> Headers() const;
    // The next upload: the register hangs up after this many blocks (0: on the header, unanswered).
    void HangUpAfterBlocks(int blocks);
    // The next `count` downloads break off halfway and the register hangs up.
    void CutDownloads(int count);
    void SetDownloadStatus(uint8_t status);

private:
    void OnBytes(const std::string& bytes) override;

    int m_connection = 0;
    std::string m_in;
    std::vector<std::string> m_headers;
    std::map<uint8_t, std::string> m_files;
    std::deque<std::string> m_history;           // files still to hand out
    int m_hangUpAfter = -1;
    int m_cutDownloads = 0;
    uint8_t m_downloadStatus = 0;
    size_t m_expect = 0;
    uint8_t m_kind = 0;
};

}  // namespace sim

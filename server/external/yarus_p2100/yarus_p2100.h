#pragma once
// The Yarus P2100 payment terminal's link. Two directions at once:
// - operations go as UDP datagrams to the terminal's port 5757 and come back as UDP answers,
//   paired by a sequence number (one per datagram) and the request's unique number UN;
// - the terminal connects to the server's TCP port (the same number as the server's UDP port)
//   and sends its slips, each ended by 0x04 and acknowledged with 0x04; the first character
//   is the message's kind.
//
// Request (little-endian, 19 bytes): sequence (4), UN (8: the low and high halves of the time
// in seconds taken when the payment starts), operation (1), amount (signed 4), currency (2). A
// repeat after a busy answer carries only the first 12 bytes. Answer: sequence (4), status
// (1), UN (8), data (0 to 139).
//
// Both numbers go on from one device made for a terminal to the next (an EQ_UPDATE, a reload):
// an answer to a datagram of the one before, late or delivered twice, never matches a datagram
// of the next, and no two requests of the process to one terminal share a UN.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "server/transport/server_socket.h"

enum YarusOperation : uint8_t {
    kYarusSale = 0,
    kYarusRefund = 1,
    kYarusCancel = 4,
    kYarusCloseDay = 240,
    kYarusService = 241,
};

enum YarusStatus : uint8_t {
    kYarusRefused = 0,
    kYarusAskAgain = 1,
    kYarusDone = 2,
    kYarusTerminalBusy = 3,
};

// The exchange's outcomes (lastError of the device).
enum YarusError : int {
    kYarusOk = 0,
    kYarusUnknownHost = 1,
    kYarusSendFailed = 2,
    kYarusNotDone = 3,
    kYarusBusy = 4,
    kYarusBadLength = 251,
    kYarusWrongUn = 252,
    kYarusDataTooLong = 253,
    kYarusUnknownStatus = 254,
    kYarusNoAnswer = 255,
};

constexpr int kYarusTerminalPort = 5757;
constexpr size_t kYarusRequestSize = 19;
constexpr size_t kYarusRepeatSize = 12;
constexpr size_t kYarusMaxDatagram = 200;
constexpr size_t kYarusMaxData = 139;
constexpr int kYarusSendsPerCycle = 6;
constexpr char kYarusEndOfMessage = 0x04;
// A slip longer than this is no slip: its connection is closed and the bytes dropped.
constexpr size_t kYarusMaxMessage = 65536;

std::string BuildYarusRequest(uint32_t sequence, uint64_t un, uint8_t operation, int32_t amount, uint16_t currency);

// The slip as the register prints it: see the .cpp for the rules. width: the register's
// printer width (netNumber).
std::string LayoutSlip(const std::string& text, int width);

class CYarusP2100 : public IServerSocketEvents {
public:
    explicit CYarusP2100(const std::string& address);

    // One operation; data gets the answer's data on success.
    int Exchange(uint64_t un, uint8_t operation, int32_t amount, uint16_t currency, std::string& data);

    void OnReceive(int connection, const char* data, size_t length) override;
    void OnReceiveFrom(const sockaddr_in* sender, socklen_t senderLength, const char* data, size_t length) override;
    void OnError(const char* text) override;

    // One slip message from the terminal (its kind first), without the 0x04.
    virtual void OnMessage(const std::string& message) = 0;

    uint32_t Address() const { return m_address; }

protected:
    // A new request's unique number: the time in seconds, or one more than this terminal's last
    // number when a request starts within the same second, so that the terminal never takes a
    // request for the one before it.
    uint64_t NextUn();

    // The owner's listening socket; set once by the owner, which holds it as its last member.
    CServerSocket* m_socket = nullptr;

private:
    // The last sequence number and UN this process sent to a terminal, kept for the process's
    // life by the terminal's address.
    struct Numbers {
        std::atomic<uint32_t> sequence{0};
        std::atomic<uint64_t> un{0};
    };
    static Numbers& NumbersOf(uint32_t address);

    uint32_t m_address = 0;   // network order; 0 when the address did not resolve
    Numbers& m_numbers;

    std::mutex m_lock;   // guards the answer and the sequence
    std::condition_variable m_answered;
    uint32_t m_sequence = 0;   // of this device's last datagram
    bool m_hasAnswer = false;
    std::string m_answer;   // after the sequence number

    std::mutex m_messageLock;
    struct Pending {
        int connection = 0;
        std::string bytes;
    };
    std::map<int, Pending> m_messages;   // by connection slot, until its 0x04
};

#pragma once
// The Mera scale link (CMera): 256-byte blocks on a serial line, each step confirmed by an echo.
//
// A transfer that starts a command sends ten zero bytes and the command byte (07 goods, 08 label
// template) and waits for the byte's echo; then the block; then '?' (more blocks follow, no echo
// awaited) or '!' (the last block, whose echo ends the transfer).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "server/transport/serial.h"

enum MeraByte : uint8_t {
    kMeraGoods = 0x07,
    kMeraTemplate = 0x08,
    kMeraMore = '?',
    kMeraFinish = '!',
};

constexpr size_t kMeraBlockSize = 256;
constexpr size_t kMeraLineWidth = 24;
constexpr uint64_t kMeraMaxPrice = 999999;
constexpr uint64_t kMeraMaxDays = 9999;

// Texts in code page 1251.
struct MeraPlu {
    std::string name1, name2;
    std::string code;
    uint32_t price = 0;
    uint32_t shelfDays = 0;
};

// The barcode text: five '0', the prefix when there is one, the goods code '0'-padded to fill 12.
std::string MeraBarcode(uint8_t prefix, const std::string& code);
// The characters of the goods code that the barcode holds after the prefix.
size_t MeraCodeWidth(uint8_t prefix);
std::string MeraPluBlock(const MeraPlu& plu, uint8_t prefix);
std::string MeraTemplateBlock(const std::string& bottomLine);

class CMera : public ISerialEvents {
public:
    enum class Position { Only, First, Middle, Last };

    explicit CMera(CSerial& port) : m_port(port) {}

    // One block; command 0 sends none. True when every awaited echo came.
    bool Transfer(uint8_t command, const std::string& block, bool finish);
    bool WritePlu(const MeraPlu& plu, Position position);

    void OnReceive(const char* data, size_t length) override;
    void OnTimeout() override;

    uint8_t prefix = 0;

private:
    // Writes one byte and waits for its echo.
    bool Confirmed(uint8_t byte);

    CSerial& m_port;
    std::mutex m_lock;
    std::condition_variable m_echoed;
    uint8_t m_awaited = 0;  // under m_lock
    bool m_busy = false;    // under m_lock
    bool m_error = false;   // under m_lock
};

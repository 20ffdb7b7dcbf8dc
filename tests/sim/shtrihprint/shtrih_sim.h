#pragma once
// A Shtrih-Print label scale on a pty (serial link: NAK or ACK to ENQ, frames with an LRC,
// acknowledged both ways) or on a UDP port (0x06 or 0x0B to ENQ, frames without LRC or
// acknowledgements). It keeps what it is sent decoded field by field (goods, message lines,
// settings, shop text lines) and plays its counters and its clearing. A frame with a wrong LRC,
// an unknown command, a wrong length or a wrong password is a violation.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct ShtrihGoods {
    uint32_t code = 0, price = 0;
    std::string name1, name2;
    uint16_t shelfLife = 0, messageNumber = 0;
    uint8_t flags = 0, day = 0, month = 0, year = 0;
};

struct ShtrihCounter {
    uint32_t sum = 0, quantity = 0;
};

class ShtrihPrintSim : public DeviceEndpoint {
public:
    explicit ShtrihPrintSim(PtyPair& pty, std::string password = "0030");
    // On a UDP port of its own.
    explicit ShtrihPrintSim(std::string password = "0030");
    ~ShtrihPrintSim() override;

    std::map<uint16_t, ShtrihGoods> Goods() const;
    // Message lines by goods number, line 1 first.
    std::map<uint16_t, std::map<uint8_t, std::string>> Messages() const;
    void SetCounter(uint16_t goods, ShtrihCounter counter);
    void SetCapacities(uint16_t goods, uint16_t messages, uint8_t linesPerMessage);
    // A setting by its read command (0x2C, 0x70 ...), or the status bytes 33, 35 and the weight change.
    uint8_t Setting(uint8_t readCode) const;
    void SetSetting(uint8_t readCode, uint8_t value);
    uint8_t Printing() const;
    uint8_t Packing() const;
    uint16_t WeightChange() const;
    std::array<uint8_t, 3> Prefixes() const;
    std::string TextLine(int line) const;
    void SetTextLine(int line, const std::string& text);
    // Clearing takes this many short-status polls; failed: ends with the failure bit.
    void SetClearing(int polls, bool failed);
    // Network only: the scale answers ENQ with busy (0x0B).
    void SetBusy(bool busy);
    // Network only: before each answer, another sender sends an answer that refuses the command.
    void SetStrangerAnswers(bool on);
    // Answers carry another command's code.
    void SetOtherCommandAnswers(bool on);
    // Every command message (code first, the password as sent), in order.
    std::vector<std::string> Commands() const;
    int Enquiries() const;

protected:
    void OnBytes(const std::string& bytes) override;

private:
    void OnSerialByte(uint8_t byte);
    void OnMessage(const std::string& message);
    std::string Respond(const std::string& m);
    void SendAnswer(const std::string& message);

    const bool m_serial;
    const std::string m_password;
    std::string m_rx;
    std::string m_pending;  // serial: the answer frame not yet acknowledged
    std::map<uint16_t, ShtrihGoods> m_goods;
    std::map<uint16_t, std::map<uint8_t, std::string>> m_messages;
    std::map<uint16_t, ShtrihCounter> m_counters;
    std::map<uint8_t, uint8_t> m_settings;
    uint8_t m_printing = 1, m_packing = 0;
    uint16_t m_weightChange = 0;
    std::array<uint8_t, 3> m_prefixes{};
    std::string m_lines[2];
    uint16_t m_goodsCapacity = 1000, m_messageCapacity = 100;
    uint8_t m_linesPerMessage = 8;
    int m_clearPolls = 0, m_clearLeft = 0;
    bool m_clearFails = false;
    uint8_t m_clearing = 0, m_clearFailed = 0;
    bool m_busy = false;
    bool m_stranger = false;
    bool m_otherCode = false;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_found;
    int m_enquiries = 0;
};

}  // namespace sim

#pragma once
// A Massa-K VPM label scale: on a pty, or on TCP at 127.0.0.<octet>:<port> with its probe answered
// on UDP at the same address and port. It takes frames F8 55 CE, length, command, data, check;
// answers a probe (00) with its 34-byte frame, takes files written block by block (82) and gives
// them back (85). It keeps the goods file decoded record by record, the shop text and captions
// of the message file, the two barcode templates and the layouts. What breaks the protocol is a
// violation.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct VpmSimGoods {
    int kind = 0;               // byte 6: 3 piece goods, 1 weighed
    int unit1 = 0, unit2 = 0;   // bytes 8 and 9
    uint32_t price = 0;
    uint32_t itemCode = 0;
    int year = 0, month = 0, day = 0;
    int64_t shelfMinutes = 0;
    std::string name1, name2;   // code page 1251
    std::vector<std::string> lines;
    size_t size = 0;
};

struct VpmSimBlock {
    unsigned type = 0, number = 0, count = 0;
    size_t size = 0;
};

uint16_t VpmSimCheck(const std::string& bytes);
std::string VpmSimFrame(uint8_t command, const std::string& data);

class VpmSim : public DeviceEndpoint {
public:
    explicit VpmSim(PtyPair& pty);
    // TCP and the UDP probe port on 127.0.0.<octet>:<port>; Port() (or ProbePort()) is 0 when taken.
    VpmSim(int octet, int port);
    ~VpmSim() override;

    int ProbePort() const;
    // The UDP side's faults; stranger: probe answers come from another port.
    DeviceEndpoint* ProbeEndpoint();
    void SetProbeFromStranger(bool stranger);

    std::map<uint32_t, VpmSimGoods> Goods() const;
    std::vector<VpmSimBlock> Blocks() const;
    // A written file's whole bytes (blocks put together); none when not written.
    std::map<unsigned, std::string> Files() const;
    // Message file texts by (message, field).
    std::map<std::pair<unsigned, unsigned>, std::string> Messages() const;
    std::vector<std::string> Templates() const;
    int Probes() const;
    // Writes are answered 'C'.
    void RefuseWrites(bool refuse);
    // Answers go as command F0.
    void AnswerError(bool error);
    void SetFile(unsigned type, const std::string& bytes);

protected:
    void OnBytes(const std::string& bytes) override;

private:
    class UdpSide;
    std::string ProbeAnswer();
    void Handle(const std::string& body);
    std::string WriteBlock(const std::string& data);
    std::string ReadBlock(const std::string& data);
    void FileDone(unsigned type);
    void DecodeGoods(const std::string& file);
    void DecodeMessages(const std::string& file);
    void DecodeTemplates(const std::string& file);

    std::string m_rx;
    std::unique_ptr<UdpSide> m_probe;
    std::map<uint32_t, VpmSimGoods> m_goods;
    std::vector<VpmSimBlock> m_blocks;
    std::map<unsigned, std::string> m_files;
    std::string m_building;
    unsigned m_buildType = 0, m_buildNext = 0, m_buildCount = 0;
    std::map<std::pair<unsigned, unsigned>, std::string> m_messages;
    std::vector<std::string> m_templates;
    int m_probes = 0;
    bool m_refuse = false;
    bool m_error = false;
};

}  // namespace sim

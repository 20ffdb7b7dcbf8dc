#pragma once
// An Aclas LS-2615E label scale on UDP port 5001 of 127.0.0.<octet>. It takes log-on (password
// 70 82 95 31 and a BCD date and time), log-off, the identification read, the two range requests
// (the first of which clears its goods memory), 64-byte goods records and 256-byte text blocks,
// and acknowledges each with 02 (the identification with its 259-byte datagram). Requests
// outside a session, of a wrong length or with a wrong password are violations.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/harness/device_endpoint.h"

namespace sim {

struct AclasGoods {
    std::string record;             // the 64 bytes as sent
    std::string name;               // up to its zero bytes, code page 1251
    std::vector<std::string> lines;  // of its text block, when one came
    std::string textBlock;
};

class AclasSim : public DeviceEndpoint {
public:
    explicit AclasSim(int octet);
    ~AclasSim() override;
    int Octet() const { return m_octet; }

    std::map<uint32_t, AclasGoods> Goods() const;
    // Each request's command and sub-code ("14.1", "11.0", "98.1234"), in order.
    std::vector<std::string> Requests() const;
    void SetIdent(const std::string& text);
    // Acknowledgements go from another address's port than the scale's.
    void AnswerFromStranger(bool on);

protected:
    void OnBytes(const std::string& bytes) override;

private:
    std::string Handle(const std::string& d);

    std::map<uint32_t, AclasGoods> m_goods;
    std::vector<std::string> m_requests;
    std::string m_ident = "LS2615";
    bool m_loggedOn = false;
    bool m_stranger = false;
    const int m_octet;
};

}  // namespace sim

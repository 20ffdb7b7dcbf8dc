#pragma once
// CSAclas: the Aclas LS-2615E label scale (equipment type 61) as a device of the server. Over a
// log-on session it clears the scale's goods memory before a full load and loads the device's
// goods list with their text blocks (SEND_PLU), and answers GET_INFO with its identification.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/aclas/aclas.h"

class CSAclas final : public ICashReg, public CPinnacle {
public:
    static constexpr int kEqType = 61;
    static constexpr int kCapacity = 99999;
    static constexpr int kExchangeFailed = 1;

    // settings: the row's eqInfo (AclasInfoFields).
    CSAclas(int eqId, const char* sectionId, int penny, uint8_t eqMode, const AclasSettings& settings);
    ~CSAclas() override;

    CClientSocket* GetClientSocket() override { return this; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    // GET_INFO logs on, asks and logs off: never in the middle of a load's session.
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;

private:
    bool Answering() override { return Answered(); }
    const AclasSettings m_settings;
    // Last, so destroyed first; the scale has no serial line, the link only keeps a reference.
    CSerial m_port{this};
};

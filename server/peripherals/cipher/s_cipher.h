#pragma once
// CSCipher711 and CSCipher8000: the Cipher data terminals (equipment types 19 and 36) as devices
// of the server. SEND_PLU loads the goods list into the terminal, GET_HISTORY reads the documents
// collected on it into history, GET_INFO reads its serial number. The CPT-8000 aligns the
// terminal's baud rate with the port's each time the port opens (start, EQ_UPDATE:, the
// watchdog's reopen); a terminal that echoes at no rate leaves its port closed.
#include <string>

#include "server/device/cash_reg.h"
#include "server/peripherals/cipher/cipher.h"

class CSCipher711 : public ICashReg, public CCipher711 {
public:
    static constexpr int kEqType = 19;

    CSCipher711(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t version);
    ~CSCipher711() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }
    void OnError(const char* text) override;

    std::string SerialText() const { return m_serialText; }

protected:
    CSerial& Port() override { return m_port; }
    virtual const char* Model() const;

private:
    bool Answering() override { return Answered(); }
    bool ImportRecords(long total);
    bool StoreRecord(const cipher::CollectedRecord& record);
    void DropImport();

    std::string m_serialText;
    SysTime m_importStamp{};
    // Last: the port thread ends before the rest of the device goes.
    CSerial m_port;
};

class CSCipher8000 final : public CSCipher711 {
public:
    static constexpr int kEqType = 36;
    using CSCipher711::CSCipher711;
    std::string GetName() override;
    bool OnOpened() override;

protected:
    const char* Model() const override;
};

// The serial text of the terminal's serial number: its first 8 characters padded on the left
// with '0', each character that is not a digit replaced by '0' + its code modulo 10.
std::string CipherSerialText(const std::string& serial);

#pragma once
// CSLadogaON: the Lota ON register (equipment type 8) as a device of the server. SEND_PLU clears
// the register's goods table and writes the device's goods within the model's capacity;
// GET_HISTORY reads the sales journal (or, on the model without one, the goods counters) into
// history and then clears the register; SERVICE reads and writes its configuration and clears
// its goods or journal. The register never speaks on its own, so the record hooks (port thread)
// are the only users of the device's own connection while a command waits.
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/lota_on/lota_on.h"

class CSLadogaON;

class CSLadogaONHistoryDispatcher : public CLadogaONHistoryDispatcher {
public:
    explicit CSLadogaONHistoryDispatcher(CSLadogaON* device);
    bool OnRecord(std::string_view record) override;

private:
    CSLadogaON* m_device;
};

class CSLadogaONPluDispatcher : public CLadogaONPluDispatcher {
public:
    explicit CSLadogaONPluDispatcher(CSLadogaON* device);
    bool OnRecord(const std::string& code, const std::string& name, double quantity, double price,
                  uint8_t byte) override;

private:
    CSLadogaON* m_device;
};

class CSLadogaON final : public ICashReg, public CLadogaON {
public:
    static constexpr int kEqType = 8;

    CSLadogaON(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t netNumber);
    ~CSLadogaON() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;

    void OnError(const char* text) override;

    // Record hooks (port thread, exchange lock held).
    bool StoreJournalRecord(std::string_view record);
    bool StoreCounter(const std::string& code, double quantity, double price, uint8_t department);

private:
    void Log(const std::string& text);
    bool StoreSale(std::string_view r);
    bool StoreDiscount(std::string_view r);
    bool StoreClose(std::string_view r);

    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

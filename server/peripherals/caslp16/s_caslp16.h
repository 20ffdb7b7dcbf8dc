#pragma once
// CSCaslp16: the CAS LP-1.6 label scale (equipment type 33) as a device of the server. It loads
// the goods list with an optional message of eight lines per goods (SEND_PLU), reads the sales
// counters of every goods into the history and clears them on the scale (GET_HISTORY), answers
// GET_INFO with the configured factory number once the scale answers, and reads and writes
// eight settings (SERVICE GET_CONFIG, SET_CONFIG:).
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/scale_goods.h"
#include "server/peripherals/caslp16/caslp16.h"

class CSCaslp16 final : public ICashReg, public CCaslp16 {
public:
    static constexpr int kEqType = 33;
    static constexpr int kCapacity = 4000;

    CSCaslp16(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint8_t address, bool tcp,
              const std::string& factoryNumber);
    ~CSCaslp16() override;

    CSerial* GetSerial() override { return SerialPart(); }
    CClientSocket* GetClientSocket() override { return SocketPart(); }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;

    const std::string factoryNumberText;

private:
    bool Answering() override { return Answered(); }
    bool Step(int result);
    bool SendGoods(const OfflinePluRecord& row);
    bool ReadCounter(const OfflinePluRecord& row);
    bool GetConfig(std::string& answer);
    bool SetConfig(const std::string& payload);

    bool m_historyMode = false;
    devkit::CScaleHistoryWalk m_history;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

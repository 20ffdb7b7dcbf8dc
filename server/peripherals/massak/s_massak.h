#pragma once
// CSMassa: the Massa-K VP-15T label scale (equipment type 13) on a serial line as a device of the
// server. It loads the device's goods list with as many message lines as the label holds
// (SEND_PLU), reads the scale's sales totals into the history table (GET_HISTORY), reads and
// writes the label format and the settings record (SERVICE GET_CONFIG, SET_CONFIG:) and answers
// GET_INFO with the factory number when the scale answers.
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/scale_goods.h"
#include "server/peripherals/massak/massak.h"

class CSMassa final : public ICashReg, public CMassa {
public:
    static constexpr int kEqType = 13;
    static constexpr int kHistoryCapacity = 999;

    CSMassa(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber);
    ~CSMassa() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    void OnError(const char* text) override;

    // Goods capacity and message lines per item for a label format letter and length.
    static void Capacity(char letter, unsigned length, int& goods, size_t& lines);

private:
    bool Answering() override { return Answered(); }
    bool SendGoods(const OfflinePluRecord& row);
    bool ReadTotal(const OfflinePluRecord& row);
    bool SetConfig(const std::string& payload);

    const std::string m_factoryNumberText;
    bool m_historyMode = false;
    size_t m_lines = 0;
    devkit::CScaleHistoryWalk m_history;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};

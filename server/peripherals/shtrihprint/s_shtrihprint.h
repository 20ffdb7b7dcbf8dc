#pragma once
// CSShtrihPrint: the Shtrih-Print label scale (equipment type 48) as a device of the server. It
// loads the goods list with up to eight message lines per goods (SEND_PLU), reads the scale's
// sales counters per goods into the history (GET_HISTORY), answers GET_INFO with the factory
// number, and runs the service dialog's sub-commands: twenty settings (GET_CONFIG, SET_CONFIG:),
// clearing the goods (CLEAR_PLU) and the totals (CLEAR_HISTORY).
#include <cstdint>
#include <string>

#include "server/device/cash_reg.h"
#include "server/devkit/scale_goods.h"
#include "server/peripherals/shtrihprint/shtrihprint.h"

class CSShtrihPrint final : public ICashReg, public CShtrihPrint {
public:
    static constexpr int kEqType = 48;

    CSShtrihPrint(int eqId, const char* sectionId, int penny, uint8_t eqMode, long passwordNumber, bool network,
                  const std::string& factoryNumber);
    ~CSShtrihPrint() override;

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

    // The password text of a password number; the fallback for numbers of five digits and more
    // is the registry value ShtrihPrintPassword (HKLM) when set.
    static std::string PasswordText(long number);

    const std::string factoryNumberText;

private:
    bool Answering() override { return Answered(); }
    // The message of a command with its password.
    std::string WithPassword(uint8_t code, std::string_view data = {}) const;
    // A command whose answer must have answerSize bytes (0: any).
    int Run(std::string_view message, size_t answerSize, std::string* answer = nullptr);
    bool Step(int result);
    bool ReadStatus();
    bool SendGoods(const OfflinePluRecord& row);
    bool ReadCounter(const OfflinePluRecord& row);
    bool GetConfig(std::string& answer);
    bool SetConfig(const std::string& payload);
    bool Clear(uint8_t code, uint8_t runningBit, uint8_t failedBit);

    uint16_t m_goodsCapacity = 0;
    uint16_t m_messageCapacity = 0;
    uint8_t m_linesPerMessage = 0;
    bool m_historyMode = false;
    devkit::CScaleHistoryWalk m_history;
    std::string m_status;  // the last status answer (command 0x11)
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};

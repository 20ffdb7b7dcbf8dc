#pragma once
// The Sarment-ПЛВ exchange (equipment type 45): SEND_PLU and SEND_CLIENT write one desk's goods
// and discount cards into DBF tables of the data folder and raise the flags that tell the POS
// software to load them; GET_HISTORY imports the desk's shift report into the history and then
// removes the report's tables.
#include <filesystem>
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/sarment/sarment.h"

class CDBFManager;

class CSSarment final : public ICashReg {
public:
    static constexpr int kEqType = 45;

    enum Error : int {
        kReadFailed = 1,
        kBadReportDate = 2,
        kWriteFailed = 6,
        kCreateFailed = 7,
        kDeskBusy = 8,
    };

    CSSarment(int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t desk, const std::string& factoryNumber,
              const std::string& eqInfo);
    ~CSSarment() override;

    std::string GetName() override;
    std::string GetErrorText() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool SendClient(const OfflineClientRecord& client) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;

private:
    enum class Load { Goods, Cards };
    bool RunLoad(Load what, bool markedOnly);
    bool Insert(const char* table, const std::vector<struct DbfAssign>& values);
    bool FinishReceipt(CDBFManager& report, const struct SarmentSale& last, int& progress);
    void Log(const std::string& text);

    const unsigned m_desk;
    std::string m_factoryNumber;   // 8
    SarmentFolders m_folders;
    std::unique_ptr<CDBFManager> m_dbf;   // the data folder while rows are written
};

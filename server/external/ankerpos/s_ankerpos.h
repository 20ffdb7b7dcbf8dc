#pragma once
// The Anker-POS exchange (equipment type 59): SEND_PLU writes one products file into the export
// folder, GET_HISTORY imports every report file of the import folder into the history and
// deletes it. The folders are the two tab-separated parts of eqInfo.
#include <filesystem>
#include <memory>
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/ankerpos/ankerpos.h"

class CDBFManager;

class CSAnkerPos final : public ICashReg {
public:
    static constexpr int kEqType = 59;

    enum Error : int {
        kReadFailed = 1,
        kWriteFailed = 2,
        kCreateFailed = 3,
        kAttributesFailed = 4,
        kMoveFailed = 5,
        kOpenFailed = 6,
        kRecordFailed = 7,
        kDeleteFailed = 8,
    };

    CSAnkerPos(int eqId, const char* sectionId, int penny, uint8_t mode, const std::string& factoryNumber,
               const std::string& eqInfo);
    ~CSAnkerPos() override;

    std::string GetName() override;
    std::string GetErrorText() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;

    const std::filesystem::path& ExportFolder() const { return m_export; }
    const std::filesystem::path& ImportFolder() const { return m_import; }

private:
    bool ImportFile(const std::filesystem::path& file, const std::vector<std::string>& lines, int& progress);
    bool StoreLine(const AnkerReportLine& line);
    void Log(const std::string& text);

    std::string m_factoryNumber;   // 8
    std::filesystem::path m_export, m_import;
    std::string m_table;           // the products table being written
    std::unique_ptr<CDBFManager> m_dbf;
};

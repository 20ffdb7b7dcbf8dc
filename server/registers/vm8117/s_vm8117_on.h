#pragma once
// CSVM8117ON: a VM 8117 (type 42) or VM 8119 (type 52) register without a link. The server and
// the register meet in a work folder (eqInfo): SEND_PLU writes "TOVAR.KSA", SEND_CLIENT
// "KLIENT.KSA" in the register's record formats, each replaced whole so the register never reads
// half a table; GET_HISTORY imports every history file of the folder (extension 199 or .HST),
// first deleting the history of each file's period so a file read again is not counted twice.
// A history file that is not a whole number of 512-byte blocks is still being written and waits
// for the next GET_HISTORY.
#include <cstdint>
#include <functional>
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/vm8117/receipt_import.h"

class CSqlManager;

enum OfflineError : int {
    kOfflineNoFolder = 1,
    kOfflineFolderMissing = 2,
    kOfflineOpen = 3,
    kOfflineList = 4,
    kOfflineRemove = 5,
    kOfflineWrite = 6,
    kOfflineCreate = 7,
};

inline constexpr char kGoodsFileName[] = "TOVAR.KSA";
inline constexpr char kClientsFileName[] = "KLIENT.KSA";

class CSVM8117ON final : public ICashReg {
public:
    CSVM8117ON(bool model8119, int eqId, const char* sectionId, int penny, uint8_t mode, uint8_t version,
               const std::string& folder);

    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool SendClient(const OfflineClientRecord& client) override;
    bool LoadClients(bool markedOnly) override;
    bool ReadHistory() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void Log(const std::string& text);
    const std::string& Folder() const { return m_folder; }
    int Factory() const { return m_factory; }

private:
    bool Fail(int code);
    bool FolderExists() const;
    // Writes the file built by the road whole; false with the error set.
    bool WriteTable(const char* name, bool done);
    // A table walked from the database into the work folder.
    bool LoadTable(const char* name, const std::function<bool(CSqlManager&)>& walk);
    bool ImportFile(const std::string& name, bool periodPass);

    const bool m_8119;
    std::string m_folder;          // with its trailing separator; empty when not configured
    int m_factory = 0;
    const uint8_t m_version;
    std::string m_table;           // the file of the running load
    bool m_loading = false;
    vm8117::CReceiptImport m_import;
    // The client of the receipt being read. No conversation: a file is read whole within one
    // GET_HISTORY, and the next file begins with its period's opening record, which ends it.
    std::string m_client;
};

#pragma once
// CSTitan: the Titan-A register (equipment type 73) as a device of the server, driven through
// its web interface (CTitan). It opens no link of the server's: every operation first reads the
// register's state (factory number, clock, last journal document), then runs its requests.
// SEND_PLU fills the register's goods table, PRINT_TICKET posts a receipt built from the ticket
// table and reads it back from the journal, GET_HISTORY imports the whole journal (each document
// replaces the rows an earlier import wrote for it), SERVICE runs reports, clock, cash in and out
// and the drawer.
//
// The web-interface accounts and the port come from the server's settings (TitanUser,
// TitanPassword, TitanServiceUser, TitanServicePassword, TitanPort), with the register's factory
// values as defaults; they are never logged.
#include <cstdint>
#include <string>
#include <vector>

#include "server/device/cash_reg.h"
#include "server/devkit/answer_record.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_receipt.h"
#include "server/registers/titan/titan.h"

struct TitanSettings {
    TitanAccount account = kTitanFactoryAccount;
    TitanAccount serviceAccount = kTitanFactoryServiceAccount;
    int port = 80;
    // The settings store's values over the defaults.
    static TitanSettings Load();
};

class CSTitan final : public ICashReg, public CTitan {
public:
    static constexpr int kEqType = 73;
    // Time-out names the tests shorten.
    static constexpr const char* kReceiptPause = "titan.receipt_pause";  // between reads of a posted receipt
    static constexpr const char* kReceiptWait = "titan.receipt";         // how long a posted receipt is looked for

    CSTitan(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& hostText,
            const TitanSettings& settings);

    std::string GetName() override;
    bool SendPlu(const OfflinePluRecord& plu) override;
    bool LoadPlu(bool markedOnly) override;
    bool ReadHistory() override;
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double sum2, double sum3,
                     double sum4, int& number, std::string& date, std::string& time) override;
    bool Service(const std::string& command, std::string& answer, size_t answerSize) override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;
    bool InfoTalks() const override { return true; }

    // The factory number (0 when the state could not be read).
    int ReadState();
    bool ReadLastReceipt(int& number, std::string& date, std::string& time);
    bool ImportDocument(const TitanDocument& doc);
    bool ImportDocumentItems(HistoryRecord& record, const std::u16string& content);

    // A register time (seconds since 1970) as the server's date and time: two hours ahead, as UTC.
    static SysTime RegisterTime(int64_t seconds);
    // The digits of a serial, every other character read as 0.
    static int FactoryNumberOf(const std::u16string& serial);

    int factoryNumber = 0;
    SysTime deviceClock;
    int titanResult = 0;
    std::vector<TitanPluItem> pendingGoods;
    int32_t lastReceiptId = 0;
    bool wholeReceiptDiscount = false;
    bool markedOnlyLoad = false;

private:
    bool Answering() override { return m_answers.Answered(); }
    void OnTransportError(const std::u16string& text) override;
    void Log(const char* text) const;
    // The start of every operation: results cleared, then the state.
    bool Start();
    // Keeps a request step's result; true when it succeeded.
    bool Step(int result) {
        titanResult = m_answers.Keep(result, {kTitanNoAnswer});
        return result == kTitanOk;
    }
    // The payment rows and the closing update of a posted receipt.
    void CloseReceipt(uint8_t kind, double sum2, double sum3, double sum4, int number);

    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool RepeatTicket(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool OpenDrawer(const std::string& args, std::string& answer, size_t size);
    bool DrawerSum(const std::string& args, std::string& answer, size_t size);
    bool Report(const std::string& args, int number);
    bool CashInOut(const std::string& args, int sign);
    // A command's number that is malformed (kErrFormat) or does not fit its field (kErrData).
    bool Refuse(devkit::Fit fit);
    static TicketLineRecord SaleRow(const TicketLineRecord& line);
    bool LineFits(const TicketLineRecord& line);

    devkit::CAnswerRecord m_answers;   // of the results kept by Step and ReadState
    devkit::CFiscalReceipt m_receipt{*this};
    SysTime m_receiptDate;
    std::string m_errorText;
    bool m_refused = false;  // a sub-command the register does not take: the base's answer
    static const devkit::ServiceCommand<CSTitan> kServiceCommands[11];
};

#pragma once
// CSSpark: the Spark-617TF fiscal printer (equipment type 18) as a device of the server. It
// registers a cashier, prints a receipt line by line with one or several payments, and runs
// the reports, the clock, cash in and out and the drawer (SERVICE).
#include <string>

#include "server/devkit/answer_record.h"
#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/spark/spark.h"

class CSSpark final : public devkit::CFiscalPrinter<CSSpark>, public CSpark {
public:
    static constexpr int kEqType = 18;

    CSSpark(int eqId, const char* sectionId, int penny, uint8_t eqMode, int deviceNumber, int accessPassword);
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool RefuseDocumentType() override;
    bool OpenCashier(const std::string& password) override;
    bool CloseCashier() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

private:
    friend class devkit::CFiscalPrinter<CSSpark>;
    static const devkit::ServiceCommand<CSSpark> kServiceCommands[];

    bool StartService() override;

    // Keeps a link result as the last error; true on 0.
    bool Ok(int result);
    bool CancelTicket();
    // A command's number that is malformed (kErrFormat) or outside its field (`outside`).
    bool Refuse(devkit::Fit fit, int outside);
    devkit::Fit LineFits(const TicketLineRecord& line) const;
    bool CashInOut(const std::string& args, int sign);
    bool Report(const std::string& args, std::string& answer, size_t size, const char* name, char kind);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool OpenDrawer(const std::string& args, std::string& answer, size_t size);

    bool Answering() override { return m_answers.Answered(); }

    // The last error came from the link: its negative codes have texts of their own.
    bool m_linkError = false;
    devkit::CAnswerRecord m_answers;   // of the results that went through Ok
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, 4000};
};

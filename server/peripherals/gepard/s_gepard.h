#pragma once
// CSGepard: the Gepard fiscal printer (equipment type 39) as a device of the server.
// PRINT_TICKET assembles the whole receipt from the ticket rows into one document and sends it
// once, so a failure before that leaves the printer untouched. SERVICE runs the reports, the
// clock, cash in and out as documents, the drawer.
#include <string>
#include <vector>

#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/gepard/gepard.h"

class CSGepard final : public devkit::CFiscalPrinter<CSGepard>, public CGepard {
public:
    static constexpr int kEqType = 39;

    CSGepard(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw);
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool RefuseDocumentType() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

    static const char* ResultText(int code);

private:
    friend class devkit::CFiscalPrinter<CSGepard>;
    static const devkit::ServiceCommand<CSGepard> kServiceCommands[];

    bool StartService() override;
    bool Answering() override { return Result() != kGpNoAnswer; }

    // Keeps a device command's result as the last error; true on 0.
    bool Ok(int result);
    bool Fail(int result);
    // A command's number that is malformed (kErrFormat) or outside its field (`outside`).
    bool Refuse(devkit::Fit fit, int outside);
    bool LineFits(const TicketLineRecord& line);
    static devkit::Fit ClockField(const std::vector<std::string>& fields, size_t i, long long hi, long long& value);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool RepeatTicket(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool CashInOut(const std::string& args, char kind);
    bool OpenDrawer(const std::string& args, std::string& answer, size_t size);
    bool DrawerSum(const std::string& args, std::string& answer, size_t size);

    std::string m_factoryNumber;
    unsigned m_day = 0, m_month = 0, m_hour = 0, m_minute = 0;
    int m_year = 0;
    uint8_t m_ticketType = 0;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, 10000};
};

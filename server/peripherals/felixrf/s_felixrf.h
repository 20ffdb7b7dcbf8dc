#pragma once
// CSFelixRF: the Felix-RF fiscal printer (equipment type 24) as a device of the server.
// PRINT_TICKET opens a document, registers the ticket rows, pays and closes it and writes the
// history; the printer keeps its own shift, which a receipt or cash in/out begins when the
// status shows it closed. SERVICE runs the reports, the clock and cash in and out.
#include <string>

#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/felixrf/felixrf.h"

class CSFelixRF final : public devkit::CFiscalPrinter<CSFelixRF>, public CFelixRF {
public:
    static constexpr int kEqType = 24;

    CSFelixRF(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& compsw);
    bool PrintTicketLine(const TicketLineRecord& line) override;
    bool PrintTicket(const std::string& password, uint8_t documentType, double cash, double cheque, double credit,
                     double card, int& number, std::string& date, std::string& time) override;
    bool RefuseDocumentType() override;
    std::string GetErrorText() override;
    void GetInfo(std::string& info, size_t size, int& flag) override;

    void OnError(const char* text) override;

private:
    friend class devkit::CFiscalPrinter<CSFelixRF>;
    static const devkit::ServiceCommand<CSFelixRF> kServiceCommands[];

    bool StartService() override;
    bool Answering() override { return Result() != kRfNoAnswer; }

    bool CancelTicket();
    std::string FactoryField() const;
    // Commands 24 and 28: the factory number, date and time.
    bool ReadIdentity();
    // Begins the shift when the status word shows it closed.
    bool BeginShift();
    // An amount as the printer takes it: roubles with two decimals.
    std::string Money(double amount) const;
    // A command's number that is malformed (kErrFormat) or outside its field (result 12).
    bool Refuse(devkit::Fit fit);
    devkit::Fit Fits(double amount) const;
    devkit::Fit LineFits(const TicketLineRecord& line) const;
    bool Report(const std::string& args, std::string& answer, size_t size, const char* name, int number);
    bool SetClock(const std::string& date, const std::string& time);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool RepeatTicket(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool CashInOut(const std::string& args, int number);

    std::string m_factoryNumber;  // 7 characters
    std::string m_date;           // DDMMYY
    std::string m_time;           // hhmm
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this};
};

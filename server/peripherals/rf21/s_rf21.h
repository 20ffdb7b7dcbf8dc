#pragma once
// CSRF21: the RF-2.1F fiscal printer (equipment type 23) as a device of the server. A cashier
// is registered on the printer; a receipt has one payment kind and a receipt-wide discount or
// markup in percent. SERVICE runs the reports, the clock and cash in and out.
#include <cstdint>
#include <string>

#include "server/devkit/command_fields.h"
#include "server/devkit/fiscal_printer.h"
#include "server/peripherals/rf21/rf21.h"

class CSRF21 final : public devkit::CFiscalPrinter<CSRF21>, public CRF21 {
public:
    static constexpr int kEqType = 23;

    CSRF21(int eqId, const char* sectionId, int penny, uint8_t eqMode, long long accessPassword);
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
    friend class devkit::CFiscalPrinter<CSRF21>;
    static const devkit::ServiceCommand<CSRF21> kServiceCommands[];

    bool Answering() override { return Result() != kRf21NoAnswer; }
    bool Ok(int result);
    // A command whose answer must be of one type.
    bool Typed(const std::string& text, int type);
    // Opens a document: 0 and 5 are success.
    bool Open(int kind);
    // The state byte of "$YS", -1 on failure.
    int ReadState();
    bool EnsureCashier(const std::string& password);
    bool ReadFactoryNumber();
    bool ReadFactoryOnce();
    long long Hundredths(double amount) const;
    // A command's number that is malformed (kErrFormat) or outside its field (`outside`).
    bool Refuse(devkit::Fit fit, int outside);
    devkit::Fit AmountText(double amount, std::string& text) const;
    bool CashierFits(const std::string& password);
    bool ReportFields(const std::string& args, long long& type, std::string& password);
    bool Report(const std::string& args, std::string& answer, size_t size, bool z);
    bool XReport(const std::string& args, std::string& answer, size_t size);
    bool ZReport(const std::string& args, std::string& answer, size_t size);
    bool GetDate(const std::string& args, std::string& answer, size_t size);
    bool GetTime(const std::string& args, std::string& answer, size_t size);
    bool SetDate(const std::string& args, std::string& answer, size_t size);
    bool SetTime(const std::string& args, std::string& answer, size_t size);
    bool CashIn(const std::string& args, std::string& answer, size_t size);
    bool CashOut(const std::string& args, std::string& answer, size_t size);
    bool Cash(const std::string& args, int kind, const char* command);

    long long m_accessPassword;
    bool m_fiscal = false;
    bool m_factoryRead = false;
    std::string m_factoryNumber;
    double m_goods = 0, m_discount = 0;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, 1000};
};

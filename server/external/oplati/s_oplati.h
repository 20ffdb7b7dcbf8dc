#pragma once
// The payment service device of a VM 8117/8119 register. The register makes it and keeps it only
// when the settings file names the service and the register's number there; it then runs every
// payment, reversal, token request and report through Payment on its payment worker thread.
// The object runs the whole dialogue (demand, the code for the buyer, waiting, payment, result),
// keeps the register's shift, pending order and token in the settings file, writes a history row
// per payment and hands back the text the register prints.
#include <functional>
#include <string>

#include "server/device/cash_reg.h"
#include "server/external/oplati/oplati.h"
#include "server/external/oplati/oplati_texts.h"

// Settings keys and the file, shared with the tests that arrange them.
inline constexpr char kOplatiIniName[] = "Oplati.ini";
inline constexpr char kOplatiSection[] = "Oplati";
// The number of the register's own fixed text for the line that shows the buyer's code.
inline constexpr int kAuthorisationCodeText = 22;

enum OplatiDeviceError : int {
    kOplatiNotSupported = 1,
    kOplatiRefused = 2,
    kOplatiNoFunds = 3,
    kOplatiTimeExpired = 4,
    kOplatiServiceError = 255,
};

enum OplatiOperation : unsigned {
    kOplatiPay = 0,
    kOplatiCloseShift = 1,
    kOplatiAnnul = 2,
    kOplatiAnnulReceipt = 3,
    kOplatiToken = 4,
    kOplatiReturn = 5,
    kOplatiReconciliation = 6,
    kOplatiRegister = 7,
};

class CIniFile;

class CSOplati final : public ICashReg, public COplati {
public:
    // folder: where the settings file lies (the server's configuration folder by default).
    CSOplati(ICashReg& owner, const char* sectionId, int penny, std::string folder = {});

    std::string GetName() override;
    std::string GetErrorText() override;
    // text: payment id in/out (textSize 0: no buffer); copies and printText: what to print.
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int& code, int& copies,
                 std::string& printText);
    bool Payment(int operation, double amount, std::string& text, size_t textSize, int* resultCode, int* copies,
                 std::string* slip) override;

    unsigned receiptNumber = 0;
    unsigned cancelledReceiptNumber = 0;
    uint8_t columnWidth = 0;
    uint8_t lineWidth = 0;
    bool ready = false;
    // Prints one line of two columns on the owner's printer, the owner's fixed text of that
    // number on the left; set by a register that has one.
    std::function<void(int fixedText, const std::string& right)> printTwoColumns;

    const std::string& IniPath() const { return m_iniPath; }

protected:
    void OnTokenChanged(const std::u16string& token) override;

private:
    bool Fail(const OplatiError& error, int* code);
    bool Pay(double amount, std::string& text, size_t textSize, int* code, OplatiPayment& result);
    bool WaitConsumer(int& sessionId, int* code);
    bool Refund(unsigned operation, double amount, std::string& text, size_t textSize, int* code,
                OplatiPayment& result);
    bool WaitPaymentResult(OplatiPayment& payment, int* code);
    bool Finish(const OplatiPayment& payment, std::string& text, size_t textSize);
    bool PrintReport(unsigned operation, int* code, std::string& printText, int& copies);
    bool CloseShift(int* code, std::string& printText, int& copies);
    void WriteHistory(unsigned operation, double amount, const std::string& text);

    std::string GetShift(bool create);
    std::string GetOrder();
    void SaveShift(const std::string& shift);
    void SaveOrder(const std::string& order);
    std::string ReadKey(const char* key);
    // Writes or (empty value) deletes a key of the register's section under the process's lock.
    void WriteKey(const char* key, const std::string& value, const char* failureText);
    OplatiDetails Details(double amount, std::u16string itemName) const;
    OplatiLayout Layout() const;
    // A counter of the file's [Oplati] section (default 0) within [lowest, 2147483647]; false,
    // logged with the key and the value, when it does not read so.
    bool Counter(const CIniFile& ini, const char* key, long long lowest, long long& value);

    int m_ownerEqId = 0;
    std::string m_iniPath;
    std::string m_section;
    std::string m_errorText;  // 1251
    int m_ticketCount = 0;
    int m_zReportCount = 0;
    bool m_zItogsOnly = false;
};

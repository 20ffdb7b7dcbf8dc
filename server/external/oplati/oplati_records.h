#pragma once
// The JSON records of the payment service: the requests the server writes and the answers it
// reads. Reading takes every key as optional (an absent key leaves the initial value) and throws
// a std::exception when a key holds a value of the wrong kind; requests turn that into an error.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Money and rates travel with two decimals, quantities with three; halves away from zero.
double RoundMoney(double v);
double RoundQuantity(double v);

struct OplatiPayment {
    int64_t paymentId = 0;
    int paymentType = 0;  // 1 sale, 2 purchase, 3 return of a sale, 4 return of a purchase
    double sum = 0;
    int status = 0;  // 0 in progress, 1 completed, 2 refused, 3 no funds, 4 time expired
    std::u16string createdDate;
    std::u16string paidDate;
    std::u16string orderNumber;
};

struct OplatiTax {
    int type = 0;
    double rate = 0;
    double sum = 0;
};

struct OplatiModifier {
    int type = 0;
    std::u16string name;
    double sum = 0;
    double rate = 0;
};

struct OplatiItem {
    int type = 0;
    std::u16string name;
    std::u16string barcode;
    double quantity = 0;
    std::u16string unit;
    double price = 0;
    double cost = 0;
    std::vector<OplatiTax> taxes;
    std::vector<OplatiModifier> modifiers;
};

struct OplatiPaymentLine {
    int type = 0;
    std::u16string name;
    double sum = 0;
};

struct OplatiDetails {
    std::u16string receiptNumber;
    std::u16string cashierName;
    std::vector<OplatiItem> items;
    std::vector<OplatiPaymentLine> payments;
    std::vector<OplatiTax> taxes;
    double amountTotal = 0;
    std::u16string footerInfo;
};

struct OplatiPaymentRequest {
    std::u16string authCode;
    std::u16string regNum;
    std::u16string shift;
    double sum = 0;
    std::u16string orderNumber;
    int sessionId = 0;
    std::u16string description;
    OplatiDetails details;
};

struct OplatiReversalRequest {
    std::u16string regNum;
    std::u16string shift;
    double sum = 0;
    std::u16string orderNumber;
    std::u16string description;
    OplatiDetails details;
};

struct OplatiDemandAnswer {
    std::u16string pin;
    std::u16string dynamicQR;
    int sessionId = 0;
};

struct OplatiLoyaltyProgram {
    int programId = 0;
    std::u16string name;
    std::u16string openDate;
    std::u16string closeDate;
};

struct OplatiLoyaltyCard {
    int64_t cardId = 0;
    std::u16string cardNumber;
    OplatiLoyaltyProgram loyaltyProgram;
};

struct OplatiConsumerStatus {
    bool isConsumerReady = false;
    std::vector<OplatiLoyaltyCard> loyaltyCards;
};

void to_json(nlohmann::json& j, const OplatiTax& r);
void to_json(nlohmann::json& j, const OplatiModifier& r);
void to_json(nlohmann::json& j, const OplatiItem& r);
void to_json(nlohmann::json& j, const OplatiPaymentLine& r);
void to_json(nlohmann::json& j, const OplatiDetails& r);
void to_json(nlohmann::json& j, const OplatiPaymentRequest& r);
void to_json(nlohmann::json& j, const OplatiReversalRequest& r);

void from_json(const nlohmann::json& j, OplatiPayment& r);
void from_json(const nlohmann::json& j, OplatiDemandAnswer& r);
void from_json(const nlohmann::json& j, OplatiLoyaltyProgram& r);
void from_json(const nlohmann::json& j, OplatiLoyaltyCard& r);
void from_json(const nlohmann::json& j, OplatiConsumerStatus& r);

// The compact body of a request: non-ASCII as UTF-8, keys sorted.
std::string JsonBody(const nlohmann::json& j);

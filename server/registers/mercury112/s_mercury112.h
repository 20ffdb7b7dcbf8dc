#pragma once
// CSMercury112 and CSMercury140: the Mercury VM8101 (equipment type 10) and VM8105 (type 35)
// registers as devices of the server. They work online only: the register asks for goods by code
// and reports each sale, cancel, cash movement and receipt close, which the dispatchers answer and
// store at once. The two differ only in their names. Every other control command is the base's
// refusal.
#include <string>

#include "server/device/cash_reg.h"
#include "server/registers/mercury112/mercury112.h"

class CSMercury112;

class CSMercury112PluDispatcher : public CMercury112PluDispatcher {
public:
    explicit CSMercury112PluDispatcher(CSMercury112* device);
    bool Dispatch(std::string_view frame) override;

    PluRecord last;            // the goods of the last look-up, for the sale record that follows
    double lastQuantity = 1;

private:
    CSMercury112* m_device;
};

class CSMercury112HistoryDispatcher : public CMercury112HistoryDispatcher {
public:
    explicit CSMercury112HistoryDispatcher(CSMercury112* device);
    bool Dispatch(std::string_view frame) override;

private:
    CSMercury112* m_device;
};

// What tells the two models apart.
struct Mercury112Model {
    int eqType;
    const char* name;          // display name
    const char* logPrefix;
};

class CSMercury112 : public ICashReg, public CMercury112 {
public:
    static const Mercury112Model kVM8101;
    static const Mercury112Model kVM8105;

    CSMercury112(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber,
                 const Mercury112Model& model = kVM8101);
    ~CSMercury112() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    void OnError(const char* text) override;

    // Port thread.
    bool LookupGoods(CSMercury112PluDispatcher& goods);
    bool StoreSale(std::string_view frame);
    bool StoreClose(std::string_view frame);

private:
    const Mercury112Model& m_model;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSMercury140 final : public CSMercury112 {
public:
    CSMercury140(int eqId, const char* sectionId, int penny, uint8_t eqMode, const std::string& factoryNumber)
        : CSMercury112(eqId, sectionId, penny, eqMode, factoryNumber, kVM8105) {}
};

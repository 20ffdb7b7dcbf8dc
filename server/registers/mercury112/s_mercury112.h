#pragma once
// CSMercury112 and CSMercury140: the Mercury VM8101 (equipment type 10) and VM8105 (type 35)
// registers as devices of the server. They work online only: the register asks for goods by code
// and reports each sale, cancel, cash movement and receipt close, which the dispatchers answer and
// store at once. The two differ only in their names. Every other control command is the base's
// refusal. The goods of the last look-up, which the sale record after it takes, are the
// conversation (Mercury112State), kept under the register's number: a device made again between
// the two goes on with them; another register gets nothing of them.
#include <string>

#include "server/device/cash_reg.h"
#include "server/device/conversation.h"
#include "server/registers/mercury112/mercury112.h"

class CSMercury112;

// What the register and the server are in the middle of between messages (port thread).
struct Mercury112State {
    PluRecord goods;            // of the last look-up, for the sale records after it
    double quantity = 1;        // of the last look-up
    bool saleDue = false;       // a look-up waits for its sale record
    bool lines = false;         // the receipt has rows

    bool InTheMiddle() const { return saleDue || lines; }
};
using CMercury112Talk = CTalkOf<Mercury112State>;

class CSMercury112PluDispatcher : public CMercury112PluDispatcher {
public:
    explicit CSMercury112PluDispatcher(CSMercury112* device);
    bool Dispatch(std::string_view frame) override;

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

    // registerNumber: the row's factoryNumber, which every frame of the register carries.
    CSMercury112(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t registerNumber,
                 const Mercury112Model& model = kVM8101);
    ~CSMercury112() override;

    CSerial* GetSerial() override { return &m_port; }
    std::string GetName() override;
    void OnError(const char* text) override;
    std::shared_ptr<IConversation> Conversation() const override { return m_talk.Get(); }
    // Who the register is: the number every frame of it carries, which the link checks against
    // the row's; its first frame says it (0, a row without a number, is no identity).
    void TakeOver(const LineSeat& seat) override { m_talk.Seat(seat); }
    void LineChanged(const LineSeat& seat) override { m_talk.Reseat(seat); }
    void FrameCame() override;

    // Port thread.
    bool LookupGoods(CSMercury112PluDispatcher& goods);
    bool StoreSale(std::string_view frame);
    bool StoreClose(std::string_view frame);

private:
    CTalkRef<CMercury112Talk> Talk() { return m_talk.Now(); }

    const Mercury112Model& m_model;
    CConversationOf<CMercury112Talk> m_talk;
    // Last, so destroyed first: the port thread, which calls into all of the above, has ended
    // before any of it goes.
    CSerial m_port{this, EventTimeoutMs()};
};

class CSMercury140 final : public CSMercury112 {
public:
    CSMercury140(int eqId, const char* sectionId, int penny, uint8_t eqMode, uint32_t registerNumber)
        : CSMercury112(eqId, sectionId, penny, eqMode, registerNumber, kVM8105) {}
};

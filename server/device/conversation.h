#pragma once
// A register's conversation with the server is longer than one message, and it outlives the
// device object that serves it: what the two are in the middle of between messages (a payment
// approved but not yet collected, the flag that stops a repeated payment, the next step of an
// answer, the last answer by sequence number, half a frame) lives in an object of the family's
// own. A device that ends leaves it on the shelf under its row once its exchanges with outside
// parties are over; the device made next for the same row and type takes it over before its link
// opens (EQ_UPDATE, also to another port, and a reload). A deleted row or a changed type drops it,
// logged. The shelf is memory only: a stop of the process forgets it.
//
// The object is shared by the threads of the device that holds it, so it guards its own state.
#include <memory>

class IConversation {
public:
    virtual ~IConversation() = default;
    // Nothing in the middle: dropping it loses nothing (and is not logged).
    virtual bool Idle() const { return false; }
};

// A family's conversation of type T, made empty with the device; TakeOver adopts the one its
// predecessor left (the device's virtual TakeOver calls it before any thread of the device runs).
template <class T>
class CConversationOf {
public:
    T& operator*() const { return *m_talk; }
    T* operator->() const { return m_talk.get(); }
    std::shared_ptr<IConversation> Get() const { return m_talk; }
    void TakeOver(const std::shared_ptr<IConversation>& talk) {
        if (auto mine = std::dynamic_pointer_cast<T>(talk)) m_talk = std::move(mine);
    }

private:
    std::shared_ptr<T> m_talk = std::make_shared<T>();
};

// The shelf, one per process; any thread.
// A device that ended leaves what its register is in the middle of (nothing when idle or empty).
void LeaveConversation(int eqId, int eqType, std::shared_ptr<IConversation> talk);
// What the device of the row left, for the device made next of the same type; one left by a device
// of another type is dropped (logged).
std::shared_ptr<IConversation> TakeConversation(int eqId, int eqType);
// The row is gone (or its device could not be made): what it left is dropped (logged).
void DropConversation(int eqId);
// After a start: what no row of the new table took is dropped (logged).
void DropUnclaimedConversations();

#pragma once
// For a family whose conversation holds a part that belongs to the line's transport, not to the
// register: a link's frame numbering, an acknowledgement still to come. That part (`State::link`)
// goes with the device from conversation to conversation whenever its register answers; the rest
// is the register's, kept under who it said it is (`State::who`). A device made again takes the
// link of the family's register last on its line, and notes that register (`State::lineRegister`):
// a first frame that goes on in that link is that register going on, though it has not said so.
//
// State needs `link`, `who` and `lineRegister`; a `LinkReopened()` of its own, when it has one, is
// called whenever the link is taken over a closed and reopened port.
#include <memory>
#include <string>
#include <utility>

#include "server/device/conversation.h"

template <class Talk>
class CLineLink {
public:
    explicit CLineLink(CConversationOf<Talk>& talk) : m_talk(talk) {}

    // ICashReg::TakeOver: seated, on the link of the family's register last on the line.
    void Seat(const LineSeat& seat) {
        m_talk.Seat(seat);
        if (const std::shared_ptr<Talk> kept = m_talk.LastOnLine()) Take(kept->Copy());
    }
    // ICashReg::LineChanged: the device's own link goes on with it on the new device file.
    void Reseat(const LineSeat& seat) {
        const auto before = m_talk->Copy();
        m_talk.Reseat(seat);
        Take(before);
    }
    // The register said who it is (empty: it gave none); the link goes on as it stands.
    RegisterOnLine Answered(const std::string& who) {
        const auto link = m_talk->Lock()->link;
        const RegisterOnLine heard = m_talk.Answered(who);
        auto state = m_talk->Lock();
        state->link = link;
        state->who = who;
        state->lineRegister.clear();
        return heard;
    }
    // The register whose link the device took from the line, once (empty: none, or asked before).
    std::string TakeLineRegister() { return std::exchange(m_talk->Lock()->lineRegister, {}); }

private:
    template <class State>
    void Take(const State& line) {
        auto mine = m_talk->Lock();
        mine->link = line.link;
        mine->lineRegister = line.who;
        if constexpr (requires(State& s) { s.LinkReopened(); }) mine->LinkReopened();
    }

    CConversationOf<Talk>& m_talk;
};

#pragma once
// A harness calls Reached() once an input got into the code its target names (a table opened, a
// frame taken and dispatched, an answer read). The replay of the corpus in the normal build
// (fuzz/replay.cpp) fails when no seed does: a harness that went blind is then caught at once.
#include <string_view>

namespace fuzz {

inline unsigned long reachedCount = 0;

inline void Reached() { ++reachedCount; }

// A link's dispatcher (one that takes the message as a string_view) that tells when a message
// reaches it, then does its own work.
template <class Dispatcher>
class Reaching : public Dispatcher {
public:
    using Dispatcher::Dispatcher;
    auto Dispatch(std::string_view message) -> decltype(Dispatcher::Dispatch(message)) override {
        Reached();
        return Dispatcher::Dispatch(message);
    }
};

}  // namespace fuzz

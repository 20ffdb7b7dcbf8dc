#pragma once
// A harness calls Reached() once an input got into the code its target names (a table opened, a
// frame taken and dispatched, an answer read). The replay of the corpus in the normal build
// (fuzz/replay.cpp) fails when no seed does: a harness that went blind is then caught at once.
namespace fuzz {

inline unsigned long reachedCount = 0;

inline void Reached() { ++reachedCount; }

}  // namespace fuzz

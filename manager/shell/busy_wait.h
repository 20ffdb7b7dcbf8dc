#pragma once
// A wait on the server or a device, off the interface thread: the work runs on a thread of its
// own while the interface thread keeps its event loop, so every window repaints, with the busy
// cursor. User input to the windows that were open when the wait began is dropped, as for a
// disabled window, so the dialog that asked stays modal and nothing starts twice; a window the
// work itself opens (an error box) takes input as usual.
#include <functional>

// Runs work and returns its result once it has ended. Called off the interface thread (or without
// an application), it runs work right there.
bool RunWhileBusy(const std::function<bool()>& work);

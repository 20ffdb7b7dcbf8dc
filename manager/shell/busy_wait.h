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

// For the life of a window that the waiting work opens (the link's error box): the usual pointer
// over it, not the busy one; the busy one comes back after. Does nothing outside a wait.
class CBusyCursorPause {
public:
    CBusyCursorPause();
    ~CBusyCursorPause();
    CBusyCursorPause(const CBusyCursorPause&) = delete;
    CBusyCursorPause& operator=(const CBusyCursorPause&) = delete;

private:
    bool m_busy;
};

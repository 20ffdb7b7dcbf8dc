#pragma once
// A wait on the server or a device, off the interface thread: the work runs on a thread of its
// own while the interface thread keeps its event loop, so every window repaints, with the busy
// cursor. User input to the windows that were open when the wait began is dropped, as for a
// disabled window, so the dialog that asked stays modal and nothing starts twice; a window the
// work itself opens (an error box) takes input as usual.
#include <functional>

class QString;
class QWidget;

// Runs work and returns its result once it has ended. Called off the interface thread (or without
// an application), it runs work right there.
bool RunWhileBusy(const std::function<bool()>& work);

// A wait the user may give up (a database login, a server's answer): work runs on a thread of its
// own, with the busy cursor; past a moment a window over `parent` says what is waited for (note)
// with Отмена. False when the user cancelled. Without giveUp the work then finishes unseen, so it
// must own whatever it touches; its thread is kept until it ends (CKeptWork). With giveUp, a cancel
// calls it on the interface thread to make the work end at once and waits for that end (the busy
// cursor, input still dropped), so the work may use what its caller owns. Called off the interface
// thread, it runs work right there.
bool RunCancellable(QWidget* parent, const QString& note, std::function<void()> work,
                    const std::function<void()>& giveUp = {});
// The same for a wait whose kind may change: the window says note() as it is now.
bool RunCancellable(QWidget* parent, const std::function<QString()>& note, std::function<void()> work,
                    const std::function<void()>& giveUp = {});
// Waits for the works given up (at the end of the program, before what they use goes away):
// JoinKeptWork.
void JoinAbandonedWaits();

// The waits of one step of the user (the reads of a view's pages as it is first shown) under one
// window: once a wait of the step has shown it (past manager.wait_note, as any wait), it stays up
// over the step's later waits, saying each one's note, with Отмена for the wait under way, until
// the step ends or the event loop turns for something else between them (a box). For the
// interface thread; steps nest, the outermost one counts.
class CWaitStep {
public:
    CWaitStep();
    ~CWaitStep();
    CWaitStep(const CWaitStep&) = delete;
    CWaitStep& operator=(const CWaitStep&) = delete;

private:
    bool m_outer;
};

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

#pragma once
// A database write that may wait (its connection's login, the database's answer, a lock another
// connection holds: another workplace, the server), run off the interface thread: the windows keep
// drawing under the busy pointer, and past manager.wait_note a window says what is waited for now,
// with Отмена.
#include <functional>

#include "manager/shell/busy_wait.h"

enum class ReadFor;
class CWriteWait;
class ISqlDbLib;
class QWidget;
struct SqlSettings;

// Runs write(wait) on a thread of its own as RunCancellable does; Отмена stops wait, which cuts
// the write's own connection, and waits for write to end, at once then (it throws CWriteGivenUp).
// What write throws is thrown here. db is the connection the write's own is made like (the window
// names its database).
void WaitForWrite(QWidget* parent, const ISqlDbLib& db, const std::function<void(CWriteWait& wait)>& write);
// The common case: write runs in WriteAside, on a connection of its own like `like`; whatever it
// touches besides its connection is the caller's, untouched meanwhile.
void WriteWaiting(QWidget* parent, const ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write);
// The same to the database `settings` name, when the caller has no connection to it (utf8: the
// connection's text form); the window names that database.
void WriteWaiting(QWidget* parent, const SqlSettings& settings, bool utf8,
                  const std::function<void(ISqlDbLib& own)>& write);

// A read a window waits for (a list's rows, a look-up, a save's check) run off the interface thread
// the same way, in ReadAside on a connection of its own like `like`: the windows keep drawing under
// the busy pointer, and past manager.wait_note a window says what is waited for, with Отмена, which
// cuts that connection (its login as well) and throws CReadGivenUp(why) at once. What read throws is
// thrown here. Called off the interface thread, read runs right there on `like` itself. parent:
// none for the active window.
void ReadWaiting(QWidget* parent, ISqlDbLib& like, ReadFor why, const std::function<void(ISqlDbLib& own)>& read);

// The reads of one step of the user (the pages of a view made as it is first shown) are waited for
// as one: one window over them all (CWaitStep), and once one of them is given up with Отмена, every
// later read of the step is given up at once, without a window or a box of its own
// (CReadGivenUp::told). For the interface thread; steps nest, the outermost one counts.
class CReadStep {
public:
    CReadStep();
    ~CReadStep();
    CReadStep(const CReadStep&) = delete;
    CReadStep& operator=(const CReadStep&) = delete;

private:
    bool m_outer;
    CWaitStep m_window;
};

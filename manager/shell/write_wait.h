#pragma once
// A database write that may wait for a lock another connection (another workplace, the server)
// holds, run off the interface thread: the windows keep drawing under the busy pointer, and past
// manager.wait_note a window says what is waited for, with Отмена.
#include <atomic>
#include <functional>

class ISqlDbLib;
class QWidget;

// Runs write(stop) on a thread of its own as RunCancellable does; Отмена sets stop and waits for
// write to end (it then throws CWriteGivenUp). What write throws is thrown here.
void WaitForWrite(QWidget* parent, const std::function<void(const std::atomic<bool>& stop)>& write);
// The common case: write runs in WriteAside, on a connection of its own like `like`; whatever it
// touches besides its connection is the caller's, untouched meanwhile.
void WriteWaiting(QWidget* parent, const ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write);

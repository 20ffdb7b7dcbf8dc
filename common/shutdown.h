#pragma once
// The process is stopping for good (the service's stop, not a reload). Long work sees it and
// ends at once instead of making the stop wait: a command-file load rolls back, and waits for
// the locks of other programs on DBF files give up.
void SetShuttingDown(bool on);
bool ShuttingDown();

#pragma once
// Real-time priority for the threads the design runs at time-critical priority: granted only
// where the process may have it (root, CAP_SYS_NICE, an RLIMIT_RTPRIO).
// Puts the calling thread into round-robin real-time scheduling at a modest priority, above
// every ordinary thread. False when the system refuses.
bool RaiseToTimeCritical();

// Puts the calling thread below the process's other ordinary threads (background threads of the
// server), though not so low that other programs on a busy machine starve it.
bool LowerToBackground();

#pragma once
// What a thread got that reads a link itself while the link's own thread stands aside (a device
// load: one request and one answer at a time, without a hand-over between threads per answer).
enum class DirectRead {
    Received,      // bytes were handed on (or dropped as the link's own thread would have)
    TimedOut,      // nothing came before the deadline
    Unavailable,   // the link is not claimed, not connected or has failed: wait the usual way
};

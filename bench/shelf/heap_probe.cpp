// Preloaded (LD_PRELOAD) into the real ravlen by the shelf benchmark: the bytes the process's heap
// has in use, as malloc itself counts them (mallinfo2: arenas and mmapped blocks), read inside the
// process every RAVLEN_HEAP_PROBE_MS (200 unless set) and written over the file RAVLEN_HEAP_PROBE
// as one fixed-width line. Unlike the resident pages, this sees a leak that refills freed heap,
// and a page more or less does not read as growth. Its thread never allocates, and takes no
// signal: it starts before the server's main blocks the signals its own thread waits for, and a
// SIGTERM delivered to it would end the server unstopped.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

const char* g_path = nullptr;
long g_periodMs = 200;

void* Probe(void*) {
    const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    for (;;) {
        const struct mallinfo2 m = ::mallinfo2();
        char line[32];
        const int n = std::snprintf(line, sizeof line, "%20zu\n", m.uordblks + m.hblkhd);
        if (n > 0 && ::pwrite(fd, line, size_t(n), 0) < 0) break;
        ::usleep(useconds_t(g_periodMs * 1000));
    }
    ::close(fd);
    return nullptr;
}

__attribute__((constructor)) void StartProbe() {
    g_path = std::getenv("RAVLEN_HEAP_PROBE");
    if (!g_path || !*g_path) return;
    if (const char* ms = std::getenv("RAVLEN_HEAP_PROBE_MS")) g_periodMs = std::max(10L, std::atol(ms));
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A thread starts with its creator's mask: every signal blocked for it, the caller's restored.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    ::pthread_create(&thread, &attr, Probe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attr);
}

}  // namespace

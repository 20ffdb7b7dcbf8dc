#include "manager/data/kept_work.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Kept {
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
};

// Joined at the program's end too: a program that ends with a wait given up and still running
// (a test, a window closed meanwhile) must not destroy a thread that can still be joined.
struct KeptList : std::vector<Kept> {
    ~KeptList() {
        for (Kept& k : *this)
            if (k.thread.joinable()) k.thread.join();
    }
};

std::mutex g_keptMutex;
KeptList g_kept;

}  // namespace

CKeptWork::CKeptWork(std::function<void()> work) : m_ended(std::make_shared<std::atomic<bool>>(false)) {
    m_thread = std::thread([work = std::move(work), ended = m_ended] {
        work();
        *ended = true;
    });
}

CKeptWork::~CKeptWork() {
    if (!m_thread.joinable()) return;
    if (Ended()) {
        m_thread.join();
        return;
    }
    std::vector<Kept> done;
    {
        std::lock_guard lock(g_keptMutex);
        // Those ended meanwhile are joined now: the list stays as short as the works still running.
        for (auto it = g_kept.begin(); it != g_kept.end();) {
            if (it->ended->load()) {
                done.push_back(std::move(*it));
                it = g_kept.erase(it);
            } else {
                ++it;
            }
        }
        g_kept.push_back({m_ended, std::move(m_thread)});
    }
    for (Kept& k : done) k.thread.join();
}

void CKeptWork::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void JoinKeptWork() {
    std::vector<Kept> kept;
    {
        std::lock_guard lock(g_keptMutex);
        kept.swap(g_kept);
    }
    for (Kept& k : kept) k.thread.join();
}

#include "sql/sql_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/timeouts.h"

using namespace std::chrono_literals;

namespace {
struct Pool {
    std::mutex mutex;
    std::condition_variable freed;
    std::once_flag envOnce;
    // Declared first: destroyed after the connections under it.
    OdbcEnv env;
    std::deque<std::unique_ptr<SqlConnection>> idle;
    int places = 0;   // connections open or being opened, leased or idle
    unsigned generation = 0;   // RetireSqlConnections() so far: older connections are not kept
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

// Leases this thread holds: a thread that holds one never waits for another, so two nested
// statements of one command cannot deadlock a full pool.
thread_local int t_held = 0;
}  // namespace

int SqlPoolSize() { return static_cast<int>(std::max(1L, Limit("sql.pool_size", 8))); }

int SqlPoolOpenCount() {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return pool.places;
}

SQLHANDLE SqlPoolEnv() {
    Pool& pool = ThePool();
    std::call_once(pool.envOnce, [&pool] {
        if (pool.env.Allocate(SQL_NULL_HANDLE) &&
            !SQL_SUCCEEDED(SQLSetEnvAttr(pool.env.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
            pool.env.Reset();
    });
    return pool.env.Get();
}

bool TakeSqlConnection(const std::string& key, std::unique_ptr<SqlConnection>& out) {
    Pool& pool = ThePool();
    out.reset();
    std::vector<std::unique_ptr<SqlConnection>> stale;
    std::unique_lock lock(pool.mutex);
    const auto deadline = std::chrono::steady_clock::now() + Timeout("sql.pool_wait", 60s);
    bool granted = false;
    while (!granted) {
        // The one given back last: it is the least likely to need the idle check before use.
        auto same = std::find_if(pool.idle.rbegin(), pool.idle.rend(), [&key](const auto& c) { return c->key == key; });
        if (same != pool.idle.rend()) {
            out = std::move(*same);
            pool.idle.erase(std::next(same).base());
            granted = true;
        } else if (pool.places < SqlPoolSize() || t_held > 0) {
            ++pool.places;
            out = std::make_unique<SqlConnection>();
            out->key = key;
            out->generation = pool.generation;
            granted = true;
        } else if (!pool.idle.empty()) {
            // Opened for settings no longer in use: its place goes to the new ones.
            stale.push_back(std::move(pool.idle.front()));
            pool.idle.pop_front();
            --pool.places;
        } else if (pool.freed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
    ++t_held;
    lock.unlock();
    stale.clear();   // disconnects outside the lock
    return true;
}

void GiveSqlConnection(std::unique_ptr<SqlConnection> connection, bool usable) {
    Pool& pool = ThePool();
    if (t_held > 0) --t_held;
    {
        std::lock_guard lock(pool.mutex);
        // A place taken beyond the bound by a nested statement closes on return.
        if (connection && usable && pool.places <= SqlPoolSize() && connection->generation == pool.generation) {
            pool.idle.push_back(std::move(connection));
        } else {
            --pool.places;
        }
    }
    pool.freed.notify_one();
    connection.reset();
}

void RetireSqlConnections() {
    Pool& pool = ThePool();
    std::deque<std::unique_ptr<SqlConnection>> closing;
    {
        std::lock_guard lock(pool.mutex);
        ++pool.generation;
        closing.swap(pool.idle);
        pool.places -= int(closing.size());
    }
    pool.freed.notify_all();
    closing.clear();   // disconnects outside the lock
}

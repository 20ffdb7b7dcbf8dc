// Rows read ahead of their use: every row once and in order, and a reader that fails part-way
// told from the end of the rows.
#include "server/device/rows_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace {

// A record that cannot be moved into the rows when it is marked (a full memory as far as the
// rows can tell).
struct Row {
    Row() = default;
    Row(Row&& other) : value(other.value), unkeepable(other.unkeepable) {
        if (unkeepable) throw std::bad_alloc();
    }
    Row& operator=(Row&& other) {
        if (other.unkeepable) throw std::bad_alloc();
        value = other.value;
        return *this;
    }
    long value = 0;
    bool unkeepable = false;
};

// Rows 0 to count-1; row `failAt` throws (or cannot be kept), and `reached` is set once the
// reader has come to it.
struct Source {
    long count = 0;
    long failAt = -1;
    bool unkeepable = false;
    std::atomic<long> next{0};
    std::atomic<bool> reached{false};

    bool operator()(Row& r) {
        const long n = next++;
        if (n >= count) return false;
        r.value = n;
        if (n == failAt) {
            reached = true;
            if (!unkeepable) throw std::runtime_error("unreadable row");
            r.unkeepable = true;
        }
        return true;
    }
};

// What the user got: the values in order, whether the rows failed.
std::vector<long> Drain(CRowsAhead<Row>& rows) {
    std::vector<long> got;
    Row r;
    while (rows.Next(r)) got.push_back(r.value);
    return got;
}

std::vector<long> Upto(long n) {
    std::vector<long> v;
    for (long i = 0; i < n; ++i) v.push_back(i);
    return v;
}

}  // namespace

TEST(RowsAhead, EveryRowComesOnceInOrderAndItsEndIsNoFailure) {
    for (long count : {0L, 1L, 31L, 5000L}) {
        Source source{count};
        CRowsAhead<Row> rows([&](Row& r) { return source(r); });
        EXPECT_EQ(Drain(rows), Upto(count)) << count;
        EXPECT_FALSE(rows.Failed()) << count;
    }
}

// A row that cannot be read ends the rows as a failure after the rows before it, whichever
// thread reads it: a load must not take the rows it never saw for done.
TEST(RowsAhead, ARowThatCannotBeReadFailsTheRowsAfterTheOnesBefore) {
    struct Case {
        long failAt;
        bool unkeepable;
        bool byReader;   // the reading thread comes to the row before the user takes any
    };
    const Case cases[] = {
        {0, false, false}, {40, false, false}, {3000, false, false},
        {40, false, true}, {500, false, true},
        {40, true, true},  {500, true, true},   // a record that cannot be kept
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.failAt) + (c.unkeepable ? " unkeepable" : " throws") +
                                 (c.byReader ? " ahead" : "");
        SCOPED_TRACE(what);
        Source source{5000, c.failAt, c.unkeepable};
        CRowsAhead<Row> rows([&](Row& r) { return source(r); });
        if (c.byReader) {
            ASSERT_TRUE(WaitFor([&] { return source.reached.load(); }));
        }
        EXPECT_EQ(Drain(rows), Upto(c.failAt));
        EXPECT_TRUE(rows.Failed());
    }
}

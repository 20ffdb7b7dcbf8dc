#pragma once
// The goods rows the command files' loads and the manager's import are given with more decimals than
// the columns keep, and what both must store: rounded to the column's decimals, halves away from
// zero, on every backend. One table, so that the two roads are held to the one rule.
#include <gtest/gtest.h>

#include <string>

struct RoundedGoods {
    const char* plu;
    double price, q, sq, discount;
};

// Goods 1 to 3: price as text "12.505", "-2.345", "0.125"; q N(13,4) 1.2345, 2.0005; sq N(6,4)
// 0.0005, 0.0015; discount N(8,3) 5.255, -5.255. Goods 4 and 5: 12.505 and 1.005 in a number
// field of price.
inline constexpr RoundedGoods kRoundedGoods[] = {{"1", 12.51, 1.235, 0.001, 5.26},
                                                 {"2", -2.35, 2.001, 0.002, -5.26},
                                                 {"3", 0.13, 0, 0, 0},
                                                 {"4", 12.51, 0, 0, 0},
                                                 {"5", 1.01, 0, 0, 0}};

// Each row of `goods` as table plu holds it (db: a test database with Number(sql)).
template <typename Db, typename Rows>
void ExpectRoundedGoods(Db& db, const Rows& goods) {
    for (const RoundedGoods& g : goods) {
        SCOPED_TRACE(g.plu);
        const std::string where = std::string(" FROM plu WHERE plu = '") + g.plu + "'";
        EXPECT_DOUBLE_EQ(db.Number("SELECT price" + where), g.price);
        EXPECT_DOUBLE_EQ(db.Number("SELECT q" + where), g.q);
        EXPECT_DOUBLE_EQ(db.Number("SELECT sq" + where), g.sq);
        EXPECT_DOUBLE_EQ(db.Number("SELECT COALESCE(discount, 0)" + where), g.discount);
    }
}

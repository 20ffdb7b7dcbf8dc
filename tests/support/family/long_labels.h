#pragma once
// Labels as a shop queues them, for the label printers' suites: names and info lines longer than
// any printer's field, a line longer than a label's 60 characters, text past the fourteenth line,
// 13- and 14-digit codes, and bottom lines of the 30 characters the label dialog takes. The
// printers lay each label out in fields of fixed width and cut what is longer; the suites write
// what each field must hold from the layout's own format.
#include <string>
#include <vector>

#include "common/format.h"

struct LongLabel {
    std::string plu;
    std::vector<std::string> lines;   // the label text's lines, joined with CR in the queue
    double price;
    int q;
    std::string ean12;   // the bar code's data: the code's first 12 characters, '0' on the left
    std::string price2;  // the price with two decimals

    std::string Text() const {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r" : "") + lines[i];
        return text;
    }
    // Line `n` (from 1) as the label carries it: at most 60 characters, empty past the text or
    // past the fourteenth line.
    std::string Line(size_t n) const { return n <= lines.size() && n <= 14 ? lines[n - 1].substr(0, 60) : ""; }
};

// Bottom lines of 30 characters each.
inline const std::string kLongFooter1 = "Магазин «Продукты» ул. Мира 12";
inline const std::string kLongFooter2 = "Цена за 1 кг с НДС, руб. — опт";

inline std::vector<LongLabel> LongLabels() {
    std::vector<std::string> bread = {"Хлеб Бородинский нарезной в упаковке 400 г",
                                      "Хлебозавод №3 «Коломенское», Москва, Коломенский проезд, д. 8, корп. 2"};
    for (int i = 3; i <= 16; ++i)
        bread.push_back(Format("Состав %d: мука ржаная обдирная, мука пшеничная, солод, патока", i));
    return {
        {"4607001234562", {"Молоко «Домик в деревне» 3,2% 930 мл", "пастеризованное"}, 89.9, 1, "460700123456",
         "89.90"},
        {"46012345678901", bread, 42.5, 2, "460123456789", "42.50"},
        {"123", {"Сыр Российский 45% весовой"}, 1234.5, 3, "000000000123", "1234.50"},
    };
}

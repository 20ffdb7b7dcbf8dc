#pragma once
// A WHERE condition whose outside values travel as bound parameters: `text` holds one "?" per
// entry of `params`, in order. Filter dialogs build it from what the user typed; the recordset
// joins it with its base filter and binds the parameters, so nothing a user types changes what
// the statement does. Texts are UTF-8, as the database holds them.
#include <string>
#include <vector>

struct CSqlCondition {
    std::string text;
    std::vector<std::string> params;

    bool Empty() const { return text.empty(); }

    // Joins another condition with " AND " (nothing is added when it is empty).
    void And(const CSqlCondition& other)
    {
        if (other.Empty())
            return;
        if (!text.empty())
            text += " AND ";
        text += other.text;
        params.insert(params.end(), other.params.begin(), other.params.end());
    }

    void Clear()
    {
        text.clear();
        params.clear();
    }
};

#pragma once
// The POS-Интеллект video feed's wire: one "<TransactionBlock>" of CR LF-ended XML lines per
// receipt event, over TCP or as one UDP datagram.
#include <string>

#include "server/sql/sql_records.h"

// The block of one event. itemName is the goods name of a sale line (code 3); codes outside
// 1 to 15 give an empty block.
std::string BuildPosIntellectBlock(int code, const HistoryRecord& record, bool penny, const std::string& itemName);
// XML text: the five characters that would end or open an element are escaped.
std::string PosIntellectText(const std::string& text);

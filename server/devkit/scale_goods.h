#pragma once
// What label scales share when they take the goods list and give their counters back: the texts
// of a goods row cut into name lines and label lines, the price as the scale's 32-bit amount,
// the shelf life as a day count or a best-before date, the fields of the service dialog, and the
// GET_HISTORY walk that turns a scale's counters into history rows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sql/sql_records.h"

class ICashReg;
class CSqlManager;

namespace devkit {

// The text cut at `separator` into at most maxPieces pieces. With restInLast the last piece keeps
// everything after its separator (further separators included); otherwise text after the last
// allowed separator is dropped.
std::vector<std::string> SplitPieces(std::string_view text, char separator, size_t maxPieces, bool restInLast);

struct ScaleTexts {
    std::string name1, name2;
    std::vector<std::string> lines;  // the pieces after the two name lines, each cut to lineWidth
};

// The texts of a goods row: a non-empty info gives name lines 1 and 2 and up to `lineCount`
// further lines; an empty one gives pluName cut into two name lines of nameWidth characters.
ScaleTexts GoodsTexts(const OfflinePluRecord& row, size_t nameWidth, size_t lineCount, size_t lineWidth,
                      bool restInLastLine);

// The price as the scale's unsigned 32-bit amount (hundredths under the penny flag, halves away
// from zero). False for a price that does not fit the field: it would reach the scale as another
// price.
bool ScalePrice(double price, bool penny, uint32_t& amount);
// The same for a goods row of the device's list into a price field that holds at most `max` (32
// bits or fewer digits), in the device's units; false names the goods and the price in the log.
bool ScalePrice(ICashReg& device, const OfflinePluRecord& row, uint32_t max, uint32_t& amount);

// The best-before date text (YYYYMMDD) as a decimal number; 0 when it has no digits.
uint64_t DateNumber(const std::string& bestBefore);

// Shelf life in days of scales that take a day count: bDays when it is 1 to 999 (1000 or more
// gives 0); with bDays 0, the whole days from now to the start of the bDate (YYYYMMDD) when that
// lies ahead, else 0. False for a bDate that is no calendar date.
bool ShelfDays(const OfflinePluRecord& row, uint64_t& days);

// The factory number as devices report it: its first 8 characters, zero-padded on the left.
std::string FactoryNumberText(const std::string& factoryNumber);

// SET_CONFIG: payloads: the fields split at every TAB, at most `widths.size()` of them (further
// TABs stay in the last), each cut to its width (npos: a number, never cut; it is read whole and
// refused when too wide, server/devkit/command_number.h). Only the fields present are returned.
std::vector<std::string> ServiceFields(std::string_view payload, const std::vector<size_t>& widths);
// What fits a caller's buffer of `size` bytes with its terminating zero.
std::string BufferText(std::string_view text, size_t size);
// True when command begins with prefix; rest gets what follows.
bool TakePrefix(const std::string& command, std::string_view prefix, std::string& rest);
// SERVICE "GET_CONFIG" (the device's texts, cut to the caller's buffer) and "SET_CONFIG:<texts>":
// none for any other command, else whether the device did it.
std::optional<bool> ConfigService(const std::string& command, std::string& answer, size_t answerSize,
                                  const std::function<bool(std::string&)>& get,
                                  const std::function<bool(const std::string&)>& set);
// A text field of a GET_CONFIG answer: an empty text goes as one blank so the field keeps its place.
std::string AnswerText(const std::string& text);

// GET_HISTORY of a scale that reports its counters per goods: the device's goods list is walked
// through SendPlu while the walk is active, and the rows go through a second connection of
// their own (the first one's statement holds the goods list). The goods marks stay as they were:
// reading counters loads nothing.
class CScaleHistoryWalk {
public:
    // Walks all rows (at most capacity); the device's last-error code tells a failure.
    bool Run(ICashReg& device, int capacity);
    bool Active() const { return m_connection != nullptr; }
    // One counter as a history row (ticket "0", operator 1, now); false when the insert failed.
    bool Insert(ICashReg& device, const std::string& plu, double price, double q, double summa, uint8_t department,
                const std::string& factoryNumber);

private:
    std::unique_ptr<CSqlManager> m_connection;
};

}  // namespace devkit

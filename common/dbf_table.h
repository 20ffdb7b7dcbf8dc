#pragma once
// dBASE III tables (.dbf without memo): header, field descriptors, fixed-width records with a
// deletion flag. Text in a file is in code page 866 or 1251 (the file's language byte says which;
// a file without one uses the caller's default); in memory it is 1251.
//
// Outside programs write the same files while we do, so every access takes fcntl locks on byte
// ranges of the file (open-file-description locks, which also conflict with the classic POSIX
// locks of other processes, e.g. Python's fcntl.lockf):
//   - the header, bytes [0, 32): shared to read the record count, exclusive to append a record
//     (the count is read again under the lock, the record and then the count are written);
//   - a record, bytes [header length + i * record length, + record length): shared to read it,
//     exclusive to rewrite it in place;
//   - the whole file, bytes [0, end of any size): exclusive to create, replace or remove it.
// A lock that another program holds is waited for up to the time-out "dbf.lock" (10 s), or
// until the process shuts down (ShuttingDown).
//
// A symbolic link in a table's place is never followed (opened, created through or removed):
// other programs write the exchange folders, and a link would lead outside them. Nor is anything
// but a regular file opened: a FIFO or a device there would hold the open (or the read) for ever.
#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"

// One field descriptor. type is the dBASE letter: C text, N and F numbers, D date (YYYYMMDD),
// L logical; fields of other types are read as raw text and written as blanks.
struct DbfField {
    std::string name;   // at most 10 characters
    char type = 'C';
    uint8_t length = 0;
    uint8_t decimals = 0;
    friend bool operator==(const DbfField&, const DbfField&) = default;
};

struct DbfDate {
    int year = 0, month = 0, day = 0;
    friend bool operator==(const DbfDate&, const DbfDate&) = default;
};

// A field's value; std::monostate is an empty (NULL) field.
using DbfValue = std::variant<std::monostate, std::string, double, bool, DbfDate>;

// A number field's text without its padding: dBASE writes a number right-aligned, blanks before
// it; a field of blanks (or one left zeroed) holds none and gives an empty text.
std::string_view DbfNumberText(std::string_view raw);
// The number such a text is in a field N(length, decimals) or F: digits with an optional sign,
// and only in a field with decimals a point and a fraction (the strict reader's sum, ReadSum).
// None for anything else: trailing blanks, an exponent ("1e3"), a comma, letters, "12.5" in a
// field without decimals.
std::optional<double> DbfNumberValue(const DbfField& f, std::string_view text);

// Language byte of a code page (866 -> 0x65, 1251 -> 0xC9, others 0) and the reverse
// (0x26 and 0x65 are 866, 0xC9 is 1251; 0 for an unknown byte).
uint8_t DbfLanguageByte(int codePage);
int DbfCodePageOf(uint8_t languageByte);

// A number that did not fit its field and was written as dBASE marks an overflow (the field
// filled with asterisks); value is the number as text.
struct DbfOverflow {
    std::string field;
    std::string value;
};

// A failure of a table or folder operation: an SQLSTATE-like code and a message (8-bit 1251).
struct DbfError {
    std::string state;
    std::string message;
    int systemError = 0;   // errno of a failed system call, 0 when none
};

// A field's number read where a number is due, by the one strict reader, for every door that
// reads table files (the command-file exchange, the manager's import). text is the field's text:
// DbfNumberText of a number field, the text of any other. A number field holds what
// DbfNumberValue takes; a whole number there may carry a fraction of zeros in a field with
// decimals ("5.00"), the form such a field writes one in. Anything else fails, error naming the
// field and the value as written: "Значение \"12.5\" поля DEPARTMENT не является целым числом"
// (22018), "... не является числом", and for a whole number beyond [lowest, highest]
// "... вне допустимого диапазона" (22003). value is left as it was then.
bool DbfReadWhole(const DbfField& f, std::string_view text, long long lowest, long long highest, long long& value,
                  DbfError& error);
// A sum in a number field keeps to the decimals the field declares: "12.505" in N(13,2) fails,
// "Значение \"12.505\" поля PRICE имеет более 2 знаков после точки" (22003); zeros past them
// ("12.500") are no more decimals.
bool DbfReadSum(const DbfField& f, std::string_view text, double& value, DbfError& error);
// The same rule for any count of decimals (a column's scale): true when no digit but 0 follows
// the point past `decimals` places; false with that error otherwise.
bool DbfFitsDecimals(const DbfField& f, std::string_view text, int decimals, DbfError& error);
// A sum that goes into a column keeping `scale` decimals and at most `highest` either way, as the
// loads of data files and the manager's import store it: read as DbfReadSum reads it, but with
// any count of decimals, whatever the field declares, and rounded to the column's decimals with
// halves away from zero (MoneyText: "12.505" is 12.51, "1.2345" in a quantity 1.235), so that
// every backend stores the one value. A rounded value beyond `highest` fails: "Значение
// \"1e11\" поля PRICE вне допустимого диапазона" (22003); value is left as it was then.
bool DbfReadColumnSum(const DbfField& f, std::string_view text, int scale, double highest, double& value,
                      DbfError& error);

// A date where a date is due, as written in the field (a D field's eight bytes, a text field's
// text), trimmed of blanks: empty is none (date left unset); eight digits YYYYMMDD of a real
// calendar date is that date; anything else fails, error naming the field and the value:
// "Значение \"20241340\" поля DATEFROM не является датой ГГГГММДД" (22007).
bool DbfReadDate(const DbfField& f, std::string_view text, std::optional<DbfDate>& date, DbfError& error);

// One state of a file: the file itself (device and inode) with its size and time of last change.
// A file renamed over the name, or written since, has another stamp.
struct DbfFileStamp {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, changedSec = 0, changedNsec = 0;
    friend bool operator==(const DbfFileStamp&, const DbfFileStamp&) = default;
    // The stamp as one text ("size seconds.nanoseconds device:inode"), for keeping it elsewhere.
    std::string Text() const;
};

// A file's stamp with the time its inode last changed, which also moves when a writer puts the
// modification time back, and which no program can set.
struct DbfFileState {
    DbfFileStamp stamp;
    int64_t statusSec = 0, statusNsec = 0;
    friend bool operator==(const DbfFileState&, const DbfFileState&) = default;
};

// Opens a file that other programs may have put in a folder: never through a symbolic link
// (ELOOP) and never blocking on an entry that is no regular file (a FIFO, a device, a folder),
// which fails with notRegular set. flags as for open(2); stamp gets the file's stamp.
UniqueFd OpenDbfFile(const std::string& path, int flags, bool& notRegular, DbfFileStamp* stamp = nullptr);
// The message of such an entry (8-bit), naming the file without its folder.
std::string NotRegularFileText(const std::string& path);
// The stamp of the regular file at path now; false when there is none.
bool DbfFileStampOf(const std::string& path, DbfFileStamp& stamp);

// The ending of the temporary name a new table file is written under before it is linked into
// place: "<file name>~<host>~<process id>~<count>.new" (OwnedName).
inline constexpr const char* kDbfTemporaryEnding = ".new";

class CDbfTable {
public:
    CDbfTable() = default;
    ~CDbfTable() = default;
    // A moved-from table is closed and has no fields.
    CDbfTable(CDbfTable&& other) noexcept = default;
    CDbfTable& operator=(CDbfTable&& other) noexcept = default;
    CDbfTable(const CDbfTable&) = delete;
    CDbfTable& operator=(const CDbfTable&) = delete;

    // Writes an empty table (header and descriptors only, 32 * n + 33 bytes, no end-of-file
    // byte), replacing an existing file at path; fails while another program holds a lock on it.
    // With onlyNew, whatever is found at path is left alone and the create fails (EEXIST): a
    // name of the program's own that another program may have taken first. The header's date
    // is today's local date.
    static bool Create(const std::string& path, std::span<const DbfField> fields, uint8_t languageByte,
                       DbfError& error, bool onlyNew = false);
    // The header bytes Create writes (date given), for callers that check or patch them.
    static std::string BuildHeader(std::span<const DbfField> fields, uint8_t languageByte, const DbfDate& date);
    // Removes the file, waiting for the locks of other programs to go. With unchanged given, only
    // while the file there is still the one of that stamp: another one (renamed over it, or
    // written since) stays, and changed is set.
    static bool Remove(const std::string& path, DbfError& error, const DbfFileStamp* unchanged = nullptr,
                       bool* changed = nullptr);
    // Puts the file `from` (a new table in the same folder) in the place of `to` in one step: a
    // program that opens `to` finds the old file or the new one whole, and another name of the
    // old file (a hard link elsewhere) keeps the old content. Refused, leaving both as they
    // were, when `to` is a link or no regular file, or while another program holds a lock on it.
    static bool Replace(const std::string& from, const std::string& to, DbfError& error);

    // Opens an existing table. defaultCodePage (866 or 1251) serves when its language byte names
    // neither.
    bool Open(const std::string& path, bool writable, int defaultCodePage, DbfError& error);
    bool IsOpen() const { return m_fd.Valid(); }
    void Close();
    // The file as it was when opened.
    const DbfFileStamp& Stamp() const { return m_stamp; }
    // The file as it is now.
    bool State(DbfFileState& state) const;

    const std::vector<DbfField>& Fields() const;
    // The same list, shared with rows that outlive the table.
    std::shared_ptr<const std::vector<DbfField>> SharedFields() const;
    // Index of a field whose name equals name without regard to case, or -1.
    int FindField(std::string_view name) const;
    int CodePage() const { return m_codePage; }
    uint8_t LanguageByte() const { return m_languageByte; }
    uint16_t HeaderLength() const { return m_headerLength; }
    uint16_t RecordLength() const { return m_recordLength; }

    // A table that other programs append to while it is read (the command table): whole records
    // past the header's count are an append not finished yet (the count is written last) and are
    // no rows. Otherwise (the default: a data file, read whole) such a file is refused like a
    // short one, since its writer is still at it or died before it wrote the count, and the
    // records past the count would be lost without a word.
    void SetGrowing(bool growing) { m_growing = growing; }

    // The number of records now (read from the header, so appends of other programs count).
    // A file that holds fewer whole records than its header counts fails, naming both counts,
    // and so does one holding more unless the table is growing (SetGrowing).
    bool RecordCount(uint32_t& count, DbfError& error);

    // Reads record i (from 0). deleted tells the deletion flag. texts, when given, gets each
    // field as a text field would read it (a number field keeping its trailing blanks, which
    // are no padding there), so that a value that is no number can be named.
    bool Read(uint32_t index, std::vector<DbfValue>& values, bool& deleted, DbfError& error,
              std::vector<std::string>* texts = nullptr);
    // Reads records [first, first + count) at once for a scan: one read under one shared lock on
    // their bytes, taken without waiting (false with error.state empty when a peer holds one of
    // them: the caller reads that record alone, waiting as Read does). raw gets their bytes.
    bool ReadBlock(uint32_t first, uint32_t count, std::string& raw, DbfError& error);
    // One record's bytes (of ReadBlock) as Read gives them.
    void DecodeRecord(std::string_view record, std::vector<DbfValue>& values, bool& deleted,
                      std::vector<std::string>* texts = nullptr) const;
    // The values of some fields (indexes into Fields(); -1 gives NULL) of one record's bytes.
    void DecodeFields(std::string_view record, std::span<const int> fields, std::vector<DbfValue>& values) const;
    // Appends a record (values in field order; missing trailing values are empty). With
    // overflowed given, a number too wide for its field is written as an overflow and listed
    // there instead of failing the append.
    bool Append(const std::vector<DbfValue>& values, DbfError& error, std::vector<DbfOverflow>* overflowed = nullptr);
    // Rewrites records in place: change gets each record (values and deletion flag, both of
    // which it may change) and returns true to have it written. Records are read and written
    // under their exclusive locks, and nothing is written unless every record could be locked and
    // every changed one encoded. Only the fields change altered are written anew: the others
    // keep their bytes as another program wrote them. changed: the number of records change took.
    using Change = std::function<bool(std::vector<DbfValue>& values, bool& deleted)>;
    bool Modify(const Change& change, long& changed, DbfError& error);
    // The same for record i alone, under its lock only; changed tells whether change took it.
    bool ModifyRecord(uint32_t index, const Change& change, bool& changed, DbfError& error);

    // The bytes a value takes in a field (text in the table's code page), and back.
    bool EncodeField(const DbfField& f, const DbfValue& v, std::string& out, DbfError& error,
                     std::vector<DbfOverflow>* overflowed = nullptr) const;
    DbfValue DecodeField(const DbfField& f, std::string_view raw) const;

private:
    bool CountUnlocked(uint32_t& count, DbfError& error) const;
    bool ReadRaw(uint32_t index, std::string& raw, DbfError& error) const;
    bool WriteRaw(off_t offset, std::string_view bytes, DbfError& error) const;
    bool Encode(const std::vector<DbfValue>& values, char flag, std::string& raw, DbfError& error,
                std::vector<DbfOverflow>* overflowed = nullptr) const;
    // raw with the fields whose value went from before to after encoded anew.
    bool EncodeChanges(std::string_view raw, const std::vector<DbfValue>& before, const std::vector<DbfValue>& after,
                       bool deleted, std::string& out, DbfError& error) const;
    void Decode(std::string_view raw, std::vector<DbfValue>& values) const;
    bool ParseHeader(DbfError& error);
    off_t RecordOffset(uint32_t index) const { return off_t(m_headerLength) + off_t(index) * m_recordLength; }
    DbfError IoError(const char* what) const;

    UniqueFd m_fd;
    bool m_writable = false;
    std::string m_path;
    std::string m_name;   // the file's name for messages (8-bit)
    // Null after a move; Fields() and SharedFields() then give an empty list.
    std::shared_ptr<const std::vector<DbfField>> m_fields = std::make_shared<std::vector<DbfField>>();
    std::vector<uint32_t> m_offsets;   // of each field inside a record
    uint16_t m_headerLength = 0;
    uint16_t m_recordLength = 0;
    uint8_t m_languageByte = 0;
    int m_codePage = 1251;
    bool m_growing = false;
    DbfFileStamp m_stamp;
};

#pragma once
// The server's settings: eleven text values under HKLM "SOFTWARE\Kormin\Ravlen", driven by one
// table (load, save, install defaults, and the tab-separated text of GET_V32CONFIG /
// SET_V32CONFIG:). Values are 8-bit text (code page 1251), each held within its designed width.
//
// Many server threads read while the SET_V32CONFIG: thread replaces values, so every member
// takes the object's lock: readers get a copy. ApplyText() calls run one at a time; each holds
// the readers' lock only to copy the values and to store the new ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/registry.h"

class CRegConfig {
public:
    // Table order = order of the values in the text form.
    enum Value {
        ServerId,
        TCPPort,
        SQLServerName,
        SQLServerUser,
        SQLServerPassword,
        SQLDatabaseName,
        LogFile,
        DBFCodePage,
        DBFCommands,
        CommandFilePath,
        SQLDriver,
        kValueCount
    };

    struct Row {
        RegHive root;
        std::string key;
        std::string name;
        std::string defaultText;
        size_t width;  // bytes including the terminating zero
        bool stored;   // required by Load, written by Save and the install, part of the text form
    };

    static constexpr const char* kKey = "SOFTWARE\\Kormin\\Ravlen";
    static constexpr size_t kStoredCount = 10;

    CRegConfig();  // table built, every value empty
    CRegConfig(const CRegConfig&) = delete;
    CRegConfig& operator=(const CRegConfig&) = delete;

    // The settings table (defaults included; LogFile's default depends on RAVLEN_ROOT).
    const Row& RowOf(Value v) const { return m_rows[v]; }

    // Fails when the key is missing or a stored value is missing or longer than its width; `why`
    // (8-bit) then names the key (with the store's file, the line of a broken one, and the way
    // out) or the value, never a value's text.
    bool Load(std::string* why = nullptr);
    // Fails when the key is missing or a value cannot be written; earlier values stay written.
    bool Save();
    // The stored values in table order, separated by single tabs.
    std::string FormatText() const;
    // Splits a text form into the stored values, each cut to its width less one. Values the text
    // does not reach keep what they held.
    void ParseText(std::string_view text);
    // A text form as a store holds it once stored (the command folder with its separator, the
    // exchange off without a folder), values the text does not reach taken from this object's.
    std::string StoredForm(std::string_view text) const;
    using Snapshot = std::array<std::string, kValueCount>;
    // (wanted, stored): why the values wanted cannot replace the stored ones, empty when they can.
    using ValuesCheck = std::function<std::string(const Snapshot&, const Snapshot&)>;
    // What SET_V32CONFIG: does: the text is parsed into a copy, refused with `why` when a value
    // cannot be used (see Problem), and saved; the running values change only when the save
    // succeeded, and no other apply runs meanwhile. A SQLServerPassword of kHiddenPassword, or a
    // text too short to give one, keeps the stored password, but only for the login it was stored
    // for (see HiddenPasswordProblem): with the login changed the text is refused, whatever its length
    // (a short text only while a password is stored, a hidden one also when none is stored, unless
    // `takesNoPassword` says the values' driver takes none: then it is that empty one).
    // A switched-on exchange without its folder is refused (CommandFolderProblem). `check`
    // judges the values as they would be saved (the password rule applied) against the stored
    // ones, without the readers' lock (it may take long): a text it returns refuses them as `why`.
    // (values): true for a rule their driver keeps, such as taking no password.
    using DriverRule = std::function<bool(const Snapshot&)>;
    // `lastWord` is asked once `check` has passed, at the start of the store step (SettledValues
    // waits for that step): a text it returns refuses the values as `why`. It waits for nothing
    // but, when it refuses, a bounded put-back of what the check wrote aside.
    using LastWord = std::function<std::string()>;
    bool ApplyText(std::string_view text, std::string* why = nullptr, const ValuesCheck& check = {},
                   const DriverRule& takesNoPassword = {}, const LastWord& lastWord = {});

    // Every value as it is at one moment, taken under one lock: a reader of several values never
    // mixes two configurations that a save replaces meanwhile.
    Snapshot AllValues() const;
    // The same once a store step under way (an apply past its last word) has ended: what a client
    // is told is in force is not replaced a moment later by a save already decided.
    Snapshot SettledValues() const;
    // The value's name in the store, as refusals name it.
    static const char* NameOf(Value v);

    // A stored password as clients are shown it; given back, it stands for the stored one.
    static constexpr const char* kHiddenPassword = "********";
    // What a password is sent with: host (with its port), database, user and driver.
    struct SqlLogin {
        std::string server, database, user, driver;
        bool operator==(const SqlLogin&) const = default;
    };
    // Why kHiddenPassword may not stand for the password stored with `stored` when the settings
    // become `wanted` (8-bit text naming the value), empty when it may: a stored password goes
    // to no other host, port, database, user or driver than its own.
    static std::string HiddenPasswordProblem(const SqlLogin& stored, const SqlLogin& wanted);

    // Why a value cannot be used (8-bit text naming the value), empty when it can: control
    // characters cut the text form and connection strings, TCPPort must be a port number,
    // ServerId a server number (ServerNumberOf), DBFCodePage "866" or "1251", a value must fit
    // its width (never cut into another value), and LogFile must name a log in the log folder
    // (LogFileProblem).
    static std::string Problem(Value v, std::string_view text);
    // Why the command-file exchange of these values cannot run, empty when it can or is off: when
    // on (ExchangeOn) CommandFilePath must be an existing folder. ApplyText refuses with it; a
    // folder missing from the stored settings is the command-file thread's to tell.
    static std::string CommandFolderProblem(const Snapshot& values);
    // DBFCommands not "0" (as the server start reads it) and a CommandFilePath given.
    static bool ExchangeOn(const Snapshot& values);
    // The DBFCommands flag as the server reads it: on unless it starts with '0'.
    static bool CommandsFlagOn(std::string_view flag) { return flag.substr(0, 1) != "0"; }
    // ServerId as the server's number, a whole number from 0 to 255 (common/strict_number.h); -1
    // when it is not one.
    static int ServerNumberOf(std::string_view text);
    // Problem() of the first stored value that has one, empty when none has; withLogFile false
    // leaves LogFile to the caller.
    std::string FirstProblem(bool withLogFile = true) const;
    // TCPPort as a port number, a whole number from 1 to 65535 (common/strict_number.h); 0 when it
    // is not one.
    static int PortNumber(std::string_view text);

    // Why the settings file gives no server key (8-bit): missing, the line that does not read, no
    // reading at all, or no such section; each with the way out.
    static std::string StoreProblem();
    // The part of it for a settings file that is there and does not read (the line and how to mend
    // it, or the system's reason); empty when the file reads or is not there yet.
    static std::string FileProblem();

    // Writes every stored default (and extra values) as a first install does; key created when missing.
    bool WriteDefaults() const;

    std::string Get(Value v) const;
    // Sets a value (no normalisation: Save and Load do that). A text longer than the value's width
    // less one is refused, never cut: the value stays as it was, and `why` (8-bit) names it.
    bool Set(Value v, std::string_view text, std::string* why = nullptr);
    // "Значение X длиннее N символов" when the text does not fit the value's width; empty when it does.
    static std::string LengthProblem(Value v, std::string_view text);
    uint8_t ServerNumber() const;

    std::string GetServerId() const { return Get(ServerId); }
    std::string GetTCPPort() const { return Get(TCPPort); }
    std::string GetSQLServerName() const { return Get(SQLServerName); }
    std::string GetSQLServerUser() const { return Get(SQLServerUser); }
    std::string GetSQLServerPassword() const { return Get(SQLServerPassword); }
    std::string GetSQLDatabaseName() const { return Get(SQLDatabaseName); }
    std::string GetLogFile() const { return Get(LogFile); }
    std::string GetDBFCodePage() const { return Get(DBFCodePage); }
    std::string GetDBFCommands() const { return Get(DBFCommands); }
    std::string GetCommandFilePath() const { return Get(CommandFilePath); }
    std::string GetSQLDriver() const { return Get(SQLDriver); }

    // Registry path of the dBASE engine's settings. No such engine exists on this platform, so
    // there is never a key and Load/Save leave the engine's code page alone.
    static bool GetXbaseEngineKey(std::string& key);

private:
    using Values = Snapshot;

    // CommandFilePath's trailing separator, DBFCommands off without a path; the server number.
    uint8_t Normalise(Values& values) const;
    // The stored values of `values` in the text form.
    std::string Joined(const Values& values) const;
    std::string Cut(Value v, std::string_view text) const;
    // Splits a text form into `values`; with `check`, false and `why` when a piece cannot be used.
    bool Parse(Values& values, std::string_view text, bool check, std::string* why) const;
    bool Write(const Values& values) const;
    static SqlLogin LoginOf(const Values& values);

    std::array<Row, kValueCount> m_rows;
    Values m_values;
    uint8_t m_serverNumber = 0;
    mutable std::shared_mutex m_mutex;
    std::mutex m_applyMutex;
    // An apply's store step: its last word and the write (taken after m_applyMutex, before m_mutex).
    mutable std::mutex m_storeMutex;
};

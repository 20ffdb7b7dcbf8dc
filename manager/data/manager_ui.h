#pragma once
// What the data layer asks of the manager's shell: message boxes, the server picker, the SQL
// login dialog and the notice that a table was emptied. The Qt shell implements it with its
// dialogs; the headless switches ("/update", "/delete") with the terminal.
//
// Every text here is 8-bit (code page 1251), as the data layer's own texts are.
#include <functional>
#include <string>
#include <vector>

class CRavlConfig;
class ISqlDbLib;
struct SqlSettings;
enum class ReadFor;

// One value that another workplace changed since this one's edit began, and this one changed to
// another value: its name as the page shows it, the value stored now and this workplace's.
struct ChangedValue {
    std::string name, stored, yours;
};
// What the user answers when a save finds such values: this workplace's values go in (Yours);
// the stored values of those fields stay and this workplace's other changes go in (Stored);
// nothing is written and the user goes back to the edit (Back).
enum class WriteOverAnswer { Yours, Stored, Back };

class IManagerUi {
public:
    enum class Icon { None, Error, Warning, Question };
    // The SQL login dialog's five values (server, user, password, database, error text).
    struct LoginDetails {
        std::string server, user, password, database, error;
    };
    enum LoginResult { LoginOk = 1, LoginCancel = 2 };

    virtual ~IManagerUi() = default;

    // A box with an OK button.
    virtual void ShowMessage(const std::string& text, const std::string& caption, Icon icon) = 0;
    // A Yes / No box; true for Yes. defaultNo makes No the default button.
    virtual bool AskYesNo(const std::string& text, const std::string& caption, Icon icon, bool defaultNo) = 0;
    // The report of a database error (driver's text).
    virtual void ShowDbError(const std::string& text) = 0;
    // The server picker: calls config.SetServer for the chosen entry; false on Cancel.
    virtual bool PickServer(CRavlConfig& config) = 0;
    // The SQL login dialog, filled with details; LoginOk leaves the user's values in it.
    virtual int AskLogin(LoginDetails& details) = 0;
    // A table was emptied: message is the private window message of that table.
    virtual void TableCleared(int message) = 0;
    // The question of a save that found values changed on both sides (message: its first line).
    virtual WriteOverAnswer AskWriteOver(const std::string& message, const std::vector<ChangedValue>& values) = 0;
    // What goes before a database's file or server in a message (DescribeDatabase): a line break in
    // a box, which would wrap a long path at its hyphens otherwise.
    virtual const char* PlaceGap() const { return "\n"; }
    // A wait that holds nothing (a statement, a store written): the windows go on being drawn
    // meanwhile. Gives work's result.
    virtual bool Wait(const std::function<bool()>& work) { return work(); }
    // A wait the user may give up (a database login): work runs on a thread of its own and owns what
    // it touches, since it finishes unseen when the user cancels; false then. note (8-bit) says what
    // is waited for.
    virtual bool WaitOrCancel(const std::string& note, std::function<void()> work) {
        (void)note;
        work();
        return true;
    }
    // A read of the database a window waits for, on a connection of its own made like `like`, that
    // the user may give up (the shell's ReadWaiting): given up, the box says so and CReadGivenUp is
    // thrown. What read throws is thrown. Here: on `like` itself.
    virtual void ReadAside(ISqlDbLib& like, ReadFor why, const std::function<void(ISqlDbLib& own)>& read) {
        (void)why;
        read(like);
    }
    // A write the same way, in one transaction committed only when it was not given up (the
    // shell's WriteWaiting): given up, the box says so and CWriteGivenUp is thrown. Here: on
    // `like` itself.
    virtual void WriteAside(ISqlDbLib& like, const std::function<void(ISqlDbLib& own)>& write) { write(like); }
    // The same to the database `settings` name, which the manager has no connection to yet (a
    // settings save that moves to another database); utf8: the connection's text form. Here: on
    // this thread, without a window.
    virtual void WriteAside(const SqlSettings& settings, bool utf8, const std::function<void(ISqlDbLib& own)>& write);
};

// The privileged writer of the server's configuration, for when this process may not write it.
class IElevator {
public:
    virtual ~IElevator() = default;
    // Writes the configuration's text form as the server would (WriteServerSettingsText); a value
    // the server would refuse is named in `why` (8-bit) and nothing is stored.
    virtual bool SaveRegConfig(const std::string& text, std::string& why) = 0;
};

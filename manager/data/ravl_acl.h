#pragma once
// Local users of the manager and their rights. The list is kept in the config row's acl column
// as an object stream whose byte layout older managers also read and write. Passwords are kept
// there as salted hashes; a clear-text entry written by an older manager is still accepted and
// is stored hashed on the next save.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

struct RightInfo {
    int32_t key;
    int group;                 // index into kRightGroups
    const char16_t* caption;
};
extern const std::array<const char16_t*, 3> kRightGroups;
extern const std::array<RightInfo, 10> kRights;

// Right keys the pages and commands ask for.
enum RightKey : int32_t {
    kRightConfig = 1, kRightEquipment = 2, kRightPlu = 4, kRightPluDiscount = 5, kRightClient = 6,
    kRightClientDiscount = 7, kRightClearData = 8, kRightRestoreDb = 9, kRightUsers = 10, kRightHistory = 11,
};

class CRavlUser {
public:
    CRavlUser();  // the guest: "Гость", no password, number 0, every known right 0
    // A copy is the same user: the list's array keeps its deletion marks when it grows.
    CRavlUser(const CRavlUser& other) : m_bDeleted(other.m_bDeleted) { *this = other; }
    CRavlUser& operator=(const CRavlUser& other);  // the deletion mark is not copied

    bool HasRight(int32_t key) const;
    // True when the typed text is this user's password (blanks around it and letter case do not
    // count), whether the stored entry is a hash or an old clear text.
    bool CheckPassword(const std::u16string& typed) const;
    bool PasswordIsHashed() const;

    uint8_t m_nNumber = 0;
    std::u16string m_strName;
    std::u16string m_strPassword;   // a hash ("$argon2id$...") or, before the first save, clear text
    int32_t m_bDeleted = 0;
    std::map<int32_t, int32_t> m_mapRights;
};

// Where the stream lives (the config row); the database layer implements it.
class IAclStorage {
public:
    virtual ~IAclStorage() = default;
    // The stored bytes; nullopt when there is no row or the value is NULL. Throws nothing.
    virtual std::optional<std::vector<uint8_t>> ReadAcl() = 0;
    // Stores the bytes in the row (adding the row when there is none); false on failure.
    virtual bool WriteAcl(const std::vector<uint8_t>& bytes) = 0;
    // The same, while the stored bytes are still `expected` (as ReadAcl gave them); kept false:
    // they had changed and nothing was written. A database keeps the compare and the write one
    // step that no other workplace's save comes between.
    virtual bool WriteAclIf(const std::optional<std::vector<uint8_t>>& expected, const std::vector<uint8_t>& bytes,
                            bool& kept) {
        kept = ReadAcl() == expected;
        return !kept || WriteAcl(bytes);
    }
};

class CRavlAcl {
public:
    // The list stored in the database, or none (no row, NULL or empty value, or a stream that is
    // not a list of this layout).
    static std::unique_ptr<CRavlAcl> LoadAcl(IAclStorage& storage);
    // Hashes every clear-text password (in the list too) and stores the stream.
    bool SaveAcl(IAclStorage& storage);
    // The same while the stored stream is still `expected` (IAclStorage::WriteAclIf).
    bool SaveAclIf(IAclStorage& storage, const std::optional<std::vector<uint8_t>>& expected, bool& kept);
    // Identifies a user by password and copies it into `current`.
    bool Login(const std::u16string& key, CRavlUser& current);

    std::vector<uint8_t> Serialize() const;
    static std::optional<CRavlAcl> Deserialize(const std::vector<uint8_t>& bytes);
    // Replaces each clear-text password by its salted hash; false when hashing failed.
    bool HashPasswords();

    std::vector<CRavlUser> m_arrUsers;
};

// Blanks trimmed on both sides, letters folded to lower case: the form passwords compare in.
std::u16string NormalizePassword(const std::u16string& text);

// Numbers. Every user of a list saved by the users dialog carries the list's numbering mark as
// the value of kNumberMarkKey, a key the rights table never uses (so the stream keeps its layout,
// and a manager that does not know the key keeps it as it keeps any unknown right). The mark
// names the run the list's numbers belong to (a run starts when a list is begun with no user to
// carry the mark) and how many numbers the run has given. Until 255 are given, a number is never
// given twice in a run: a stored user with the number of one read earlier in the same run is that
// user, whatever his name and password became since.
constexpr int32_t kNumberMarkKey = -1;
struct NumberMark {
    uint16_t run = 0;     // 0: none stored
    uint16_t given = 0;   // never below the highest number of the list
    int32_t Value() const { return int32_t((uint32_t(run) << 16) | given); }
};
NumberMark MarkOf(const CRavlAcl& acl);
// Whether the user carries the mark of that run.
bool CarriesRun(const CRavlUser& user, uint16_t run);
// Puts the mark on every user.
void SetMark(CRavlAcl& acl, NumberMark mark);
// The number for a user added to a list whose run has given `given` numbers and whose users (as
// far as known) hold `taken`: the next one; once 255 were given, the lowest one nobody holds;
// 0 when none is free.
uint8_t NextNumber(unsigned given, const std::vector<uint8_t>& taken);

// A number taken for a user about to be added, before the dialog shows it: the stored list's
// users carry the run's count with it, so that no workplace gives it again and the save stores
// it as shown. `stamp` is the mark the new user carries; none when the stored list has no user
// to carry it (the number then rests on what this workplace knows, and the save checks it).
struct NewNumber {
    uint8_t number = 0;
    std::optional<int32_t> stamp;
};
// `known`: every number this workplace holds (its list, users deleted in it included). False
// when the storage failed to write.
bool TakeNewNumber(IAclStorage& storage, const std::vector<uint8_t>& known, NewNumber& out);
// The number not used after all: given back while nothing was given after it. False when the
// storage failed to write.
bool GiveBackNumber(IAclStorage& storage, const NewNumber& taken);

// One value of the users list that this workplace and another changed to different values since
// this one's edit began: a user's name, password or one right, or the user as a whole (deleted
// on one side and changed on the other).
struct AclConflict {
    enum class What { Name, Password, Right, User };
    What what = What::Name;
    uint8_t number = 0;   // the user's number in the list the edit began with
    int32_t right = 0;    // What::Right: its key
    // The place of that user in the stored list; -1 when it is no longer stored (deleted there,
    // its number perhaps given to another workplace's new user).
    int storedAt = -1;
};
// The stored user a conflict is about; null when it is deleted there.
const CRavlUser* StoredUserOf(const AclConflict& conflict, const CRavlAcl& stored);

// A user this edit added whose number had been given elsewhere meanwhile (it could not be taken
// in the stored list beforehand): `place` in the merge, and the number the dialog showed.
struct AclRenumbered {
    size_t place;
    uint8_t shown;
};

// The edit of a users list merged with the list as stored now. `began` is the list the edit
// began with; `mine` is that list as edited: its users at the same places (changed, or marked
// deleted), the users added after them. A stored user is the began one with its number when
// numbers tell users apart (NumbersTellUsersApart) and he carries the run's mark, else only if
// it is plausibly the same person (PlausiblySameUser): a manager that reuses numbers may have
// given a deleted user's number to a new one. What the edit left as it began keeps what is
// stored now (another workplace's added, changed and deleted users included); what it changed
// goes in; a user it added keeps the number taken for him, or gets one above every number given
// (NextNumber). Every merged user carries the merged list's mark. `merged` holds the stored
// values of the conflicts; `typed` lists the places in it of the users whose password this edit
// set.
struct AclMerge {
    CRavlAcl merged;
    std::vector<AclConflict> conflicts;
    std::vector<size_t> typed;
    std::vector<AclRenumbered> renumbered;
};
AclMerge MergeAcl(const CRavlAcl& began, const CRavlAcl& mine, const CRavlAcl& stored);
// Whether the stored list's numbers still name the users they named in the list an edit began
// with: the stored list carries a mark of the same run (or began had none and the stored run has
// given at least as many numbers as began held), and the run has not given more than 255.
bool NumbersTellUsersApart(const CRavlAcl& began, const CRavlAcl& stored);
// An answer to a conflict, for the next merge (the edit goes on from the stored value): this
// workplace's value goes in (TakeMine), or the stored one stays (TakeStored: this workplace's
// is given up).
void TakeMine(const AclConflict& conflict, CRavlAcl& began, const CRavlAcl& stored);
void TakeStored(const AclConflict& conflict, CRavlAcl& began, CRavlAcl& mine, const CRavlAcl& stored);
// Whether two users' passwords are one (a hash and the clear text it was made of included).
bool SamePassword(const CRavlUser& a, const CRavlUser& b);
// Whether a stored user with the number of one this workplace read is that user: the same name,
// or the same stored password where it tells users apart (a hash, salted on its own, or a
// non-empty clear text; the hash of an old clear text included). A rename with the password
// kept stays the same user.
bool PlausiblySameUser(const CRavlUser& read, const CRavlUser& stored);

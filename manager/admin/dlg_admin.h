#pragma once
// "Администрирование": the manager's local users in a tree, the selected user's rights as check
// rows, and the user edit dialog. The application's list is edited in place; "Сохранить" merges
// the edit with the list as stored now (another workplace may have saved it meanwhile), so that
// only what this dialog changed is written; "Отменить" after changes reads it back from the
// database. "Добавить" takes the new user's number in the stored list before it shows it, so
// that no workplace gives that number again.
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "manager/data/grid_rowset.h"
#include "manager/data/ravl_acl.h"

#include "manager/shell/button_ctrl.h"
#include "manager/shell/dlg_edit.h"
#include "manager/shell/prop_list_box.h"

class CConfigAclStorage;
class CRavlAcl;

class CDlgUserEdit : public CDlgEdit {
    Q_OBJECT
public:
    // index: the user's place in the list, -1 for a new one.
    CDlgUserEdit(int index, bool showPasswords, QWidget* parent = nullptr);
    void OnSave();

    QString m_strTitle;
    int m_nIndex;
    unsigned m_nNumber = 0;
    QString m_strName, m_strPassword, m_strConfirm;

    QLineEdit* NameBox() const { return m_name; }
    QLineEdit* PasswordBox() const { return m_password; }
    QLineEdit* ConfirmBox() const { return m_confirm; }
    QLineEdit* NumberBox() const { return m_number; }
    CButtonCtrl* SaveButton() const { return m_save; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLineEdit* m_confirm;
    QLineEdit* m_number;
    CButtonCtrl* m_save;
};

class CDlgAdmin : public QDialog {
    Q_OBJECT
public:
    // mode 0: from the menu; 1: from the start-up switch.
    explicit CDlgAdmin(int mode, QWidget* parent = nullptr);

    void OnAdd();
    void OnChange();
    void OnDelete();
    void OnSave();
    void reject() override;

    QTreeWidget* Tree() const { return m_tree; }
    CPropListBox* Rights() const { return m_rights; }
    CButtonCtrl* AddButton() const { return m_add; }
    CButtonCtrl* ChangeButton() const { return m_change; }
    CButtonCtrl* DeleteButton() const { return m_delete; }
    CButtonCtrl* SaveButton() const { return m_save; }
    CButtonCtrl* CancelButton() const { return m_cancel; }
    // Select the tree item of the user at index (-1: the root).
    void SelectUser(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The tree: the root and the users not marked deleted, the first one selected.
    void FillTree();
    // The question about values changed here and at another workplace; false: nothing is to be
    // written (Вернуться), else each answered into the edit for the next merge.
    bool AskConflicts(const AclMerge& merge, const CRavlAcl& stored);
    // Why the merged list may not be stored (empty when it may): every list needs someone with
    // the right to edit it, and a password typed here may be no other user's.
    QString MergedListProblem(const AclMerge& merge) const;
    // The number for a user about to be added, taken in the stored list; false: a database
    // failure (shown), nothing is to be added.
    bool TakeNumber(NewNumber& number);
    // A taken number not used after all.
    void GiveBack(const NewNumber& number);
    // Runs a write of the stored list (false: it failed) off the interface thread on a
    // connection of its own (WriteWaiting); false when it failed (shown) or the user gave it up
    // while another connection held the lock (told). Nothing is written then.
    bool WriteList(const std::function<bool(CConfigAclStorage&)>& write);
    // The list as stored (its bytes; none for no row or value), read off the interface thread on a
    // connection of its own: false after a failure or a wait given up, told.
    bool ReadList(std::optional<std::vector<uint8_t>>& bytes, ReadFor why);
    // After a save: the new users whose shown number another workplace gave meanwhile.
    void TellRenumbered(const AclMerge& merge);
    void OnSelectionChanged();
    void OnRightChanged(void* flag);
    int SelectedIndex() const;
    QTreeWidgetItem* InsertSorted(const QString& name, int index);

    int m_nMode;
    CRavlAcl m_began;   // the list as the edit began with it
    QTreeWidget* m_tree;
    QTreeWidgetItem* m_root;
    CPropListBox* m_rights;
    CButtonCtrl *m_add, *m_change, *m_delete, *m_save, *m_cancel;
    int m_flags[10] = {};
    std::map<void*, int> m_keys;
};

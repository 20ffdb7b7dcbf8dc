#include "manager/admin/dlg_admin.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "manager/app/ravl_manager_app.h"
#include "manager/data/grid_rowset.h"
#include "manager/data/ravl_acl.h"
#include "manager/data/table_config.h"
#include "manager/shell/error_box.h"
#include "manager/shell/refused_input.h"
#include "manager/shell/row_changed_box.h"
#include "manager/shell/shell_icons.h"
#include "manager/shell/write_wait.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }
CRavlManagerApp& App() { return *CRavlManagerApp::Instance(); }
CRavlAcl& Acl() { return App().Acl(); }

const char* const kNoAdminText =
    "Ни у одного пользователя нет права \"Локальные пользователи\": после сохранения "
    "список пользователей никто не сможет изменить.\n"
    "Отметьте это право хотя бы у одного пользователя.";

// The width the name and password fields are made for: a long double-barrelled staff name.
const char* const kLongUserName = "Кассир Иванова-Петровская";

bool SamePassword(const CRavlUser& user, const QString& typed) {
    return user.CheckPassword(typed.toStdU16String());
}

std::vector<uint8_t> NumbersOf(const CRavlAcl& list) {
    std::vector<uint8_t> numbers;
    for (const CRavlUser& u : list.m_arrUsers) numbers.push_back(u.m_nNumber);
    return numbers;
}

}  // namespace

// ------------------------------------------------------------------ user edit

CDlgUserEdit::CDlgUserEdit(int index, bool showPasswords, QWidget* parent) : CDlgEdit(parent), m_nIndex(index) {
    setWindowIcon(ShellIcon(252));
    m_name = new QLineEdit(this);
    m_name->setMaxLength(20);
    TellTooLong(m_name);
    m_password = new QLineEdit(this);
    m_password->setMaxLength(10);
    TellTooLong(m_password);
    m_confirm = new QLineEdit(this);
    m_confirm->setMaxLength(10);
    TellTooLong(m_confirm);
    if (!showPasswords) {
        m_password->setEchoMode(QLineEdit::Password);
        m_confirm->setEchoMode(QLineEdit::Password);
    }
    // The users list keeps its texts in Unicode: every character is stored as typed.
    for (QLineEdit* field : {m_name, m_password, m_confirm}) MarkUnicodeField(field);
    m_number = new QLineEdit(this);
    m_number->setReadOnly(true);
    m_save = new CButtonCtrl(U("Сохранить"), this);
    m_save->SetIcon(198, 198, 16, CButtonCtrl::IconLeft);
    m_save->setMinimumWidth(120);
    connect(m_save, &QPushButton::clicked, this, &CDlgUserEdit::OnSave);
    const int fieldWidth = m_name->fontMetrics().horizontalAdvance(U(kLongUserName)) + 16;
    for (QLineEdit* field : {m_name, m_password, m_confirm}) field->setMinimumWidth(fieldWidth);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->addRow(U("Номер"), m_number);
    form->addRow(U("Пользователь"), m_name);
    form->addRow(U("Пароль"), m_password);
    form->addRow(U("Подтверждение пароля"), m_confirm);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_save);
    layout->addLayout(row);
    // A new user takes the next number of the list's run, above every one the list holds (users
    // marked deleted included). The users dialog replaces it by the number it took in the stored
    // list before showing this one.
    if (index < 0) m_nNumber = NextNumber(MarkOf(Acl()).given, NumbersOf(Acl()));
}

void CDlgUserEdit::showEvent(QShowEvent* event) {
    setWindowTitle(m_strTitle);
    m_number->setText(QString::number(m_nNumber));
    m_name->setText(m_strName);
    m_password->setText(m_strPassword);
    m_confirm->setText(m_strConfirm);
    CDlgEdit::showEvent(event);
}

void CDlgUserEdit::OnSave() {
    m_strName = m_name->text();
    if (m_strName.trimmed().isEmpty()) {
        QMessageBox::warning(this, U("RavlManager"), U("Введите имя пользователя"));
        m_name->setFocus();
        return;
    }
    m_strPassword = m_password->text().trimmed();
    m_strConfirm = m_confirm->text().trimmed();
    QString problem;
    if (m_strPassword.compare(m_strConfirm, Qt::CaseInsensitive) != 0) {
        problem = U("Несовпадение паролей");
    } else {
        // Users are told apart by password alone, so it must be unique; the refusal does not say
        // that some user has it.
        for (size_t i = 0; i < Acl().m_arrUsers.size(); ++i) {
            const CRavlUser& u = Acl().m_arrUsers[i];
            if (static_cast<int>(i) != m_nIndex && !u.m_bDeleted && SamePassword(u, m_strPassword))
                problem = U("Этот пароль нельзя использовать. Введите другой пароль");
        }
    }
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, U("RavlManager"), problem);
        m_password->clear();
        m_confirm->clear();
        m_strPassword.clear();
        m_strConfirm.clear();
        m_password->setFocus();
        return;
    }
    accept();
}

// ------------------------------------------------------------------ users dialog

CDlgAdmin::CDlgAdmin(int mode, QWidget* parent) : QDialog(parent), m_nMode(mode) {
    setWindowTitle(U("Администрирование"));
    setWindowIcon(ShellIcon(252));
    m_tree = new QTreeWidget(this);
    m_tree->setHeaderHidden(true);
    m_tree->setItemsExpandable(false);
    m_rights = new CPropListBox(this);
    m_add = new CButtonCtrl(U("Добавить"), this);
    m_change = new CButtonCtrl(U("Изменить"), this);
    m_delete = new CButtonCtrl(U("Удалить"), this);
    m_save = new CButtonCtrl(U("Сохранить"), this);
    m_cancel = new CButtonCtrl(U("Отменить"), this);
    m_add->SetIcon(184, 184, 16, CButtonCtrl::IconLeft);
    m_change->SetIcon(185, 185, 16, CButtonCtrl::IconLeft);
    m_delete->SetIcon(152, 152, 16, CButtonCtrl::IconLeft);
    m_save->SetIcon(198, 198, 16, CButtonCtrl::IconLeft);
    m_cancel->SetIcon(153, 153, 16, CButtonCtrl::IconLeft);
    m_save->setEnabled(false);
    connect(m_add, &QPushButton::clicked, this, &CDlgAdmin::OnAdd);
    connect(m_change, &QPushButton::clicked, this, &CDlgAdmin::OnChange);
    connect(m_delete, &QPushButton::clicked, this, &CDlgAdmin::OnDelete);
    connect(m_save, &QPushButton::clicked, this, &CDlgAdmin::OnSave);
    connect(m_cancel, &QPushButton::clicked, this, &CDlgAdmin::reject);

    m_rights->SetNameWidth(250);
    m_rights->LoadIcons();
    int lastGroup = -1;
    for (size_t i = 0; i < kRights.size(); ++i) {
        const RightInfo& r = kRights[i];
        if (r.group != lastGroup) {
            m_rights->AddGroup(QString::fromStdU16String(kRightGroups[r.group]));
            lastGroup = r.group;
        }
        m_rights->AddCheckItem(nullptr, QString::fromStdU16String(r.caption), &m_flags[i]);
        m_keys[&m_flags[i]] = r.key;
    }
    connect(m_rights, &CPropListBox::Notify, this, [this](int message, void* value) {
        if (message == PLN_VALUECHANGED) OnRightChanged(value);
    });

    m_began = Acl();
    m_root = new QTreeWidgetItem(m_tree, QStringList(U("Список пользователей")));
    m_root->setData(0, Qt::UserRole, -1);
    FillTree();
    connect(m_tree, &QTreeWidget::currentItemChanged, this, &CDlgAdmin::OnSelectionChanged);
    OnSelectionChanged();

    auto* buttons = new QVBoxLayout;
    for (CButtonCtrl* b : {m_add, m_change, m_delete}) buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(m_save);
    buttons->addWidget(m_cancel);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_tree, 2);
    layout->addWidget(m_rights, 3);
    layout->addLayout(buttons);
    resize(720, 380);
}

void CDlgAdmin::FillTree() {
    const QSignalBlocker quiet(m_tree);
    for (QTreeWidgetItem* item : m_root->takeChildren()) delete item;
    const auto& users = Acl().m_arrUsers;
    int first = -1;
    for (size_t i = 0; i < users.size(); ++i) {
        if (users[i].m_bDeleted) continue;
        InsertSorted(QString::fromStdU16String(users[i].m_strName), static_cast<int>(i));
        if (first < 0) first = static_cast<int>(i);
    }
    m_root->setExpanded(true);
    SelectUser(first);
}

QTreeWidgetItem* CDlgAdmin::InsertSorted(const QString& name, int index) {
    int at = 0;
    while (at < m_root->childCount() && QString::localeAwareCompare(m_root->child(at)->text(0), name) <= 0) ++at;
    auto* item = new QTreeWidgetItem(QStringList(name));
    item->setData(0, Qt::UserRole, index);
    m_root->insertChild(at, item);
    return item;
}

void CDlgAdmin::SelectUser(int index) {
    if (index < 0) {
        m_tree->setCurrentItem(m_root);
        return;
    }
    for (int i = 0; i < m_root->childCount(); ++i)
        if (m_root->child(i)->data(0, Qt::UserRole).toInt() == index) m_tree->setCurrentItem(m_root->child(i));
}

int CDlgAdmin::SelectedIndex() const {
    QTreeWidgetItem* item = m_tree->currentItem();
    return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

void CDlgAdmin::OnSelectionChanged() {
    const int index = SelectedIndex();
    const bool user = index >= 0 && index < static_cast<int>(Acl().m_arrUsers.size());
    m_rights->setEnabled(user);
    m_rights->EnableEditing(user ? 1 : 0);
    m_change->setEnabled(user);
    m_delete->setEnabled(user);
    for (size_t i = 0; i < kRights.size(); ++i) {
        m_flags[i] = 0;
        if (user) {
            const auto& rights = Acl().m_arrUsers[index].m_mapRights;
            auto it = rights.find(kRights[i].key);
            if (it != rights.end()) m_flags[i] = it->second ? 1 : 0;
        }
    }
    m_rights->setCurrentRow(1);
    m_rights->viewport()->update();
}

void CDlgAdmin::OnRightChanged(void* flag) {
    auto it = m_keys.find(flag);
    const int index = SelectedIndex();
    if (it == m_keys.end() || index < 0 || index >= static_cast<int>(Acl().m_arrUsers.size())) return;
    Acl().m_arrUsers[index].m_mapRights[it->second] = *static_cast<int*>(flag);
    m_save->setEnabled(true);
}

bool CDlgAdmin::WriteList(const std::function<bool(CConfigAclStorage&)>& write) {
    ISqlDbLib* db = App().Database();
    if (!db) return false;
    try {
        WriteWaiting(this, *db, [&](ISqlDbLib& own) {
            CConfigAclStorage storage(own);
            if (!write(storage) || storage.ReadFailed()) {
                const std::string text = own.LastDiagnostic().message;
                throw CDBException(text.empty() ? LastSqlError() : text);
            }
        });
        return true;
    } catch (const CWriteGivenUp& e) {
        ReportDbError(this, e);
    } catch (const CDBException& e) {
        App().ShowDbError(e.what());
    }
    return false;
}

bool CDlgAdmin::ReadList(std::optional<std::vector<uint8_t>>& bytes, ReadFor why) {
    ISqlDbLib* db = App().Database();
    if (!db) return false;
    try {
        ReadWaiting(this, *db, why, [&](ISqlDbLib& own) {
            CConfigAclStorage storage(own);
            bytes = storage.ReadAcl();
            if (!storage.ReadFailed()) return;
            const std::string text = own.LastDiagnostic().message;
            throw CDBException(text.empty() ? LastSqlError() : text);
        });
        return true;
    } catch (const CReadGivenUp& e) {
        ReportDbError(this, e);
    } catch (const CDBException& e) {
        App().ShowDbError(e.what());
    }
    return false;
}

bool CDlgAdmin::TakeNumber(NewNumber& number) {
    std::vector<uint8_t> known = NumbersOf(Acl());
    for (uint8_t n : NumbersOf(m_began)) known.push_back(n);
    if (!App().Database()) {
        number = {NextNumber(MarkOf(Acl()).given, known), std::nullopt};
        return true;
    }
    return WriteList([&](CConfigAclStorage& storage) { return TakeNewNumber(storage, known, number); });
}

void CDlgAdmin::GiveBack(const NewNumber& number) {
    if (App().Database()) WriteList([&](CConfigAclStorage& storage) { return GiveBackNumber(storage, number); });
}

void CDlgAdmin::OnAdd() {
    // The number is taken before the dialog shows it, so that the save stores the number shown.
    NewNumber number;
    if (!TakeNumber(number)) {
        setFocus();
        return;
    }
    CDlgUserEdit dlg(-1, m_nMode == 1, this);
    dlg.m_strTitle = U("Новый пользователь");
    dlg.m_nNumber = number.number;
    if (dlg.exec() != QDialog::Accepted) {
        GiveBack(number);
    } else {
        CRavlUser user;
        user.m_nNumber = static_cast<uint8_t>(dlg.m_nNumber);
        if (number.stamp) user.m_mapRights[kNumberMarkKey] = *number.stamp;
        user.m_strName = dlg.m_strName.trimmed().toStdU16String();
        user.m_strPassword = dlg.m_strPassword.trimmed().toStdU16String();
        Acl().m_arrUsers.push_back(user);
        m_tree->setCurrentItem(InsertSorted(dlg.m_strName.trimmed(), static_cast<int>(Acl().m_arrUsers.size()) - 1));
        m_save->setEnabled(true);
    }
    setFocus();
}

void CDlgAdmin::OnChange() {
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(Acl().m_arrUsers.size())) return;
    CRavlUser& user = Acl().m_arrUsers[index];
    CDlgUserEdit dlg(index, m_nMode == 1, this);
    dlg.m_strTitle = U("Изменение данных");
    dlg.m_nNumber = user.m_nNumber;
    dlg.m_strName = QString::fromStdU16String(user.m_strName);
    // Stored passwords are hashes: the boxes start empty, and left empty keep the password.
    if (!user.PasswordIsHashed()) dlg.m_strPassword = dlg.m_strConfirm = QString::fromStdU16String(user.m_strPassword);
    if (dlg.exec() == QDialog::Accepted) {
        user.m_nNumber = static_cast<uint8_t>(dlg.m_nNumber);
        user.m_strName = dlg.m_strName.trimmed().toStdU16String();
        if (!dlg.m_strPassword.isEmpty() || !user.PasswordIsHashed())
            user.m_strPassword = dlg.m_strPassword.trimmed().toStdU16String();
        m_tree->currentItem()->setText(0, dlg.m_strName.trimmed());
        m_save->setEnabled(true);
    }
    setFocus();
}

void CDlgAdmin::OnDelete() {
    const int index = SelectedIndex();
    if (index < 0 || index >= static_cast<int>(Acl().m_arrUsers.size())) return;
    QMessageBox ask(QMessageBox::Question, U("RavlManager"), U("Удалить пользователя?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    ask.setDefaultButton(QMessageBox::No);
    if (ask.exec() == QMessageBox::Yes) {
        Acl().m_arrUsers[index].m_bDeleted = 1;
        delete m_tree->currentItem();
        m_save->setEnabled(true);
    }
    setFocus();
}

namespace {

// A conflict as the question shows it: the user, and the field as this dialog names it.
ChangedField ConflictField(const AclConflict& c, const CRavlAcl& began, const CRavlAcl& mine, const CRavlAcl& stored) {
    const CRavlUser* was = nullptr;
    const CRavlUser* m = nullptr;
    for (size_t i = 0; i < began.m_arrUsers.size(); ++i) {
        if (began.m_arrUsers[i].m_nNumber != c.number) continue;
        was = &began.m_arrUsers[i];
        if (i < mine.m_arrUsers.size()) m = &mine.m_arrUsers[i];
    }
    // The stored user only when it is this one: a number another workplace gave again belongs
    // to somebody else.
    const CRavlUser* s = StoredUserOf(c, stored);
    // A user deleted on one side is named as both sides knew it.
    const QString user = QString::fromStdU16String((m && c.what != AclConflict::What::User ? m : was)->m_strName);
    auto right = [&](const CRavlUser* u) {
        auto it = u->m_mapRights.find(c.right);
        return it != u->m_mapRights.end() && it->second ? U("отмечено") : U("не отмечено");
    };
    switch (c.what) {
    case AclConflict::What::Name:
        return {user + U(": Пользователь"), QString::fromStdU16String(s->m_strName),
                QString::fromStdU16String(m->m_strName)};
    case AclConflict::What::Password: return {user + U(": Пароль"), U("(скрыт)"), U("(скрыт)")};
    case AclConflict::What::Right: {
        QString caption = QString::number(c.right);
        for (const RightInfo& r : kRights)
            if (r.key == c.right) caption = QString::fromStdU16String(r.caption);
        return {user + U(": ") + caption, right(s), right(m)};
    }
    case AclConflict::What::User: break;
    }
    return {user, s ? U("(изменён)") : U("(удалён)"), m && m->m_bDeleted ? U("(удалён)") : U("(изменён)")};
}

}  // namespace

bool CDlgAdmin::AskConflicts(const AclMerge& merge, const CRavlAcl& stored) {
    std::vector<ChangedField> fields;
    for (const AclConflict& c : merge.conflicts) fields.push_back(ConflictField(c, m_began, Acl(), stored));
    const WriteOverAnswer answer =
        AskWriteOverChanges(this, U("Список пользователей изменён на другом рабочем месте."), fields);
    if (answer == WriteOverAnswer::Back) return false;
    for (const AclConflict& c : merge.conflicts) {
        if (answer == WriteOverAnswer::Yours)
            TakeMine(c, m_began, stored);
        else
            TakeStored(c, m_began, Acl(), stored);
    }
    return true;
}

QString CDlgAdmin::MergedListProblem(const AclMerge& merge) const {
    // With users, only one holding right 10 can open this dialog again: a list without such a
    // user would lock everybody out of it.
    const auto& users = merge.merged.m_arrUsers;
    const auto admin = [](const CRavlUser& u) { return u.HasRight(kRightUsers); };
    if (!users.empty() && std::none_of(users.begin(), users.end(), admin)) return U(kNoAdminText);
    // Users are told apart by password alone; another workplace may have given the same one to
    // a user of its own. The refusal does not say which user has it.
    for (size_t i : merge.typed)
        for (size_t j = 0; j < users.size(); ++j)
            if (j != i && SamePassword(users[i], users[j]))
                return U("Пароль пользователя «%1» нельзя использовать: список пользователей изменён на другом "
                         "рабочем месте.\nВведите другой пароль (кнопка «Изменить»).")
                    .arg(QString::fromStdU16String(users[i].m_strName));
    return {};
}

void CDlgAdmin::OnSave() {
    ISqlDbLib* db = App().Database();
    if (!db) return;
    for (;;) {
        // The list as stored now: this dialog's edit goes in on top of it, not over it. Read off
        // the interface thread; a failure or a give-up is told, and the edit stays to be saved again.
        std::optional<std::vector<uint8_t>> bytes;
        if (!ReadList(bytes, ReadFor::Save)) return;
        CRavlAcl stored;
        if (bytes && !bytes->empty()) {
            // A stored value that is no list tells nothing of another workplace's changes: this
            // edit goes in whole.
            std::optional<CRavlAcl> read = CRavlAcl::Deserialize(*bytes);
            stored = read ? std::move(*read) : m_began;
        }
        const AclMerge merge = MergeAcl(m_began, Acl(), stored);
        if (!merge.conflicts.empty()) {
            const bool go = AskConflicts(merge, stored);
            // The answers may have put users back or taken them out.
            FillTree();
            OnSelectionChanged();
            if (!go) return;
            continue;
        }
        // Nothing is stored and nothing of the edit is lost: the dialog stays open.
        if (const QString problem = MergedListProblem(merge); !problem.isEmpty()) {
            QMessageBox::warning(this, U("RavlManager"), problem);
            return;
        }
        CRavlAcl merged = merge.merged;
        // Hashed here, once: the write may be tried again while another connection holds the lock.
        if (!merged.HashPasswords()) return;
        bool kept = true;
        // A failed or given up write was told; the edit stays to be saved again.
        if (!WriteList([&](CConfigAclStorage& aside) { return merged.SaveAclIf(aside, bytes, kept); })) return;
        if (!kept) continue;   // another workplace saved the list meanwhile: merged again
        // Moved in whole: assigned user by user, the places would keep this edit's deletion marks.
        Acl().m_arrUsers = std::move(merged.m_arrUsers);
        TellRenumbered(merge);
        accept();
        return;
    }
}

void CDlgAdmin::TellRenumbered(const AclMerge& merge) {
    // Only when the number could not be taken in the stored list beforehand (it held no user
    // then) and another workplace gave it meanwhile.
    QStringList lines;
    for (const AclRenumbered& r : merge.renumbered) {
        const CRavlUser& u = Acl().m_arrUsers.at(r.place);
        lines << U("Номер %1 занят на другом рабочем месте: пользователь «%2» сохранён под номером %3.")
                     .arg(r.shown)
                     .arg(QString::fromStdU16String(u.m_strName))
                     .arg(u.m_nNumber);
    }
    if (lines.isEmpty()) return;
    // Behind the box, the list as it was stored, the renumbered user chosen.
    FillTree();
    SelectUser(static_cast<int>(merge.renumbered.front().place));
    QMessageBox::information(this, U("RavlManager"), lines.join('\n'));
}

void CDlgAdmin::reject() {
    // Unsaved changes are dropped: the list is read back as stored (empty when none is).
    if (m_save->isEnabled()) {
        std::optional<std::vector<uint8_t>> bytes;
        std::optional<CRavlAcl> stored;
        const bool read = App().Database() && ReadList(bytes, ReadFor::Look);
        if (read && bytes && !bytes->empty()) stored = CRavlAcl::Deserialize(*bytes);
        // Not read (told): the list as this dialog began with it, none of its changes.
        if (App().Database() && !read) stored = m_began;
        Acl().m_arrUsers = stored ? stored->m_arrUsers : std::vector<CRavlUser>();
    }
    QDialog::reject();
}

void CDlgAdmin::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
    if (event->key() == Qt::Key_Escape && m_rights->EditedRow() >= 0) return;
    QDialog::keyPressEvent(event);
}

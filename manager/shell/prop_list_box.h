#pragma once
// The manager's two-column property editor: rows of CPropListItem, a name on the left and a
// value on the right, grouped under header rows. Every item is bound to a variable of its owner;
// the list shows the variable's value, edits it in place, writes the change straight back and
// tells the owner through Notify.
#include <QIcon>
#include <QListWidget>

#include <memory>
#include <vector>

#include "manager/shell/prop_list_edit.h"
#include "manager/shell/prop_list_item.h"
#include "manager/shell/refused_input.h"

// Notifications to the owner (the message numbers of the design).
enum PropListNotification {
    PLN_BEGINEDIT = 1025,    // sent: an editable item is about to be edited or toggled
    PLN_VALUECHANGED = 1026, // posted: the bound variable (value: GetValuePtr, null for 108) changed
    PLN_ENDEDIT = 1027,      // sent: an edit was finished, changed or not
    PLN_CANCELEDIT = 1028,   // sent: an edit was abandoned
};

class CPropListBox : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 20;

    explicit CPropListBox(QWidget* parent = nullptr);
    ~CPropListBox() override;

    void LoadIcons();
    CPropListItem* AddItem(CPropListItem* parent, const QString& name, int kind, int type);
    CPropListItem* AddGroup(const QString& name);
    CPropListItem* AddStringItem(CPropListItem* parent, const QString& name, QString* value, int maxLength);
    CPropListItem* AddTextItem(CPropListItem* parent, const QString& name, char* buffer, int maxLength);
    CPropListItem* AddUIntItem(CPropListItem* parent, const QString& name, unsigned* value, int maxLength);
    CPropListItem* AddFileNameItem(CPropListItem* parent, const QString& name, QString* folder,
                                   const QString& fileName, const QString& filter);
    CPropListItem* AddFilePathItem(CPropListItem* parent, const QString& name, QString* path,
                                   const QString& defExt, const QString& filter);
    CPropListItem* AddFilePathItemA(CPropListItem* parent, const QString& name, char* buffer, int maxLength,
                                    const QString& defExt, const QString& filter);
    CPropListItem* AddCheckItem(CPropListItem* parent, const QString& name, int* flag);
    CPropListItem* AddTextChoiceItem(CPropListItem* parent, const QString& name, char* buffer, int maxLength);
    CPropListItem* AddByteChoiceItem(CPropListItem* parent, const QString& name, unsigned char* value);
    CPropListItem* AddIntChoiceItem(CPropListItem* parent, const QString& name, int* value);
    CPropListItem* AddDialogItem(CPropListItem* parent, const QString& name, IPropListItemDlg* dialog,
                                 void* value);

    void SetNameWidth(int width);
    int NameWidth() const { return m_nNameWidth; }
    // The name column widened, when it must be, so that no item's name is cut; never narrower
    // than `least`.
    void FitNameWidth(int least);
    void EnableEditing(int flag);
    void RemoveAll();

    void BeginEdit(int row);
    void EndEdit();
    void CancelEdit();
    // The keys every in-place editor shares: Enter commits, Escape cancels; true when handled.
    bool EditorKey(int key);

    int RowCount() const { return int(m_rows.size()); }
    CPropListItem* Item(int row) const;
    int EditedRow() const { return m_pEdited ? m_pEdited->m_nPosition : -1; }

    CPropListEdit* EditBox() const { return m_edit; }
    CPropListPopup* Popup() const { return m_popup; }
    CPropListIPEdit* IPEdit() const { return m_ipEdit; }
    CPropListDTEdit* DTEdit() const { return m_dtEdit; }

    // Under this flag the edit box commits and the choice list cancels when it loses the focus.
    int m_bCommitOnFocusLoss = 1;
    // How a text with a character the code page lacks is refused (what the list's values are
    // saved into: the database by default).
    void SetCodePageMessage(QString (*message)(const QString&)) { m_codePageMessage = message; }

    // Used by the items and the row painter.
    void ShowChildren(CPropListItem* group, bool show);
    void DrawItem(QPainter& p, const QRect& rect, int row, bool selected, bool focused);
    // A value text cut to the pixel width: a path keeps its start and its file name.
    QString FitValue(const QString& text, int width, bool path) const;

signals:
    void Notify(int message, void* value);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Send(int message) { emit Notify(message, nullptr); }
    void Post(int message, void* value);
    void OnSelChange(int row);
    void SyncItems();
    void Renumber();
    void InsertRow(int index, CPropListItem* item);
    void RemoveRow(int index);
    bool IsEditable(CPropListItem* item) const;
    QRect RowRect(int row) const;
    void HideEditors();
    bool FocusWithList() const;
    void RepaintRow(int row);

    void BeginFileEdit(CPropListItem* item);
    void BeginChoiceEdit(CPropListItem* item, const QRect& r);
    void BeginDialogEdit(CPropListItem* item);
    // False when the typed number lies outside the item's bounds: the user is told, and the box
    // stays open with the text.
    bool EndEditBox(CPropListItem* item);
    // "В поле «X» введите не более N символов." for a text longer than the item holds; empty
    // when it fits.
    static QString TooLongFor(const CPropListItem* item, const QString& text);
    void EndChoice(CPropListItem* item);
    void EndIPEdit(CPropListItem* item);
    void EndDateEdit(CPropListItem* item);

    void DrawHeader(QPainter& p, CPropListItem* item, int w, int h);
    void DrawValueRow(QPainter& p, CPropListItem* item, int w, int h);

    int m_nNameWidth = 100;
    CPropListEdit* m_edit = nullptr;
    CPropListPopup* m_popup = nullptr;
    CPropListIPEdit* m_ipEdit = nullptr;
    CPropListDTEdit* m_dtEdit = nullptr;
    CPropListItem* m_pEdited = nullptr;
    std::vector<CPropListItem*> m_rows;                 // display order
    std::vector<std::unique_ptr<CPropListItem>> m_items; // every item, rows and hidden children
    int m_nLastSel = -1;
    bool m_syncing = false;
    QIcon m_iconChecked, m_iconUnchecked, m_iconEditable, m_iconReadOnly;
    QString (*m_codePageMessage)(const QString&) = CodePageMessage;
};

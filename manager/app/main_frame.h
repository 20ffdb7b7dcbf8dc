#pragma once
// The manager's one window: menu, status bar and a fixed splitter with the navigation list on
// the left and one tabbed view on the right. The title names the server and the user; menu
// commands are enabled by the current user's rights and the current view.
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <map>
#include <vector>

#include "manager/app/view_form.h"

class CLockKeyPanes;
class CRavlManagerApp;
class QAction;

// The icon control of the About box and the pages: an icon drawn at a set size.
class CPicture : public QLabel {
    Q_OBJECT
public:
    explicit CPicture(QWidget* parent = nullptr) : QLabel(parent) {}
    void SetIcon(const QIcon& icon, int width, int height);
};

// One entry of the navigation list.
struct CMenuListItem {
    bool hot = false;
    bool selected = false;
    ViewClass view;
    QString text;
    QIcon icon;
};

class CMenuListBox : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 65;

    explicit CMenuListBox(QWidget* parent = nullptr);
    void AddItem(const QString& text, int iconId, ViewClass view);
    // Selects the entry (nothing past the last) and shows its view.
    void SelectItem(int index);
    virtual void ShowView(const ViewClass& view);
    const CMenuListItem& Item(int index) const { return m_items[index]; }
    int ItemCount() const { return static_cast<int>(m_items.size()); }

protected:
    // While the pane is disabled (a page holds unapplied edits) a press on an entry asks the
    // page's question, as Ctrl+digit does, instead of going nowhere without a word.
    bool viewportEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Selects the entry of the view on screen (after a leave that was cancelled).
    void SelectShownView();

    std::vector<CMenuListItem> m_items;
    bool m_tracking = false;
};

class CMainSplitter : public QSplitter {
    Q_OBJECT
public:
    explicit CMainSplitter(QWidget* parent = nullptr);
    // Replaces the right pane's view with a new view of the class.
    void ReplaceView(const ViewClass& view);
    CViewForm* RightView() const;
};

class CViewMenu : public QWidget {
    Q_OBJECT
public:
    explicit CViewMenu(CMainSplitter* splitter);
    CMenuListBox* List() const { return m_list; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    CMenuListBox* m_list;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // Menu command ids.
    enum Command {
        ID_FILE_OPEN = 57600, ID_APP_EXIT = 57665, ID_DATA_LOAD = 32776, ID_DATA_SAVE_AS = 32774,
        ID_FILE_PRINT = 57607, ID_FILE_PRINT_PREVIEW = 57609, ID_BACKUP = 32772, ID_RESTORE = 32773,
        ID_CLEAR_DATA = 32771, ID_USERS = 32781, ID_CHANGE_USER = 32785, ID_HELP_FINDER = 57667,
        ID_APP_ABOUT = 57664,
    };

    explicit CMainFrame(CRavlManagerApp& app);
    ~CMainFrame() override;

    void SelectNavigationItem(int index);
    void UpdateTitle();
    // The enabled state of every command from the rights and the current view.
    void UpdateCommands();
    QAction* Action(int command) const;
    CMainSplitter* Splitter() const { return m_splitter; }
    CViewMenu* Navigation() const { return m_menuView; }
    CViewForm* RightView() const { return m_splitter->RightView(); }
    // The message pane of the status bar, in status bar coordinates.
    QRect MessagePaneRect() const;
    // The message pane's text while no prompt or message is shown.
    static QString IdleText();
    QLabel* IdleLabel() const { return m_idle; }
    // Hides the idle text while something (a progress bar) is laid over the message pane.
    void ShowIdleText(bool shown);

    void OnOpenServer();
    void OnChangeUser();
    void OnHelp();
    void OnAbout();

protected:
    // Menus show the prompts of disabled items too, which the menus themselves skip.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The current page's unapplied edits are asked about before the program ends.
    void closeEvent(QCloseEvent* event) override;

private:
    // A menu item with its prompt, which the status bar shows while the item is hovered.
    QAction* AddCommand(QMenu* menu, int id, const char* text, const char* prompt);
    void BuildMenus();
    void BuildStatusBar();
    // Takes a disabled item's prompt off the status bar (menu closed, or nothing disabled hovered).
    void ClearDisabledPrompt();

    CRavlManagerApp& m_app;
    CMainSplitter* m_splitter = nullptr;
    CViewMenu* m_menuView = nullptr;
    std::map<int, QAction*> m_actions;
    QLabel* m_idle = nullptr;
    CLockKeyPanes* m_lockKeys = nullptr;  // caps lock, num lock, scroll lock
    QString m_disabledPrompt;            // the prompt of a disabled item shown by eventFilter
};

// The About box: the program icon, its name, the version line and the OK button.
class CDlgAbout : public QDialog {
    Q_OBJECT
public:
    explicit CDlgAbout(QWidget* parent = nullptr);
};

// "1.2.3" as the About box's four-number version "1.2.3.0"; empty when it is not a version.
QString AboutVersion(const QString& version);

// A page whose edits wait for its Apply greys the navigation pane of its main window until they
// are applied or dropped (a click on the pane still asks about them); false gives the pane back.
// Nothing happens for a page outside a main window.
void HoldNavigation(QWidget* page, bool held);

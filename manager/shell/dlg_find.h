#pragma once
// Base of the incremental find dialogs: a grid over a recordset of the dialog's own and a search
// field under it. Every change of the text narrows the list to the rows whose search column
// begins with it; Tab and Shift+Tab switch the search column; the arrow and page keys move
// through the list and typing extends the search text, wherever the focus is.
#include <QDialog>

#include <memory>

#include "manager/data/grid_rowset.h"
#include "manager/data/sql_fragment.h"

class CButtonCtrl;
class CGrid;
class QGroupBox;
class QKeyEvent;
class QLineEdit;

class CDlgFind : public QDialog {
    Q_OBJECT
public:
    explicit CDlgFind(bool showButton = false, QWidget* parent = nullptr);
    ~CDlgFind() override;

    void setVisible(bool visible) override;

    // Set by the creator before the dialog is shown.
    QString m_strCaption;            // the window title
    SqlFragment m_strBaseFilter;     // handed to the recordset as its base filter

    CGrid* Grid() const { return m_grid; }
    QLineEdit* SearchEdit() const { return m_edit; }
    QGroupBox* SearchBox() const { return m_searchBox; }
    CButtonCtrl* SelectAllButton() const { return m_selectAll; }

protected:
    // Runs once, when the dialog is first shown, after the base's own set-up: a derived dialog
    // builds its columns and binds its recordset with BindRowset. An exception thrown here is
    // shown and closes the dialog with Cancel.
    virtual void InitList();
    // Tab or Shift+Tab made another sort choice current.
    virtual void OnSearchColumnChanged(int oldChoice, int newChoice);
    // The "Выбрать все" button.
    virtual void OnSelectAll();

    // Gives the recordset the base filter, makes sort choice 0 current (its caption goes over
    // the search field) and binds it to the grid, which owns it from then on.
    // When it cannot be opened, the grid has shown why and the dialog closes with Cancel.
    void BindRowset(std::unique_ptr<CGridRowset> rowset);
    // The current row's slot (read off the interface thread when the window does not hold it), or
    // null: no row, or the database failed or the read was given up, and a box said so.
    const RowValues* ChosenRow();

    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The base's set-up, then InitList.
    void OnInitDialog();
    // The keys of the dialog; true when the key was consumed.
    bool PreTranslateMessage(QWidget* target, QKeyEvent* key);
    // The search (a pattern typed, another search column) reads the list off the interface thread
    // (CGrid::Search): given up, the list, its current row and the search stay as they were.
    void OnSearchTextChanged(const QString& text);
    void SwitchSearchColumn(bool backward);
    void ShowChoiceCaption(const std::string& caption);

    CGrid* m_grid = nullptr;
    QGroupBox* m_searchBox = nullptr;
    QLineEdit* m_edit = nullptr;
    CButtonCtrl* m_selectAll = nullptr;
    bool m_bShowButton = false;
    bool m_initialised = false;
    QString m_searched;  // the text the list was read for last
};

#pragma once
// The base of every data page: a grid over one table with a column of command buttons, the
// page's hot keys, the delete question, the private messages of the manager, the report hook,
// and the export and import of the page's table on a worker thread.
//
// The commands (OnAdd, OnEdit, ... ) are the base's own entry points: each does the base's part
// (checks, question, refresh) and calls the page's step for the rest, so a page overrides only
// steps and never has to remember to call the base. A page builds its columns and binds its
// rowset in InitPage; a new row fills Slot(0), then calls m_grid->AddRow().
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "manager/shell/button_ctrl.h"
#include "manager/shell/grid.h"

class CReportTemplate;
class QGroupBox;
class QLabel;
class QProgressBar;

// One export or import job: made by the page, used by the worker, finished by the page.
struct tagListJob {
    int refresh = 0;         // import: the import mode, then 1; export: 0
    QString extension;       // "dbf" or "xls"
    QString path;
    QString title;
    QString statusText;      // the status bar's text before the job
    QString error;           // empty, or what ended the job
    std::unique_ptr<QProgressBar> progress;
    CGridRowset* rowset = nullptr;
};

class CDlgList : public QWidget {
    Q_OBJECT
public:
    // Controls a page has (its "template").
    enum Control : unsigned {
        kGroupBox = 1, kRefresh = 2, kAdd = 4, kEdit = 8, kDelete = 16, kFilter = 32, kFind = 64, kHelp = 128,
        kPicture = 256, kAllControls = 511,
    };

    explicit CDlgList(QWidget* parent = nullptr, unsigned controls = kAllControls);
    ~CDlgList() override;

    // What the page offers the main frame's Data menu besides export, which a page offers by
    // its export file name. Declared where the page is registered with its view.
    enum DataOffer : unsigned { kOfferImport = 1, kOfferReport = 2 };

    // The caption (window text), the export file name and the offers, set by the view before
    // OnInitDialog.
    QString m_strCaption;
    QString m_strExportName;
    unsigned m_nOffers = 0;

    // Whether the Data menu's commands can work on this page now: each works on the page's
    // rowset, so a page whose set-up failed before it had one offers nothing.
    bool OffersExport() const;
    bool OffersImport() const;
    bool OffersReport() const;

    // Call once after construction (the view does): caption, key handling, then InitPage. An
    // exception of the page's set-up is shown; the page stays, without rows.
    void OnInitDialog();

    // The commands, as the buttons, keys and menus run them.
    bool OnAdd();        // the rowset open: AddRecord
    // "Выберите запись" without a current row; a row no longer stored: RowGone; else its window
    // fetched: EditRecord.
    bool OnEdit();
    // "Выберите запись", RowGone as OnEdit, then "Удалить запись?" (No by default), then DeleteRecord
    bool OnDelete();
    bool OnRefresh();    // the grid refreshed, then Refreshed
    bool OnFilter();
    bool OnFind();
    bool OnExport();     // file choice, then the export job
    bool OnImport(int mode);   // ChooseImportMode, file choice, then the import job
    // The base rule (Add enabled; Edit and Delete only with rows), then UpdatePageButtons;
    // then StateChanged, so that the main frame re-evaluates its Data commands.
    void UpdateButtons();
    // The page's report for a device (none: nothing is printed). The caller owns it.
    virtual std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device);
    // CreateReport with the list frozen while the report reads its rows through the page's rowset.
    std::shared_ptr<CReportTemplate> MakeReport(QPaintDevice* device);

    // Message handlers (the private messages of the manager).
    qintptr OnReloadMessage();
    qintptr OnGridSelChangeMessage(quintptr wParam, qintptr lParam);
    qintptr OnRightsChanged();
    // The completion of the running job (message 11126).
    qintptr OnJobDone();

    // The device of a local goods or clients page (0: none chosen).
    virtual int DeviceId() const { return 0; }

    CGrid* Grid() const { return m_grid; }
    CButtonCtrl* Button(Control which) const;
    QLabel* Picture() const { return m_picture; }
    QGroupBox* GroupBox() const { return m_group; }
    bool JobRunning() const { return m_job != nullptr; }

    // The file dialogs of export and import: (parent, save, proposed name, filter) -> path, or
    // empty for Cancel. Replaceable for tests (an empty chooser restores the file dialogs).
    using FileChooser = std::function<QString(QWidget*, bool, const QString&, const QString&)>;
    static void SetFileChooser(FileChooser chooser);

signals:
    // The page's buttons were re-evaluated (rows, rights, the chosen device may have changed).
    void StateChanged();

protected:
    // The page's steps. Exceptions they throw are shown in the error box by the entry point.
    virtual void InitPage() {}
    virtual bool AddRecord() { return true; }
    // row: the current row, whose window the rowset holds.
    virtual bool EditRecord(int /*row*/) { return true; }
    // After the user said Yes; the base deletes the current row through the grid.
    virtual bool DeleteRecord(int row);
    virtual void Refreshed() {}
    virtual bool FilterRecords() { return true; }
    virtual bool FindRecord() { return true; }
    virtual void SelectionChanged(int /*row*/) {}
    // After the base rule; rows: the rowset has rows.
    virtual void UpdatePageButtons(bool /*rows*/) {}
    // The import mode to run with (none: the import is cancelled).
    virtual std::optional<int> ChooseImportMode(int mode) { return mode; }
    // The page's own controls, after the base laid out the group box, grid and buttons.
    virtual void LayoutPage(int /*width*/, int /*height*/) {}

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // The clear-data message of the page's table (WM_TABLE_PLU ...): it reloads the page as
    // WM_RELOAD does.
    void SetReloadMessage(int message) { m_nClearMessage = message; }

    // Runs a step: any exception is shown in the error box and gives false.
    bool Guarded(const std::function<bool()>& step);
    // The current row is no longer in the table (another workplace deleted it): the list is read
    // again and the user is told so. Always false.
    bool RowGone();
    // Whether the table still holds the row with this key (true when reading failed: shown).
    bool RowKept(long long key);
    // How an edit dialog's save ended.
    enum class EditEnd { Cancelled, Written, Failed };
    // Runs the edit dialog of an absolute row and writes what it took: `run` shows the dialog
    // (false: cancelled, nothing written), `store` puts its values into the row's slot. A column
    // `store` writes as it did before the dialog ran was left alone: it keeps what is stored
    // (CGridRowset::StoreEdit), so `store` must read the dialog's values only. When the
    // user answers a changed-row question with Вернуться, the dialog opens again with the user's
    // values; a failed write reads the list again.
    EditEnd RunRowEdit(int row, const std::function<bool()>& run, const std::function<void(RowValues&)>& store);

    CGrid* m_grid = nullptr;

private:
    struct ButtonInfo;
    static const ButtonInfo kButtons[];
    static int ButtonIndex(Control which);

    CButtonCtrl* MakeButton(const ButtonInfo& info);
    // Ctrl keys anywhere on the page, the command keys on the grid; true when consumed.
    bool PreTranslateMessage(QObject* watched, QKeyEvent* key);
    bool Enabled(Control which) const;
    // The key of a row while the table still holds it; false when reading failed (shown).
    bool StoredKey(CGridRowset& rs, int row, std::optional<long long>& key);
    // After a command on the row with this key failed: RowGone when the row went meanwhile.
    void CheckRowKept(long long key);
    // A command of a button or key; the ones that change rows update the buttons after.
    void RunCommand(Control which);
    void StartJob(std::unique_ptr<tagListJob> job, bool import, int mode);
    void SetMainWindowEnabled(bool enabled);

    QGroupBox* m_group = nullptr;
    QLabel* m_picture = nullptr;
    std::vector<CButtonCtrl*> m_buttons;   // one per row of the button table; null: not on this page
    int m_nClearMessage = 0;               // SetReloadMessage's message; 0: none
    std::unique_ptr<tagListJob> m_job;
    std::thread m_worker;
};

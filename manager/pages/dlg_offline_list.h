#pragma once
// What a device's goods list and client list pages share: the device combo, the list of the
// chosen device (rows added by code, numbered on), clearing and replacing it, and the jobs that
// send it to the device through the server or read the device's sales history, on a worker
// thread with a progress bar over the status bar.
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "manager/app/dlg_list.h"
#include "manager/data/sql_condition.h"
#include "manager/data/sql_fragment.h"
#include "manager/pages/server_job.h"

class COfflineRowset;
class QDialog;
class QComboBox;
class QGroupBox;

class CDlgOfflineList : public CDlgList {
    Q_OBJECT
public:
    struct Kind {
        const char* table;        // offlineplu / offlineclient
        const char* keyColumn;    // pluId / clientId
        const char* codeColumn;   // plu / code
        int codeWidth;            // slot width of the code, terminator included
        const char* title;        // the group box's caption
        const char* sendCommand;  // SEND_PLU / SEND_CLIENT
        const char* sentText;     // the success box of a send
        bool (*listed)(int category);  // which model categories the combo offers
    };

    CDlgOfflineList(const Kind& kind, bool history, QWidget* parent);
    ~CDlgOfflineList() override;

    int DeviceId() const override { return m_nEqId; }
    QComboBox* DeviceCombo() const { return m_devices; }
    CButtonCtrl* SendButton() const { return m_send; }
    CButtonCtrl* HistoryButton() const { return m_history; }
    CButtonCtrl* ClearButton() const { return m_clear; }

    // The combo's item index becomes the device.
    void OnDeviceChanged(int index);
    // "Удалить все записи?", then the device's list is deleted; the page reloads either way.
    void OnClearList();
    void OnSendList();
    void OnGetHistory();
    // The row holding a code (trimmed, any letter case), or -1.
    int FindRowByCode(const QString& code);
    // The key of that row, in the list as it is stored now; none when it holds no such code.
    std::optional<long long> FindKeyByCode(const QString& code);

    // The page's filter on its list (empty: none); a send with one marks the rows it keeps.
    virtual const CSqlCondition& ListCondition() const = 0;

protected:
    void InitPage() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;

    virtual std::unique_ptr<COfflineRowset> MakeRowset() = 0;
    virtual void AddPageColumns() = 0;
    // The device was chosen (before the grid is refreshed).
    virtual void DeviceChosen(int /*eqId*/) {}

    COfflineRowset* Table() const;
    // Adds a code to the list (or selects the row that holds it); fill writes the kind's own
    // columns of the new row's slot.
    bool AddCode(const QString& code, const std::function<void(RowValues&)>& fill);
    // Deletes the device's list and inserts the codes numbered from 1, in one transaction.
    bool ReplaceList(const std::vector<std::function<void(SqlFragment&)>>& rows, const char* columns);
    // "[ID = n, Порт: p]  model (prim)" of the chosen device.
    QString DeviceLine() const;
    void ShowTitle(bool filtered);
    // The filter dialog run: on OK its list condition (ListCondition) filters the grid and the title.
    bool RunFilter(QDialog& filter);
    // The row of a code picked by find selected, or notFound shown when the list lacks it.
    bool ShowPickedCode(const QString& code, const QString& notFound);
    // The end of a row's edit (RunRowEdit): once written, the grid refreshed and the row
    // followed when its number moved; false otherwise.
    bool FinishEdit(EditEnd end, int oldNpp, int newNpp, const QString& code);
    // "<column> NOT IN (the codes of this device's list)", the device bound: what a picker offers.
    SqlFragment NotInListCondition(const char* column) const;

    const Kind& m_kind;
    int m_nEqId = 0;

private:
    void FillDevices();
    void StartJob(int kind);
    void OnJobDone(int kind, bool failed);
    void EnableDeviceButtons();

    QGroupBox* m_deviceBox = nullptr;
    QComboBox* m_devices = nullptr;
    CButtonCtrl* m_send = nullptr;
    CButtonCtrl* m_history = nullptr;
    CButtonCtrl* m_clear = nullptr;
    CServerJob m_job;
};

#pragma once
// The label queue of one label printer (table label): goods queued from the goods find dialog
// with their label text, price, number of labels and best-before date, edited, found, deleted
// or cleared, and "Распечатать", which has the server print the device's queue in npp order and
// empty it, on a worker thread with a progress bar over the status bar.
#include <QDateTime>
#include <memory>
#include <optional>

#include "manager/app/dlg_list.h"
#include "manager/pages/server_job.h"

class CTableLabel;
class QComboBox;
class QGroupBox;

// The name column's text: the first line of a label text (leading breaks skipped).
QString LabelNameText(const QString& text);

class CDlgLabel : public CDlgList {
    Q_OBJECT
public:
    enum Column { kColNpp, kColCode, kColName, kColPrice, kColCount, kColDate };

    explicit CDlgLabel(QWidget* parent = nullptr);
    ~CDlgLabel() override;

    // The goods find dialog's call for each goods confirmed while it runs for this page. A code
    // already queued only selects its row. bestBefore invalid: the label carries no date.
    bool AddLabel(const QString& code, const QString& text, const QDateTime& bestBefore, double price);
    // The list index of the row with that goods code (trimmed, any letter case), or -1.
    int FindRow(const QString& code);
    // The key of that row, in the queue as it is stored now; none when it holds no such code.
    std::optional<long long> FindKey(const QString& code);

    // The combo's item becomes the device.
    void OnDeviceChange(int index);
    // "Удалить все записи?" (No by default), then the device's queue deleted; the page reloads.
    void OnClear();
    // PRINT_LABEL for the device on the worker.
    void OnPrint();

    int DeviceId() const override { return m_nEqId; }
    QComboBox* DeviceCombo() const { return m_devices; }
    CButtonCtrl* PrintButton() const { return m_print; }
    CButtonCtrl* ClearButton() const { return m_clear; }

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FindRecord() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CTableLabel* Table() const;
    void EnableDeviceButtons();
    void OnPrintDone(bool failed);

    QGroupBox* m_deviceBox = nullptr;
    QComboBox* m_devices = nullptr;
    CButtonCtrl* m_print = nullptr;
    CButtonCtrl* m_clear = nullptr;
    int m_nEqId = 0;
    CServerJob m_job;
};

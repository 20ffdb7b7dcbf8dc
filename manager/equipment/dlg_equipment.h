#pragma once
// The equipment page: the devices of this server in a grid and, under it, the property editor of
// the selected one. Changes are made in the row and reach the database with Apply (or Add), after
// which the server is told to build that one device again (EQ_UPDATE), so it follows the new
// configuration without a restart. While changes are pending the grid is locked on the row. The
// page registers itself as the equipment view's tab.
#include <memory>
#include <optional>
#include <vector>

#include "manager/app/dlg_list.h"
#include "manager/equipment/eq_row.h"
#include "manager/shell/pending_edits.h"

class CButtonCtrl;
class CDlgModel;
class CEqUpdater;
class CPropListBox;
class CPropListItem;
class CTableEquipment;
class IPropListItemDlg;
class QGroupBox;

class CDlgEquipment : public CDlgList, public IPendingEdits {
    Q_OBJECT
public:
    explicit CDlgEquipment(QWidget* parent = nullptr);
    ~CDlgEquipment() override;

    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

    // Builds the property list of an absolute row (-1: empty). reset writes the model's defaults
    // (keepInterface: all but the interface) and clears what the model does not use; without it
    // the row is shown as stored and nothing is written into it.
    void FillPropertyList(int row, int reset, int keepInterface);
    // A property was changed (the bound value's address, as the list reports it).
    void OnPropertyChanged(void* value);
    void OnApply();
    void OnCancelEdit();
    void OnService();
    void OnTest();
    void SetEditPending(bool pending);

    bool HasPendingEdits() const override { return m_bPending; }
    bool ApplyPendingEdits() override;
    void DiscardPendingEdits() override { OnCancelEdit(); }

    CTableEquipment* Rowset() const;
    CPropListBox* PropertyList() const { return m_list; }
    CButtonCtrl* ApplyButton() const { return m_apply; }
    CButtonCtrl* CancelButton() const { return m_cancel; }
    CButtonCtrl* TestButton() const { return m_test; }
    CButtonCtrl* ServiceButton() const { return m_service; }
    CDlgModel* ModelPicker() const { return m_model.get(); }
    IPropListItemDlg* InfoDialog() const { return m_info.get(); }
    IPropListItemDlg* DriverDialog() const { return m_driver.get(); }
    // The row being edited (its values as the list shows them).
    CEqRow& RowBuffer() { return m_row; }
    int EditedRow() const { return m_nRow; }
    // The property list's item by its label (null when the list has none).
    CPropListItem* FindProperty(const QString& label) const;
    // Waits until the EQ_UPDATE commands sent so far are answered.
    void WaitForServerUpdates();

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool DeleteRecord(int row) override;
    void Refreshed() override;
    void SelectionChanged(int row) override;
    // Add and Delete also need the equipment right and no pending changes.
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;
    bool event(QEvent* event) override;

private:
    void EmptyPropertyList();
    void AddItems(bool reset);
    // Names the row's fields as the property list calls them for the model and interface.
    void NameFields();
    void AddInterfaceItems();
    // The server's devices for the terminal lists, read off the interface thread (a wait the user
    // may give up); none after a failure or a give-up, told in a box.
    std::optional<std::vector<EqDeviceBrief>> ConnectedDevices();
    void FillTerminalChoices(CPropListItem* item, int mode, const std::optional<std::vector<EqDeviceBrief>>& devices);
    // The row buffer into the row's slot of the recordset.
    // False when the pane's row could not be looked at: the pane is emptied, its box told.
    bool StoreRow();
    void LoadRow();
    // Requery and recount; a database error is shown and gives false.
    bool Requery();
    // Tells the server to build the device of a row again.
    void PostUpdate(int row);
    // Whether another device of the server uses the port the row now names, asked off the
    // interface thread: Taken is told and the port cleared; Unknown: the wait was given up, the
    // change taken back and told.
    enum class PortCheck { Free, Taken, Unknown };
    PortCheck SerialPortTaken();
    PortCheck NetworkPortTaken();
    // Whether a look-up finds a row; a failed query counts as none (the value then stays), a wait
    // given up takes the change back and gives nullopt, told after the pane shows the row again.
    std::optional<bool> FindsRow(const SqlFragment& query);
    void OnListNotify(int message, void* value);
    bool HasRight() const;
    int ServerId() const;
    void EnableDeviceButtons();

    CPropListBox* m_list = nullptr;
    QGroupBox* m_config = nullptr;
    CButtonCtrl* m_apply = nullptr;
    CButtonCtrl* m_cancel = nullptr;
    CButtonCtrl* m_test = nullptr;
    CButtonCtrl* m_service = nullptr;
    std::unique_ptr<CDlgModel> m_model;
    std::unique_ptr<IPropListItemDlg> m_info;
    std::unique_ptr<IPropListItemDlg> m_driver;
    std::unique_ptr<CEqUpdater> m_updater;
    CEqRow m_row;
    int m_nRow = -1;
    bool m_bPending = false;
    int m_dialogValue = 0;  // what the parameter and driver dialog items are bound to
};


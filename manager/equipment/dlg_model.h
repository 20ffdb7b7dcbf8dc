#pragma once
// The model picker: a tree of every equipment model under its category, both sorted by text. It
// edits the property "Модель" of the equipment page (bound to the row's eqType) and is the
// first step of adding a device. CDlgTest shows the answer of a device test and, for a device that
// does not work, the server's latest log lines about it.
#include <QDialog>

#include "manager/shell/prop_list_item.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

class CDlgModel : public IPropListItemDlg {
    Q_OBJECT
public:
    explicit CDlgModel(QWidget* parent = nullptr);

    // value: an int* equipment type (may be null).
    void SetValue(void* value) override;
    QString GetValueText(void* value) override;

    int CurrentModel() const { return m_nModel; }
    QTreeWidget* Tree() const { return m_tree; }
    // Builds the tree and selects the current model (done each time the dialog opens).
    void OnInitDialog();
    // Double click or Enter on the selected node.
    void Pick();

protected:
    void showEvent(QShowEvent* event) override;
    bool PreTranslateMessage(QWidget* focus, QKeyEvent* key) override;

private:
    int m_nModel = 0;
    int* m_pModel = nullptr;
    QTreeWidget* m_tree = nullptr;
};

class CDlgTest : public QDialog {
    Q_OBJECT
public:
    explicit CDlgTest(QWidget* parent = nullptr);

    QString m_strState, m_strModel, m_strInfo;
    // Why the device does not work, as the server logged it; its row stays hidden when empty.
    QString m_strReason;
    // Puts the texts into their controls (done when the dialog opens).
    void OnInitDialog();
    QLineEdit* StateEdit() const { return m_state; }
    QLineEdit* ModelEdit() const { return m_model; }
    QLineEdit* InfoEdit() const { return m_info; }
    QLabel* ReasonText() const { return m_reason; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_state = nullptr;
    QLineEdit* m_model = nullptr;
    QLineEdit* m_info = nullptr;
    QLabel* m_reason = nullptr;
    QFormLayout* m_form = nullptr;
};

// The three fields of a GET_INFO answer: information, state flag, model name.
struct DeviceInfo {
    QString info, model;
    bool working = false;
};
DeviceInfo ParseDeviceInfo(const QString& answer);

// The last `count` lines of the server's log (oldest first) that name the serial port `port` as a
// word of its own: the port reports its failures (an open that failed and the system's reason) by
// its name, whichever device owns it.
QStringList PortLogLines(const QString& log, const QString& port, int count = 2);

#pragma once
// The model picker: a tree of every equipment model under its category, both sorted by text. It
// edits the property "Модель" of the equipment page (bound to the row's eqType) and is the
// first step of adding a device. CDlgTest shows the answer of a device test.
#include <QDialog>

#include "manager/shell/prop_list_item.h"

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
    // Puts the three texts into their edits (done when the dialog opens).
    void OnInitDialog();
    QLineEdit* StateEdit() const { return m_state; }
    QLineEdit* ModelEdit() const { return m_model; }
    QLineEdit* InfoEdit() const { return m_info; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* m_state = nullptr;
    QLineEdit* m_model = nullptr;
    QLineEdit* m_info = nullptr;
};

// The three fields of a GET_INFO answer: information, state flag, model name.
struct DeviceInfo {
    QString info, model;
    bool working = false;
};
DeviceInfo ParseDeviceInfo(const QString& answer);

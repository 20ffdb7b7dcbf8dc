#pragma once
// The clients page: the client cards (table client) with add and change through the client
// edit dialog, the client filter and the find-client dialog. Delete, refresh, export, import
// and the keys are the list base's.
#include <memory>

#include "manager/app/dlg_list.h"
#include "manager/shell/dlg_find.h"

class CDlgClientEdit;
class CDlgColumnFilter;
class CTableClient;

class CDlgClients : public CDlgList {
    Q_OBJECT
public:
    enum Column { kColCode, kColName, kColDiscount, kColCredit, kColSum, kColNote, kColTrack2 };

    explicit CDlgClients(QWidget* parent = nullptr);
    ~CDlgClients() override;

    // The first row, in the list's order and filter, with this code (trimmed, any letter
    // case); -1 when none.
    int FindRowByCode(const QString& code);

    CDlgColumnFilter& Filter() const { return *m_filter; }
    std::shared_ptr<CReportTemplate> CreateReport(QPaintDevice* device) override;

protected:
    void InitPage() override;
    bool AddRecord() override;
    bool EditRecord(int row) override;
    bool FilterRecords() override;
    bool FindRecord() override;
    void UpdatePageButtons(bool rows) override;
    void LayoutPage(int width, int height) override;

private:
    CTableClient* Table() const;
    void StoreValues(const CDlgClientEdit& dlg, RowValues& slot) const;
    void ShowTitle();

    std::unique_ptr<CDlgColumnFilter> m_filter;
};

// "Поиск клиентов": a client picked by the beginning of its code or name, inside the caller's
// filter.
class CDlgClientFind : public CDlgFind {
    Q_OBJECT
public:
    explicit CDlgClientFind(bool showButton = false, QWidget* parent = nullptr);

    // What OK chose; the code as stored.
    QString m_strCode, m_strName;
    double m_dDiscount = 0, m_dCredit = 0;
    long long m_nClientId = 0;   // the row's key, by which the clients page shows it

    // OK takes the current row; with no row nothing happens.
    void accept() override;

protected:
    void InitList() override;
};

// The client filter's fields, as the clients page uses them.
std::unique_ptr<CDlgColumnFilter> MakeClientFilter(const ISqlDialect& dialect, QWidget* parent);

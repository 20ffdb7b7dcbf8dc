#pragma once
// The grid slot of the list pages until the grid control joins: a table view over a
// CGridRowset (owner data: rows are fetched through the rowset's window as they are drawn),
// with the grid's operations the page base calls. It owns the rowset.
#include <QAbstractTableModel>
#include <QTableView>
#include <memory>
#include <vector>

#include "manager/data/grid_rowset.h"

class CRowsetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString caption;
        int field = 0;          // rowset column
        int width = 80;         // pixels
        Qt::Alignment align = Qt::AlignLeft;
    };

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetRowset(CGridRowset* rowset) { m_rowset = rowset; }
    void AddColumn(Column column) { m_columns.push_back(std::move(column)); }
    const std::vector<Column>& Columns() const { return m_columns; }
    // While a worker uses the rowset the grid shows nothing and reads nothing from it.
    void SetBusy(bool busy);
    bool Busy() const { return m_busy; }
    void Reset(long rows);

private:
    CGridRowset* m_rowset = nullptr;
    std::vector<Column> m_columns;
    long m_rows = 0;
    bool m_busy = false;
};

class CListGrid : public QTableView {
    Q_OBJECT
public:
    explicit CListGrid(QWidget* parent = nullptr);
    ~CListGrid() override;

    void AddColumn(const QString& caption, int field, int width, Qt::Alignment align = Qt::AlignLeft);
    // Binds the rowset (owned from now on): rowset size 100, opened, rows counted. Database
    // errors are shown; false then.
    bool SetRowset(std::unique_ptr<CGridRowset> rowset);
    CGridRowset* GetRowset() const { return m_rowset.get(); }

    int GetCurrentRow() const;
    void SetCurrentRow(int row);
    // Adds the values of slot 0 as a new row and requeries.
    bool Requery();
    // Writes the current row's slot back.
    bool RefreshRow();
    bool DeleteCurrentRow();
    bool Refresh();
    void SetBusy(bool busy) { m_model.SetBusy(busy); }
    CRowsetModel& Model() { return m_model; }

signals:
    // The current row changed (the page's message 2024).
    void CurrentRowChanged(int row);

private:
    void ShowDbError(const char* what);
    void Recount();

    CRowsetModel m_model;
    std::unique_ptr<CGridRowset> m_rowset;
};

#pragma once
#include <QObject>

// The grid over the goods table of a real SQLite database: windows, cell texts, the current row,
// row operations and their failures.
class GridTest : public QObject {
    Q_OBJECT
private slots:
    void formatNumber_data();
    void formatNumber();
    void formatUnits_data();
    void formatUnits();
    void cellTextsByType();
    void codesLoseTheirMiddleAndShowWholeInATooltip();
    void typicalTexts_data();
    void typicalTexts();
    void columnsFitALargeFontAndKeepTheUsersWidth();
    void columnsGrowToTheRowsScrolledTo();
    void windowsFollowTheVisibleRows();
    void scrollingKeepsTheOrderAcrossTiesAndNulls();
    void currentRowFollowsSelection();
    void refreshAndFilterClampCurrentRow();
    void deleteCurrentRow();
    void addAndUpdateRow();
    void failedWritesShowTheTableAgain();
    void emptyTablePaintsWhite();
    void rebindingAndClosedRowset();
    void paintFailureIsReportedOnce();
    void busyRowsetIsNotRead();
    void aScrollReadsItsRowsOffTheInterfaceThread();
    void doubleClickIsEnterForTheParent();
    void demoScreenshot();
};

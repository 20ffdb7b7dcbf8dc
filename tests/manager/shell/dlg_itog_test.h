#pragma once
#include <QObject>

// The totals box: its texts, and its layout with and without the receipts line.
class DlgItogTest : public QObject {
    Q_OBJECT
private slots:
    void showsTextsAndDropsReceiptsLine();
    void largeTotalsAreShownWhole();
    void escapeAndOkClose();
};

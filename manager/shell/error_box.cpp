#include "manager/shell/error_box.h"

#include <QMessageBox>
#include <QString>

#include "common/text.h"
#include "manager/data/grid_rowset.h"

void ReportError(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QStringLiteral("Ошибка"), text);
}

void ReportDbError(QWidget* parent, const CDBException& e)
{
    ReportError(parent, QString::fromStdString(Cp1251ToUtf8(e.what())));
}

void ReportCurrentException(QWidget* parent)
{
    try {
        throw;
    } catch (const CDBException& e) {
        ReportDbError(parent, e);
    } catch (const std::exception& e) {
        // Our own texts (out_of_range of a rowset ...) are plain ASCII or UTF-8.
        ReportError(parent, QString::fromUtf8(e.what()));
    } catch (...) {
        ReportError(parent, QStringLiteral("Неизвестная ошибка"));
    }
}

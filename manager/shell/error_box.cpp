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
    const QString text = QString::fromStdString(Cp1251ToUtf8(e.what()));
    // The user's own Отмена is no failure: said plainly, not as an error.
    if (dynamic_cast<const CWriteGivenUp*>(&e)) {
        QMessageBox box(QMessageBox::Information, QString::fromUtf8("Запись отменена"), text, QMessageBox::Ok, parent);
        box.exec();
        return;
    }
    if (const auto* read = dynamic_cast<const CReadGivenUp*>(&e)) {
        if (read->told)
            return;
        // A save's check given up is the save given up.
        const QString caption = QString::fromUtf8(read->reason == ReadFor::Save ? "Запись отменена" : "Чтение отменено");
        QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
        box.exec();
        return;
    }
    ReportError(parent, text);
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

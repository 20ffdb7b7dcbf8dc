#include "manager/shell/refused_input.h"

#include <QApplication>
#include <QLineEdit>
#include <QToolTip>

void TellRefusedInput(QWidget* field, const QString& takes) {
    QApplication::beep();
    QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())), takes, field);
}

void TellRejectedInput(QLineEdit* edit, const QString& takes) {
    QObject::connect(edit, &QLineEdit::inputRejected, edit, [edit, takes] { TellRefusedInput(edit, takes); });
}

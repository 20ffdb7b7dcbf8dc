#pragma once
// What the pages suites do alike in a dialog: name a text, take the window that came up as the
// dialog expected, and set a field's text as a user would.
#include <QLineEdit>
#include <QString>
#include <QTest>

#include "tests/support/manager/modal_answerer.h"

inline QString U(const char* text) { return QString::fromUtf8(text); }

// The window as the dialog class the test expects; any other is closed as unexpected.
template <class T>
T* As(QWidget* modal) {
    auto* dlg = qobject_cast<T*>(modal);
    if (!dlg) Unexpected(modal);
    return dlg;
}

// Sets a line edit's text as a user would: everything selected and deleted, then typed.
inline void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    TypeText(edit, text);
}

#pragma once
// The manager's one box for database and other failures of an operation: every page, dialog and
// the grid show their errors through it, so they all look alike.
#include <exception>

class CDBException;
class QString;
class QWidget;

// A database exception's text (code page 1251) in the error box; a write the user gave up
// (CWriteGivenUp) in a box of its own, "Запись отменена", and so a read given up (CReadGivenUp):
// "Чтение отменено", or "Запись отменена" for a save's check.
void ReportDbError(QWidget* parent, const CDBException& e);
// An error text (UTF-8, already for the user) in the error box.
void ReportError(QWidget* parent, const QString& text);
// The exception being handled (inside a catch block), whatever its type.
void ReportCurrentException(QWidget* parent);

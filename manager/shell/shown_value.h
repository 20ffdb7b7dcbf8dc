#pragma once
// What a field showed when its dialog filled it, so that a value the user left alone is told from
// one the user chose. A stored value left alone is written back as it was stored, whatever
// today's bounds and choices are: a number past the range a field takes now, a code no choice of
// a list stands for.
class QWidget;

// Remembers what the field shows now: a line edit's text, a list's choice, a check box's state.
void MarkShown(QWidget* field);
// Whether the field still shows what MarkShown saw (a line edit also untyped in); false for a
// field never marked.
bool LeftAsShown(const QWidget* field);
// Marks every line edit, list and check box of the dialog.
void MarkAllShown(QWidget* dialog);

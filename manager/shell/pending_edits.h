#pragma once
// A page whose edits wait for its Apply button. Whatever takes the page away (another tab or
// view, another server, the end of the program) first asks whether to apply them, so that edits
// are never dropped without a word.
class QWidget;

class IPendingEdits {
public:
    virtual bool HasPendingEdits() const = 0;
    // True when they were applied; false when they could not be (the page has said why).
    virtual bool ApplyPendingEdits() = 0;
    virtual void DiscardPendingEdits() = 0;

protected:
    ~IPendingEdits() = default;
};

// Asks about the page's pending edits: Да applies them, Нет discards them (closing: leaves them
// to go with the page), Отмена keeps the page. True when the page may be left; a page without
// pending edits is left without a question.
bool ConfirmLeavePage(QWidget* page, bool closing = false);

#pragma once
#include <QObject>

// The incremental find dialog over the goods of a real SQLite database.
class DlgFindTest : public QObject {
    Q_OBJECT
private slots:
    void typingNarrowsTheList();
    void tabCyclesSearchColumns();
    void keysReachSearchAndListWhereverTheFocusIs();
    void likeCharactersAndQuotes_data();
    void likeCharactersAndQuotes();
    void baseFilterAndSelectAllButton();
    void enterAndDoubleClickAccept();
    void aCharacterTheCodePageLacksIsToldNotSearched();
    void aLineBreakOrTabIsToldNotSearched();
};

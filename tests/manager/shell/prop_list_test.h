/*
 * Declares Qt Test cases as private slots, which the framework finds through the meta-object and
 * runs in declaration order on one object, so state left by one case reaches the next.
 */
#pragma once
#include <QObject>

// The property list: items, values, check groups, drawing rules and in-place editing with the
// order of its notifications.
class PropListTest : public QObject {
    Q_OBJECT
private slots:
    void valuesConvertToAndFromText();
    void checkGroupShowsAndHidesChildren();
    void choiceWithOneChoiceIsReadOnly();
    void selectionSkipsGroupHeaders();
    void longValuesAreCut();
    // Supplies the data rows, and is not run as a test itself; the suffix _data ties it to the
    // slot below, which runs once per row, so rename both together.
    void nameColumnFitsLongestName_data();
    void nameColumnFitsLongestName();
    void clickOnCheckBoxToggles();
    void editBoxCommitsAndCancels();
    void editBoxFiltersCharacters_data();
    void editBoxFiltersCharacters();
    void editBoxRefusesAControlCharacterByName();
    void refusalTipStaysUnderARestingPointer();
    void refusalTipOfAPackedListLeavesItsRowInSight();
    void choiceListOpensAndChooses();
    void fileDialogStoresPathOrFolder();
    void ipAddressEditing();
    void ipAddressTypesLikeAnAddressField_data();
    void ipAddressTypesLikeAnAddressField();
    void ipAddressTakesAPastedAddress();
    void dateTimeEditing();
    void aStoredValueBeyondTheBoundsStaysUntilChanged();
    void dialogItemRunsItsDialog();
    void readOnlyListEditsNothing();
    void demoScreenshot();
};

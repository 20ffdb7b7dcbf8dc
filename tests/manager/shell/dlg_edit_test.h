#pragma once
#include <QObject>

// Keyboard rules of the edit dialog base.
class DlgEditTest : public QObject {
    Q_OBJECT
private slots:
    void enterMovesToNextFieldAndPressesButtons();
    void arrowsMoveFocusUnlessListOrMultiLine();
    void spaceOpensComboList();
    void escapeCancels();
    void cyrillicIsTyped();
};

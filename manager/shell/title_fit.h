#pragma once
// A window's title is drawn by the window manager, in its own title font, between the window's
// icon and its buttons; a small dialog sized for its contents alone shows its title cut. Every
// top-level dialog of the application, message boxes included, is made at least as wide as its
// title needs whenever it is shown or retitled.
class QWidget;
class QDialog;

// The width a window needs for its title: the text in the wider of the title-bar font a desktop
// uses (the application's, bold) and the window's own font made bold, plus room for the frame's
// icon and its minimise, maximise and close buttons.
int TitleFitWidth(const QWidget* window);

// Widens the dialog to TitleFitWidth when it is narrower. Inside its layout where it has one (so
// that a layout that fixes the window's size, and a message box, which sizes itself from its
// layout, keep the width); otherwise through its minimum width.
void FitTitle(QDialog* dialog);

// The application-wide watch that fits every dialog as it is shown (once per application).
void InstallTitleFit();

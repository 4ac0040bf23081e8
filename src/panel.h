// The panel's one window: the buttons and labels stacked on the left, the
// output box on the right, in two columns of equal width.
#pragma once

class QWidget;

// Lays out the widgets made by labels() and chargeButtons() in a new window
// of 400 by 400 units that the user cannot resize. The window still grows
// whenever its content needs more room, and never shrinks back.
QWidget* buildWindow();

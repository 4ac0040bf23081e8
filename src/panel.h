// The panel: makes the shared widgets, connects the buttons to the actions,
// and lays everything out in the one window: the buttons and labels stacked
// on the left, the output box on the right, in two columns of equal width.
#pragma once

class QWidget;

// Makes lbl_msg, lbl_ver and txtoutput with their first texts.
void labels();
// Makes the four buttons; each click is handled on the click-handler thread
// (see tasks.h), in the order of the clicks.
void chargeButtons();
// Lays out the widgets made by labels() and chargeButtons() in a new window
// of 400 by 400 units that the user cannot resize. The window still grows,
// to the right and downwards, whenever its content needs more room, and
// never shrinks back.
QWidget* buildWindow();

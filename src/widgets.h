// The panel's widgets. They are made once at start-up, after the application
// object, and live as long as the process; the actions reach the status label
// and the output box through the two functions below.
#pragma once

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QString;

extern QPushButton* btnstart;
extern QPushButton* btnstop;
extern QPushButton* btnrestart;
extern QPushButton* btnkill;
extern QLabel* lbl_msg;
extern QLabel* lbl_ver;
extern QPlainTextEdit* txtoutput;

// Makes lbl_msg, lbl_ver and txtoutput with their first texts.
void labels();
// Makes the four buttons. Their clicks are handled one at a time, in the order
// they were made, on a thread of their own, so the window keeps being drawn
// while an action waits for its command.
void chargeButtons();

// Sets the status label's text and returns once it has been drawn. Any thread.
void showStatus(const QString& text);
// Replaces the whole text of the output box in one step. Any thread.
void replaceOutput(const QString& text);

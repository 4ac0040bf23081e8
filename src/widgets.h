// The panel's shared widgets and the two operations the actions use on them.
// The widgets are made once at start-up (see panel.h) and live as long as the
// process.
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

// Sets the status label's text and returns once it has been drawn. Any thread.
void showStatus(const QString& text);
// Replaces the whole text of the output box in one step. Any thread.
void replaceOutput(const QString& text);

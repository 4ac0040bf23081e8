// What the four buttons do. Each handler shows its status text, runs one
// command against the apache2 service and writes what happened into the
// output box. Start hands its command to a background task and returns at
// once; Stop, Restart and KILL return when their command has ended.
#pragma once

void action_btnStart();
void action_btnStop();
void action_btnRestart();
void action_btnKill();

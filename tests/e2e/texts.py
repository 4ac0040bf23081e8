"""What the panel writes, exactly as a user reads it, and the stand-in
behaviours that lead to each text."""

START_FIRST = "server is running\ncommand used:\nsystemctl start apache2"
STOP_DONE = ("stopping server plese whait this take 2 seconds or more.\n"
             "check in your browser if server has stopped,\n"
             " if this server cant stop you allways can kill the Apache service\n"
             "command used:\n"
             "([Terminal]systemctl stop apache2)")
RESTART_DONE = "Restarting Server\n command used:\nsystemctl restart apache2"
KILL_ADVICE = "if your OS cant kill Apache services try:\nsudo killall -9 apache2 in your terminal"
KILL_ADMIN_HINT = "\n if the program is not being running as admin\n you will not be able to kill services"


def kill_done(output):
    return " All Apache sevices Killed\n" + output + KILL_ADVICE


STATUS = {
    "Start": "Last Action: start Server",
    "Stop": "Last Action: stop Server",
    "Restart": "Last Action: Restarting Server",
    "KILL": "Last Action: quit Server",
}

BUTTONS = ["Start", "Stop", "Restart", "KILL"]  # from the top of the left column

# The command line each button runs, as the stand-ins log it.
CALL = {
    "Start": "systemctl start apache2",
    "Stop": "systemctl stop apache2",
    "Restart": "systemctl restart apache2",
    "KILL": "killall -9 apache2",
}

# (case, button, the stand-in's shell code, the output box's text afterwards).
# Neighbouring rows end in different texts, so a text left over from one row
# never passes for the next.
CLICK_CASES = [
    ("stop succeeds", "Stop", "exit 0", STOP_DONE),
    ("kill prints two lines", "KILL", "echo 'apache2(812) killed'; echo 'apache2(813) killed' >&2",
     kill_done("apache2(812) killed\napache2(813) killed\n")),
    ("stop refused, the tool's words discarded", "Stop", "echo 'Access denied' >&2; exit 1",
     "Error: exit status 1"),
    ("restart succeeds", "Restart", "echo ignored", RESTART_DONE),
    ("restart fails", "Restart", "exit 3", "Error: exit status 3"),
    ("start succeeds, its first text stays", "Start", "exit 0", START_FIRST),
    ("kill finds no process", "KILL", "echo 'apache2: no process found' >&2; exit 1",
     "Error:exit status 1\napache2: no process found\n" + KILL_ADMIN_HINT),
    ("start fails after its first text", "Start", "echo 'Job for apache2.service failed.'; exit 1",
     "exit status 1: Job for apache2.service failed.\n"),
    ("kill succeeds silently", "KILL", "exit 0", kill_done("")),
]

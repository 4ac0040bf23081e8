"""A step of a test that talks to polkit, tried again when polkitd ended
on its own while it ran. Under load, polkitd was seen to end in the middle
of an authentication though nothing asked it to (the journal says
`polkit.service: Deactivated successfully.` and no more), at times in two
tries running, and whatever waited for its answer then failed. That
failure is not the program's: the step is tried again from its start, up
to TRIES times in all, and says so. Any other failure, and the last try's,
stands.

Runs inside the booted container, where the journal is the container's."""

import scenarios

# Tries of a step in all, the first included.
TRIES = 3


def journal_cursor():
    shown = scenarios.must("journalctl", "--no-pager", "-n", "0", "--show-cursor")
    return shown.rsplit("-- cursor: ", 1)[1].strip()


def ended_since(cursor):
    """What the journal says of polkit.service ending since `cursor`: the
    tests restart it only between steps, never during one. journald is
    first made to write what it was told, which under load it may not have
    yet when the step fails."""
    scenarios.run("journalctl", "--sync")
    said = scenarios.run("journalctl", "--no-pager", "-o", "short", f"--after-cursor={cursor}",
                         "-u", "polkit.service")[1]
    return [line for line in said.splitlines() if "polkit.service: Deactivated" in line or "Stopped polkit" in line
            or "polkit.service: Main process exited" in line]


def again_if_ended(what, step, before_again=lambda: None):
    """Runs `step`; while it fails and polkitd ended during it, runs
    `before_again` (to put back what the step starts from) and `step` once
    more, up to TRIES tries in all. `what` names the step in what is
    printed."""
    for tried in range(1, TRIES + 1):
        cursor = journal_cursor()
        try:
            return step()
        except AssertionError as error:
            ended = ended_since(cursor) if tried < TRIES else []
            if not ended:
                raise
            print(f"{what}: polkitd ended while it was tried, not asked to by this test "
                  f"({' | '.join(ended)}), and try {tried} of {TRIES} failed: {str(error)[:600]}\n"
                  f"{what}: tried again from the start", flush=True)
            before_again()

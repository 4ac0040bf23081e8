/*
 * Runs one external command for a button and turns its outcome into text for the output box. A
 * table row holds the command, the way to run it and the text templates; perform() picks the run
 * mode, report() picks the template and compose() fills it in. The background row reaches report()
 * from its task, the waiting rows from the handler itself.
 */
#include "actions.h"

#include "process.h"
#include "tasks.h"
#include "widgets.h"

#include <QString>

#include <array>
#include <string>
#include <string_view>

namespace {

enum class Run {
    inBackgroundCapturingOutput, // the handler returns at once
    waitingDiscardingOutput,
    waitingCapturingOutput,
};

// The output texts are templates: {failure} stands for the one-line reason a
// command failed, {output} for everything it wrote.
struct Action {
    const char* status;
    const char* program;
    // prepare() gets both elements, so a row naming a single argument would hand it a null pointer
    // as the second.
    std::array<const char*, 2> arguments;
    Run run;
    const char* firstText;     // written before the outcome is known; nullptr for none
    const char* succeededText; // nullptr leaves the output box as it is
    // Must not be null: report() passes it to compose() as a string_view without checking.
    const char* failedText;
};

// Rows of the table below, in its order.
enum Row { Start, Stop, Restart, Kill };

// clang-format off
constexpr Action actions[] = {
{ // Start
    "Last Action: start Server", "systemctl", {"start", "apache2"}, Run::inBackgroundCapturingOutput,
    "server is running\ncommand used:\nsystemctl start apache2",
    nullptr,
    "{failure}: {output}",
},
{ // Stop
    "Last Action: stop Server", "systemctl", {"stop", "apache2"}, Run::waitingDiscardingOutput,
    nullptr,
    "stopping server plese whait this take 2 seconds or more.\n"
    "check in your browser if server has stopped,\n"
    " if this server cant stop you allways can kill the Apache service\n"
    "command used:\n"
    "([Terminal]systemctl stop apache2)",
    "Error: {failure}",
},
{ // Restart
    "Last Action: Restarting Server", "systemctl", {"restart", "apache2"}, Run::waitingDiscardingOutput,
    nullptr,
    "Restarting Server\n command used:\nsystemctl restart apache2",
    "Error: {failure}",
},
{ // KILL
    "Last Action: quit Server", "killall", {"-9", "apache2"}, Run::waitingCapturingOutput,
    nullptr,
    " All Apache sevices Killed\n{output}if your OS cant kill Apache services try:\n"
    "sudo killall -9 apache2 in your terminal",
    "Error:{failure}\n{output}\n if the program is not being running as admin\n"
    " you will not be able to kill services",
},
};
// clang-format on

// Fills the placeholders in one pass, so that a command printing "{output}"
// or "{failure}" itself is shown as printed.
QString compose(std::string_view text, const std::string& failure, const std::string& output)
{
    // With failure "exit status 1" and output "denied", "{failure}: {output}" becomes "exit status
    // 1: denied". Inserted text goes straight to filled and is not searched again.
    std::string filled;
    for (;;) {
        const std::size_t open = text.find('{');
        filled.append(text.substr(0, open));
        if (open == std::string_view::npos)
            break;
        text.remove_prefix(open);
        if (text.starts_with("{failure}")) {
            filled.append(failure);
            text.remove_prefix(std::string_view("{failure}").size());
        } else if (text.starts_with("{output}")) {
            filled.append(output);
            text.remove_prefix(std::string_view("{output}").size());
        } else {
            // Any other brace is copied as it stands; dropping that one character keeps the loop
            // moving forward.
            filled.push_back('{');
            text.remove_prefix(1);
        }
    }
    return QString::fromStdString(filled);
}

void report(const Action& action, const process::Outcome& outcome)
{
    // failure is dereferenced unchecked, so it has to hold a reason whenever succeeded() is false.
    if (!outcome.succeeded())
        replaceOutput(compose(action.failedText, *outcome.failure, outcome.output));
    else if (action.succeededText != nullptr)
        replaceOutput(compose(action.succeededText, std::string(), outcome.output));
}

void runInBackground(const Action& action, process::Command command)
{
    // The task can outlive this call, so it owns the command; the reference to action stays valid
    // because the table has static storage.
    const auto notStarted = startBackgroundTask([&action, command = std::move(command)] {
        report(action, command.runCapturingOutput());
    });
    // A returned value is the reason the task did not start, reported like a failed command with
    // empty output.
    if (notStarted)
        report(action, {*notStarted, {}});
}

void perform(const Action& action)
{
    showStatus(QString::fromUtf8(action.status));
    process::Command command = process::Command::prepare(
        action.program, {action.arguments.begin(), action.arguments.end()});
    switch (action.run) {
    case Run::inBackgroundCapturingOutput:
        // Written before the task starts, so that a quick failure report replaces this text and
        // not the other way round.
        replaceOutput(QString::fromUtf8(action.firstText));
        runInBackground(action, std::move(command));
        return;
    case Run::waitingDiscardingOutput:
        report(action, command.run());
        return;
    case Run::waitingCapturingOutput:
        report(action, command.runCapturingOutput());
        return;
    }
}

} // namespace

void action_btnStart() { perform(actions[Start]); }
void action_btnStop() { perform(actions[Stop]); }
void action_btnRestart() { perform(actions[Restart]); }
void action_btnKill() { perform(actions[Kill]); }

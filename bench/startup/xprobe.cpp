// Timing a program's window from outside, on the X server it draws on.
//
//   xprobe launch PROGRAM [ARGUMENT...]
//     Starts PROGRAM and prints "pid=P map_us=T window=0xW" once the first
//     window is mapped, T being the time from just before the spawn to the
//     MapNotify (watched on the root window and, for windows a window manager
//     reparents, on each new top-level window itself). Then serves commands
//     read from stdin, one a line:
//       stat  prints "ticks=N rss_kb=K": utime+stime in clock ticks, VmRSS
//       term  sends SIGTERM, waits at most 5 s, prints "status=exit:S",
//             "status=signal:S" or "status=hung" (then SIGKILLs), and exits
//
//   xprobe click-latency WINDOW X Y RX RY RW RH
//     Moves the pointer to (X, Y) in WINDOW, presses and releases button 1
//     there through XTEST (as xdotool does), and prints "latency_us=T": the
//     time from the release until the pixels of the rectangle (RX, RY, RW,
//     RH) of WINDOW differ from before the click, polled with XGetImage.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "xprobe: %s\n", what.c_str());
    std::exit(2);
}

long long microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

Display* openDisplay()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        fail("cannot open the display named by DISPLAY");
    return display;
}

std::string stat(pid_t pid)
{
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(statFile, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return "ticks=? rss_kb=?";
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> fields;
    std::string field;
    for (char c : line.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    fields.push_back(field);
    const long long ticks = std::stoll(fields.at(11)) + std::stoll(fields.at(12));

    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long long rss = -1;
    for (std::string entry; std::getline(status, entry);)
        if (entry.rfind("VmRSS:", 0) == 0)
            rss = std::stoll(entry.substr(6));
    return "ticks=" + std::to_string(ticks) + " rss_kb=" + std::to_string(rss);
}

std::string terminate(pid_t pid)
{
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status))
                return "status=exit:" + std::to_string(WEXITSTATUS(status));
            return "status=signal:" + std::to_string(WTERMSIG(status));
        }
        ::usleep(1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "status=hung";
}

int launch(char** program)
{
    Display* display = openDisplay();
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = Clock::now();
    pid_t pid = -1;
    if (const int error = ::posix_spawnp(&pid, program[0], nullptr, nullptr, program, environ))
        fail(std::string("cannot start ") + program[0] + ": " + std::strerror(error));

    std::set<Window> topLevels;
    const auto deadline = start + std::chrono::seconds(30);
    for (;;) {
        while (XPending(display) == 0) {
            if (Clock::now() > deadline)
                fail("no window was mapped within 30 s");
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                fail(std::string(program[0]) + " ended before mapping a window");
            pollfd fd {ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, 10);
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root
            && !event.xcreatewindow.override_redirect) {
            topLevels.insert(event.xcreatewindow.window);
            XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
            XFlush(display);
        } else if (event.type == MapNotify && !event.xmap.override_redirect
                   && (event.xmap.event == root || topLevels.count(event.xmap.window) != 0)) {
            const long long mapped = microsecondsSince(start);
            std::printf("pid=%d map_us=%lld window=0x%lx\n", pid, mapped, event.xmap.window);
            std::fflush(stdout);
            break;
        }
    }
    XCloseDisplay(display);

    for (std::string command; std::getline(std::cin, command);) {
        if (command == "stat") {
            std::printf("%s\n", stat(pid).c_str());
        } else if (command == "term") {
            std::printf("%s\n", terminate(pid).c_str());
            return 0;
        } else {
            std::printf("error=unknown command\n");
        }
        std::fflush(stdout);
    }
    // stdin closed without "term": leave nothing behind.
    terminate(pid);
    return 0;
}

std::vector<char> grab(Display* display, Window window, int x, int y, int width, int height)
{
    XImage* image = XGetImage(display, window, x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr)
        fail("XGetImage failed");
    std::vector<char> pixels(image->data, image->data + std::size_t(image->bytes_per_line) * height);
    XDestroyImage(image);
    return pixels;
}

int clickLatency(char** arguments)
{
    const Window window = std::strtoul(arguments[0], nullptr, 0);
    int values[6];
    for (int i = 0; i < 6; ++i)
        values[i] = std::atoi(arguments[i + 1]);
    const auto [x, y, rx, ry, rw, rh] = values;

    Display* display = openDisplay();
    int ignored = 0;
    if (!XTestQueryExtension(display, &ignored, &ignored, &ignored, &ignored))
        fail("the X server has no XTEST extension");
    int screenX = 0;
    int screenY = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &screenX, &screenY, &child);
    XTestFakeMotionEvent(display, -1, screenX, screenY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    const std::vector<char> before = grab(display, window, rx, ry, rw, rh);

    const auto released = Clock::now();
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    const auto deadline = released + std::chrono::seconds(5);
    while (grab(display, window, rx, ry, rw, rh) == before) {
        if (Clock::now() > deadline)
            fail("the watched rectangle did not change within 5 s of the click");
    }
    std::printf("latency_us=%lld\n", microsecondsSince(released));
    XCloseDisplay(display);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "launch") == 0)
        return launch(argv + 2);
    if (argc == 9 && std::strcmp(argv[1], "click-latency") == 0)
        return clickLatency(argv + 2);
    std::fprintf(stderr, "usage: xprobe launch PROGRAM [ARGUMENT...]\n"
                         "       xprobe click-latency WINDOW X Y RX RY RW RH\n");
    return 2;
}

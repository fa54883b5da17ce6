// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a program on the X display named by $DISPLAY and reports when its
// window called TITLE is mapped, then its memory once it has sat idle:
//
//   tramelo-bench-mapwatch TITLE IDLE_MS PROGRAM [ARGS...]
//   -> "mapped_ms <ms> hwm_kb <peak RSS> rss_kb <RSS> anon_kb <anonymous RSS>
//       cpu_ms <CPU time at the map>"
//
// The clock starts just before fork(), so it covers exec, the dynamic
// loader, Qt's start-up and the program's own, up to the MapNotify the X
// server sends for the window (a window manager would show it then). The
// watcher listens on the root window before the program exists, so it
// cannot miss the event. The program is killed afterwards.

#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

std::string property(xcb_connection_t *c, xcb_window_t window, xcb_atom_t name)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string value;
    if (reply) {
        value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                     std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
    }
    return value;
}

long statusField(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

// Time on a CPU of all the process's threads so far, in ms, from the
// scheduler's own nanosecond count. What the time to the map adds to it is
// waiting: for the X server, for a CPU, for the disk.
double cpuMs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return -1;
    double ns = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double onCpu = 0;
        if (stat >> onCpu)
            ns += onCpu;
    }
    closedir(dir);
    return ns / 1e6;
}

void finish(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("Usage : tramelo-bench-mapwatch TITRE ATTENTE_MS PROGRAMME [ARGUMENTS...]\n",
                   stderr);
        return 2;
    }
    const std::string title = argv[1];
    const int idleMs = std::atoi(argv[2]);

    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fputs("mapwatch: no X display\n", stderr);
        return 1;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const xcb_atom_t netWmName = internAtom(c, "_NET_WM_NAME");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    // A round trip: the server has the event mask before the program starts.
    xcb_get_input_focus_reply_t *sync =
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(sync);

    fcntl(xcb_get_file_descriptor(c), F_SETFD, FD_CLOEXEC);

    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[3], argv + 3);
        std::perror(argv[3]);
        _exit(127);
    }

    const int fd = xcb_get_file_descriptor(c);
    const Clock::time_point deadline = start + std::chrono::seconds(30);
    double mappedMs = -1;
    double mappedCpuMs = -1;
    while (mappedMs < 0) {
        xcb_generic_event_t *event = xcb_poll_for_event(c);
        if (!event) {
            if (xcb_connection_has_error(c) || Clock::now() > deadline)
                break;
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "mapwatch: the program ended before showing its window\n");
                return 1;
            }
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const Clock::time_point at = Clock::now();
            const double cpu = cpuMs(child);
            const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
            const xcb_window_t window = map->window;
            if (property(c, window, netWmName) == title
                || property(c, window, XCB_ATOM_WM_NAME) == title) {
                mappedMs = std::chrono::duration<double, std::milli>(at - start).count();
                mappedCpuMs = cpu;
            }
        }
        std::free(event);
    }
    if (mappedMs < 0) {
        std::fprintf(stderr, "mapwatch: no window \"%s\" within 30 s\n", title.c_str());
        finish(child);
        return 1;
    }
    usleep(useconds_t(idleMs) * 1000);
    const long hwm = statusField(child, "VmHWM");
    const long rss = statusField(child, "VmRSS");
    const long anon = statusField(child, "RssAnon");
    finish(child);
    xcb_disconnect(c);
    std::printf("mapped_ms %.2f hwm_kb %ld rss_kb %ld anon_kb %ld cpu_ms %.2f\n", mappedMs, hwm,
                rss, anon, mappedCpuMs);
    return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "commandline.h"

#include "cdaudio/imagesource.h"
#include "startup.h"

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace commandline {

namespace {

// Goes to stdout for --help and to stderr under the problem line in wrongUse(). It ends with its
// own newline, so neither caller adds one.
constexpr char ImageUsage[] =
    "Utilisation : tramelo-image [--help | --version] [--] IMAGE\n"
    "Lecteur de CD audio sur une image de disque au lieu d'un lecteur.\n"
    "  IMAGE      la feuille de pistes (.cue), ou une image .toc ou .nrg\n"
    "\n"
    "  --help     affiche cette aide et quitte\n"
    "  --version  affiche la version et quitte\n"
    "  --         ce qui suit est le nom de l'image, même s'il commence par -\n";

int printVersion(const char *program)
{
    std::printf("%s (%s)\nLicence GPL-3.0-or-later : GNU GPL version 3 ou ultérieure.\n", program,
                startup::Title);
    return 0;
}

// Returns exit code 2, so a script can tell a wrong command line from the 1 that requireDisplay()
// gives when no display answers.
int wrongUse(const char *program, const QString &problem, const char *usage)
{
    // The temporary from toLocal8Bit() lives until the end of the full expression, so the pointer
    // stays valid throughout the call.
    std::fprintf(stderr, "%s : %s\n%s", program, problem.toLocal8Bit().constData(), usage);
    return 2;
}

bool isOption(const char *arg, const char *name)
{
    return std::strcmp(arg, name) == 0;
}

// The X server named by DISPLAY accepts a connection. The attempt runs on a
// thread of its own so that a remote server that never answers costs half a
// second, not the TCP time-out.
bool xReachable()
{
    // Shared with the thread, which may outlive this function: after a time-out it still needs a
    // live promise to set. The future of a plain promise does not block when destroyed, as one
    // from std::async would.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> reachable = answer->get_future();
    std::thread([answer] {
        // A null name makes xcb read DISPLAY. xcb_connect() never returns null: a failure shows in
        // xcb_connection_has_error(), and even a failed connection must be given to
        // xcb_disconnect().
        xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
        answer->set_value(xcb_connection_has_error(connection) == 0);
        xcb_disconnect(connection);
    }).detach();
    // get() is called only once the answer is ready; called earlier, it would wait without limit.
    return reachable.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready
        && reachable.get();
}

// Tries the compositor's socket itself. A name without a leading slash is taken inside
// XDG_RUNTIME_DIR: "wayland-0" with "/run/user/1000" gives "/run/user/1000/wayland-0".
bool waylandReachable()
{
    const QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty())
        return false;
    const QString path = display.startsWith(QLatin1Char('/'))
        ? display
        : qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + display;
    const QByteArray name = path.toLocal8Bit();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name that exactly fills sun_path is refused too, so at least one byte of the zeroed
    // address is left to end the string.
    if (name.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

QString xProblem()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("aucun affichage : la variable DISPLAY n'est pas définie");
    return QStringLiteral("impossible de joindre l'affichage « %1 »").arg(display);
}

QString waylandProblem()
{
    const QString display = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("aucun affichage : la variable WAYLAND_DISPLAY n'est pas définie");
    return QStringLiteral("impossible de joindre le compositeur Wayland « %1 »").arg(display);
}

}  // namespace

std::optional<int> parseImage(int argc, char **argv, QByteArray &source)
{
    const char *program = "tramelo-image";
    int at = 1;
    if (at < argc && (isOption(argv[at], "--help") || isOption(argv[at], "-h"))) {
        std::fputs(ImageUsage, stdout);
        return 0;
    }
    if (at < argc && isOption(argv[at], "--version"))
        return printVersion(program);
    // After "--" the next argument is the name whatever it starts with: "-- -a.cue" gives
    // "-a.cue". A lone "-" is no option either and goes on as a name.
    if (at < argc && isOption(argv[at], "--"))
        ++at;
    else if (at < argc && argv[at][0] == '-' && argv[at][1] != '\0')
        return wrongUse(
            program,
            QStringLiteral("option inconnue : « %1 »").arg(QString::fromLocal8Bit(argv[at])),
            ImageUsage);
    if (at >= argc || argv[at][0] == '\0')
        return wrongUse(program, QStringLiteral("nom de l'image manquant"), ImageUsage);

    // The name stays the bytes it was given; only the message decodes it.
    source = QByteArray(argv[at]);
    // `source` is already set here, so it also holds a refused name; callers go by the returned
    // code.
    if (const std::optional<QString> refusal = cdaudio::dataFileRefusal(source))
        return wrongUse(program, *refusal, ImageUsage);
    return std::nullopt;
}

QString displayProblem()
{
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // Keeps the first platform of a list, without its parameters: "wayland;xcb" gives "wayland",
    // and "xcb:name" gives "xcb".
    platform = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
    if (platform == QStringLiteral("xcb"))
        return xReachable() ? QString() : xProblem();
    // A prefix test, so that variants such as "wayland-egl" are checked the same way.
    if (platform.startsWith(QStringLiteral("wayland")))
        return waylandReachable() ? QString() : waylandProblem();
    if (!platform.isEmpty())
        return {};  // offscreen, vnc, eglfs...: Qt's own affair
    // Qt's default: xcb, or Wayland first in a Wayland session.
    const bool waylandSession =
        qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland");
    // A compositor that does not answer is not yet a problem: the X server is tried next.
    if (waylandSession && waylandReachable())
        return {};
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("aucun affichage : ni DISPLAY ni WAYLAND_DISPLAY ne sont définies");
    return xReachable() ? QString() : xProblem();
}

std::optional<int> requireDisplay(const char *program)
{
    const QString problem = displayProblem();
    if (problem.isEmpty())
        return std::nullopt;
    std::fprintf(stderr, "%s : %s ; lancez le programme dans une session graphique.\n", program,
                 problem.toLocal8Bit().constData());
    return 1;
}

}  // namespace commandline

# SPDX-License-Identifier: GPL-3.0-or-later
"""The package on a machine that has nothing else: a fresh Debian 12 root.

usage: clean_root.py DEB BUILD_DIR [ROOT]

Makes a minimal Debian 12 root in ROOT (/var/tmp/tramelo-root unless given;
debootstrap, from Debian's mirror, so the network is needed, and root),
installs DEB there with apt-get and no Recommends, and runs the installed
programs on a private X display: the player on the sample disc, its about
and history windows, the track list's context menu (Qt's own texts), the
fatal box with a long path, and the box of a machine without a drive. Each
screen must be the one the same programs from BUILD_DIR/bin draw on this
machine, with its fonts and translations: same texts, same faces, same
layout. On a difference both screens are kept in ROOT's parent folder.
The root stays for a look afterwards; nothing stays mounted in it."""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from check_package import SOURCE_DIR, designed_faces  # noqa: E402
from sessions import TestFailure, XServer, wait_for  # noqa: E402

SUITE = "bookworm"
MIRROR = "http://deb.debian.org/debian"
TITLE = "Tramelo v1.51"
LONG_PATH = ("/home/utilisateur/Téléchargements/compilation-de-l-été-quatre-vingt-cinq/"
             "Mes disques préférés/face-B/disque.cue")
# A blinking text cursor may be caught on or off: at most a column of it.
CURSOR_PIXELS = 40


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=600,
                          **kwargs).stdout


class Root:
    def __init__(self, path):
        self.path = path
        self.mounts = []

    def create(self):
        if os.path.ismount(os.path.join(self.path, "proc")):
            raise SystemExit(f"{self.path} has mounts left: unmount them first")
        shutil.rmtree(self.path, ignore_errors=True)
        run(["debootstrap", "--variant=minbase", SUITE, self.path, MIRROR])

    def mount(self, *binds):
        for source, kind in (("proc", "proc"), ("/dev", "bind"), ("/dev/pts", "bind")) + binds:
            target = os.path.join(self.path, source.lstrip("/"))
            os.makedirs(target, exist_ok=True)
            argv = ["mount", "-t", "proc", "proc", target] if kind == "proc" else \
                ["mount", "--bind", source, target]
            run(argv)
            self.mounts.append(target)

    def unmount(self):
        while self.mounts:
            target = self.mounts.pop()
            if subprocess.run(["umount", target]).returncode != 0:
                subprocess.run(["umount", "-l", target])

    def argv(self, argv, display):
        return ["chroot", self.path, "env", "-i", "PATH=/usr/bin:/bin", "HOME=/root",
                f"DISPLAY={display}", *argv]

    def run(self, *argv):
        return run(["chroot", self.path, *argv],
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


class Screens:
    """One run of the programs on DISPLAY, as START(argv) launches them."""

    def __init__(self, display, start, disc, folder, name):
        self.display = display
        self.start = start
        self.disc = disc
        self.folder = folder
        self.name = name
        self.shots = []
        self.env = dict(os.environ, DISPLAY=display)

    def xdotool(self, *argv):
        return run(["xdotool", *argv], env=self.env)

    def window(self, name):
        def found():
            result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                                    env=self.env, capture_output=True, text=True)
            return result.stdout.split()
        wid = wait_for(f"the window {name!r}", found, 10)[-1]
        geometry = dict(line.split("=") for line in
                        self.xdotool("getwindowgeometry", "--shell", wid).split())
        return int(geometry["X"]), int(geometry["Y"])

    def click(self, at, offset, button=1):
        self.xdotool("mousemove", "--sync", str(at[0] + offset[0]), str(at[1] + offset[1]))
        self.xdotool("click", str(button))

    def shoot(self, what):
        time.sleep(0.7)  # painted
        path = os.path.join(self.folder, f"{self.name}-{what}.png")
        run(["import", "-display", self.display, "-window", "root", path])
        self.shots.append((what, path))

    def take(self):
        # Where the last run left the pointer, a button would be lit.
        self.xdotool("mousemove", "--sync", "0", "0")
        program = self.start(["tramelo-image", self.disc])
        try:
            player = self.window(TITLE)
            self.shoot("player")
            self.click(player, (452, 20))  # A propos de
            about = self.window("A propos de")
            self.shoot("about")
            self.click(about, (172, 240))  # fix
            history = self.window("FIX")
            self.shoot("history")
            self.click(history, (380, 172))  # Fermer
            self.click(about, (224, 240))  # OK
            self.click(player, (250, 20), button=3)  # the track list's edit field
            self.shoot("menu")
            self.xdotool("key", "Escape")
            self.click(player, (494, 20))  # Quitter
            program.wait(timeout=10)
        finally:
            stop(program)
        for what, argv in (("fatal-box", ["tramelo-image", LONG_PATH]),
                           ("no-drive", ["tramelo"])):
            program = self.start(argv)
            try:
                self.window("Erreur de l'application")
                self.shoot(what)
            finally:
                stop(program)
        return self.shots


def stop(program):
    if program.poll() is None:
        program.terminate()
        try:
            program.wait(timeout=5)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()


def differing_pixels(a, b):
    result = subprocess.run(["compare", "-metric", "AE", a, b, "null:"],
                            capture_output=True, text=True)
    return int(float(result.stderr.split()[0]))


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    deb, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    root = Root(sys.argv[3] if len(sys.argv) == 4 else "/var/tmp/tramelo-root")
    if os.geteuid() != 0:
        raise SystemExit("clean_root.py makes a root with debootstrap: run it as root")
    folder = os.path.dirname(os.path.abspath(root.path))
    problems = []
    started = time.monotonic()
    root.create()
    made = time.monotonic()
    print(f"root made in {made - started:.0f} s", flush=True)
    with XServer() as x:
        try:
            sockets = "/tmp/.X11-unix"
            root.mount((sockets, "bind"))
            shutil.copy(deb, os.path.join(root.path, "tmp"))
            for name in ("sample.cue", "sample.bin"):
                shutil.copy(os.path.join(build, "discs", name), os.path.join(root.path, "tmp"))
            root.run("apt-get", "update", "-q")
            root.run("apt-get", "install", "-y", "-q", "--no-install-recommends",
                     "/tmp/" + os.path.basename(deb))
            installed = time.monotonic()
            count = len(root.run("dpkg-query", "-W", "-f", "${Package}\\n").split())
            print(f"package installed in {installed - made:.0f} s, {count} packages in the root",
                  flush=True)

            for designed, face in designed_faces(
                    os.path.join(SOURCE_DIR, "resources/fonts.cpp")).items():
                found = root.run("fc-match", "-f", "%{family}", face)
                if face not in found.split(","):
                    problems.append(f"{face} (for {designed}) is drawn in {found} in the root")
            if not os.path.isfile(os.path.join(root.path,
                                               "usr/share/qt6/translations/qtbase_fr.qm")):
                problems.append("Qt's French catalogue is missing in the root")

            def in_root(argv):
                return subprocess.Popen(root.argv(["/usr/bin/" + argv[0], *argv[1:]], x.display),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            def here(argv):
                return subprocess.Popen(["env", "-i", "PATH=/usr/bin:/bin", "HOME=/root",
                                         f"DISPLAY={x.display}",
                                         os.path.join(build, "bin", argv[0]), *argv[1:]],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            theirs = Screens(x.display, in_root, "/tmp/sample.cue", folder, "root").take()
            ours = Screens(x.display, here, os.path.join(build, "discs", "sample.cue"), folder,
                           "here").take()
            for (what, shown), (_, expected) in zip(theirs, ours):
                differ = differing_pixels(shown, expected)
                if differ > CURSOR_PIXELS:
                    problems.append(f"{what}: {differ} pixels differ ({shown}, {expected})")
                else:
                    os.remove(shown)
                    os.remove(expected)
            print(f"windows compared in {time.monotonic() - installed:.0f} s", flush=True)
        finally:
            root.unmount()
    print(f"{time.monotonic() - started:.0f} s in all")
    for problem in problems:
        print("FAIL:", problem)
    if problems:
        sys.exit(1)
    print("the package runs in a clean root as it does here")


if __name__ == "__main__":
    try:
        main()
    except (TestFailure, subprocess.CalledProcessError) as e:
        output = getattr(e, "stderr", "") or ""
        raise SystemExit(f"{e}\n{output}")

# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks of what the desktop and Debian read from the project.

  check_package.py desktop DESKTOP_FILE METAINFO
      desktop-file-validate and appstreamcli validate accept both files; the
      entry is offered for audio CDs and names the programs' window class.
  check_package.py deb CPACK_CONFIG ACCEPTED_LIST
      builds the .deb as `make package` does, into a scratch folder, and
      checks it: lintian finds no error, no hardening gap and no warning but
      those ACCEPTED_LIST gives with a reason; every binary is hardened;
      each program has its French and English manual pages; what the
      windows need at run time is a dependency, not a recommendation.
  check_package.py lintian DEB ACCEPTED_LIST
      the same checks on a package already built.
  check_package.py reproducible CPACK_CONFIG
      builds the .deb from CPACK_CONFIG's build folder and again from a copy
      of the sources in another folder: the two are the same bytes."""

import configparser
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, **kwargs)


class DesktopFiles(unittest.TestCase):
    desktop = metainfo = None

    def test_validators_accept_them(self):
        for name, argv in (("desktop-file-validate", ["desktop-file-validate", self.desktop]),
                           ("appstreamcli", ["appstreamcli", "validate", "--no-net", "--explain",
                                             self.metainfo])):
            with self.subTest(name):
                result = run(argv)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                if name == "desktop-file-validate":
                    self.assertEqual(result.stdout.strip(), "")

    def test_desktop_entry(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.desktop, encoding="utf-8")
        section = entry["Desktop Entry"]
        for key, ok in (("MimeType", lambda v: "x-content/audio-cdda" in v.split(";")),
                        ("StartupWMClass", lambda v: v == "tramelo"),
                        ("Exec", lambda v: re.fullmatch(r"tramelo( %[uUfF])?", v))):
            with self.subTest(key):
                self.assertTrue(ok(section.get(key, "")), f"{key}={section.get(key)!r}")

    def test_metainfo(self):
        with open(self.metainfo, encoding="utf-8") as f:
            text = f.read()
        for needed in ('<summary xml:lang="fr">', "<summary>", "<screenshot",
                       "<launchable type=\"desktop-id\">" + os.path.basename(self.desktop)):
            with self.subTest(needed):
                self.assertIn(needed, text)
        # Software centres show what each release brought.
        releases = ElementTree.fromstring(text).findall("releases/release")
        self.assertTrue(releases)
        for release in releases:
            with self.subTest(release=release.get("version")):
                self.assertIsNotNone(release.find("description/p"))


def accepted_tags(path):
    tags = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                tag, _, reason = line.partition(" ")
                if not reason.strip():
                    raise SystemExit(f"{path}: the tag {tag} is accepted without a reason")
                tags[tag] = reason.strip()
    return tags


def lintian_problems(deb, accepted_path):
    accepted = accepted_tags(accepted_path)
    # Pedantic and information tags too: the hardening tags are of those.
    result = run(["lintian", "--pedantic", "-I", "--tag-display-limit", "0", deb])
    problems = []
    for line in result.stdout.splitlines():
        m = re.match(r"^([EWIP]): \S+: (\S+)", line)
        if not m:
            continue
        kind, tag = m.groups()
        if kind == "E" or (kind == "W" and tag not in accepted) or tag.startswith("hardening-"):
            problems.append(line)
    # Lintian exits non-zero on errors it reports, and also when it could not
    # check the package at all: the latter must not pass for a clean result.
    if result.returncode != 0 and not problems:
        problems.append(f"lintian failed ({result.returncode}): {result.stderr}")
    return problems


def build_deb(config, out, env=None):
    """The .deb that cpack makes from CONFIG, in the folder OUT."""
    result = run(["cpack", "-G", "DEB", "--config", config, "-B", out], env=env)
    if result.returncode != 0:
        raise AssertionError("cpack failed:\n" + result.stdout[-2000:] + result.stderr[-2000:])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs}")
    return debs[0]


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def hardening_gaps(path):
    """What an ELF file lacks of Debian's hardening, as hardening-check reads it."""
    header = run(["readelf", "-hlW", path]).stdout
    dynamic = run(["readelf", "-dW", path]).stdout
    symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout
    gaps = []
    if not re.search(r"Type:\s+DYN", header):
        gaps.append("not position independent")
    if "GNU_RELRO" not in header:
        gaps.append("no read-only relocations")
    if not re.search(r"\(FLAGS(_1)?\).*\bNOW\b", dynamic) and "BIND_NOW" not in dynamic:
        gaps.append("not bound at load time (-z now)")
    if "__stack_chk_fail" not in symbols:
        gaps.append("no stack protector")
    return gaps


def designed_faces(fonts_cpp):
    """Each face the windows are designed in, with the free face they are
    laid out for: its first substitute in resources/fonts.cpp."""
    with open(fonts_cpp, encoding="utf-8") as f:
        text = f.read()
    pairs = re.findall(r'insertSubstitutions\(\s*QStringLiteral\("([^"]+)"\),\s*'
                       r'\{\s*QStringLiteral\("([^"]+)"\)', text)
    if not pairs:
        raise AssertionError(f"no substitution found in {fonts_cpp}")
    return dict(pairs)


def owning_package(path):
    result = run(["dpkg-query", "-S", path])
    if result.returncode != 0:
        return None
    return result.stdout.split(":", 1)[0].strip()


class Package(unittest.TestCase):
    """The .deb: built from a CPack configuration (config), or given (deb)."""
    config = deb = accepted = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="tramelo-deb-")
        if not cls.deb:
            cls.deb = build_deb(cls.config, cls.scratch.name)
        cls.root = os.path.join(cls.scratch.name, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control = run(["dpkg-deb", "-f", cls.deb]).stdout

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def depends(self):
        m = re.search(r"^Depends: (.*)$", self.control, re.M)
        return {alt.split()[0] for part in (m.group(1) if m else "").split(",")
                for alt in part.split("|") if alt.strip()}

    def test_lintian_accepts_it(self):
        self.assertEqual(lintian_problems(self.deb, self.accepted), [])

    def test_binaries_are_hardened(self):
        binaries = list(elf_files(self.root))
        self.assertGreaterEqual(len(binaries), 4, binaries)
        for path in binaries:
            with self.subTest(os.path.relpath(path, self.root)):
                self.assertEqual(hardening_gaps(path), [])

    def test_manual_pages(self):
        """A French page and an English one for each program, both read
        by man without a warning."""
        programs = sorted(os.listdir(os.path.join(self.root, "usr/bin")))
        for program in programs:
            for folder in ("usr/share/man/man1", "usr/share/man/fr/man1"):
                page = os.path.join(self.root, folder, program + ".1.gz")
                with self.subTest(page=os.path.relpath(page, self.root)):
                    self.assertTrue(os.path.isfile(page))
                    result = run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                                 env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stderr, "")
                    self.assertIn(program, result.stdout)

    def test_a_sound_server_is_recommended(self):
        m = re.search(r"^Recommends: (.*)$", self.control, re.M)
        alternatives = [a.strip() for a in m.group(1).split("|")] if m else []
        self.assertEqual(alternatives, ["pulseaudio", "pipewire-pulse"], self.control)

    def test_what_the_windows_need_is_a_dependency(self):
        """Installed without Recommends, the faces the windows are laid out
        for and Qt's own French texts still come with the package."""
        depends = self.depends()
        needed = {}
        for designed, face in designed_faces(
                os.path.join(SOURCE_DIR, "resources/fonts.cpp")).items():
            found = run(["fc-match", "-f", "%{family}\n%{file}", face]).stdout.splitlines()
            self.assertTrue(found and face in found[0].split(","),
                            f"{face} (for {designed}) is not installed here: {found}")
            needed[f"{face} (for {designed})"] = owning_package(found[1])
        catalogue = glob.glob("/usr/share/qt6/translations/qtbase_fr.qm")
        self.assertTrue(catalogue, "Qt's French catalogue is not installed here")
        needed["Qt's French texts"] = owning_package(catalogue[0])
        for what, package in needed.items():
            with self.subTest(what):
                self.assertIn(package, depends, f"{what} comes from {package}")


def cache_entries(build_dir):
    entries = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def copy_source(source, target):
    """The files of the checkout as they are now (tracked, and new ones git
    does not ignore), without its history or build folders."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        path = os.path.join(source, name)
        if os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(target, name))


def deb_differences(first, second, scratch):
    """The members of two packages that differ, for the failure message."""
    trees = []
    for n, deb in enumerate((first, second)):
        tree = os.path.join(scratch, f"tree{n}")
        subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
        trees.append(tree)
    result = run(["diff", "-rq", *trees])
    return result.stdout.replace(trees[0], "A").replace(trees[1], "B") or "only the archives differ"


class Reproducible(unittest.TestCase):
    """The package built in this build folder and the one built from a copy
    of the same sources in another folder are the same bytes."""
    config = None

    def test_two_folders_give_one_package(self):
        build_dir = os.path.dirname(os.path.abspath(self.config))
        cache = cache_entries(build_dir)
        with tempfile.TemporaryDirectory(prefix="tramelo-elsewhere-") as scratch:
            here = build_deb(self.config, os.path.join(scratch, "here"))
            source = os.path.join(scratch, "source-copy")
            copy_source(SOURCE_DIR, source)
            build = os.path.join(source, "build")
            # Built as this folder was, without the tests the package does
            # not carry; dated as this folder's package is.
            env = dict(os.environ, SOURCE_DATE_EPOCH=cache["TRAMELO_SOURCE_DATE_EPOCH"])
            options = [f"-D{name}={cache[name]}" for name in
                       ("CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS",
                        "TRAMELO_WERROR") if name in cache]
            for argv in (["cmake", "-S", source, "-B", build, "-G", cache["CMAKE_GENERATOR"],
                          "-DBUILD_TESTING=OFF", *options],
                         # Half the processors: timed tests may run beside it.
                         ["cmake", "--build", build, "-j",
                          os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL",
                                         str(max(2, (os.cpu_count() or 2) // 2)))]):
                result = run(argv, env=env)
                self.assertEqual(result.returncode, 0,
                                 result.stdout[-3000:] + result.stderr[-3000:])
                if argv[1] == "-S":
                    # A first configure, as on a packager's machine: not a
                    # word on the error stream (CMake's warnings go there).
                    self.assertEqual(result.stderr, "")
            there = build_deb(os.path.join(build, "CPackConfig.cmake"),
                              os.path.join(scratch, "there"), env=env)
            with open(here, "rb") as a, open(there, "rb") as b:
                same = a.read() == b.read()
            self.assertTrue(same, deb_differences(here, there, scratch))


def main():
    mode, first = sys.argv[1:3]
    if mode == "desktop":
        DesktopFiles.desktop, DesktopFiles.metainfo = first, sys.argv[3]
        test = DesktopFiles
    elif mode in ("deb", "lintian"):
        setattr(Package, "config" if mode == "deb" else "deb", first)
        Package.accepted = sys.argv[3]
        test = Package
    elif mode == "reproducible":
        Reproducible.config = first
        test = Reproducible
    else:
        raise SystemExit(f"unknown mode {mode!r}: desktop, deb, lintian or reproducible")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks of what the desktop and Debian read from the project.

  check_package.py desktop DESKTOP_FILE METAINFO
      desktop-file-validate and appstreamcli validate accept both files; the
      entry is offered for audio CDs and names the programs' window class.
  check_package.py deb CPACK_CONFIG ACCEPTED_LIST
      builds the .deb as `make package` does, into a scratch folder, and runs
      lintian on it: no error, and no warning but those ACCEPTED_LIST gives
      with a reason.
  check_package.py lintian DEB ACCEPTED_LIST
      the lintian half alone, on a package already built."""

import configparser
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest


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
    result = run(["lintian", "--tag-display-limit", "0", deb])
    problems = []
    for line in result.stdout.splitlines():
        m = re.match(r"^([EW]): \S+: (\S+)", line)
        if m and (m.group(1) == "E" or m.group(2) not in accepted):
            problems.append(line)
    # Lintian exits non-zero on errors it reports, and also when it could not
    # check the package at all: the latter must not pass for a clean result.
    if result.returncode != 0 and not problems:
        problems.append(f"lintian failed ({result.returncode}): {result.stderr}")
    return problems


class Package(unittest.TestCase):
    """The .deb: built from a CPack configuration (config), or given (deb)."""
    config = deb = accepted = None

    def test_lintian_accepts_it(self):
        if self.deb:
            self.assertEqual(lintian_problems(self.deb, self.accepted), [])
            return
        with tempfile.TemporaryDirectory(prefix="tramelo-deb-") as out:
            result = run(["cpack", "-G", "DEB", "--config", self.config, "-B", out])
            self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr[-2000:])
            debs = glob.glob(os.path.join(out, "*.deb"))
            self.assertEqual(len(debs), 1, f"cpack made {debs}")
            self.assertEqual(lintian_problems(debs[0], self.accepted), [])


def main():
    mode, first, second = sys.argv[1:4]
    if mode == "desktop":
        DesktopFiles.desktop, DesktopFiles.metainfo = first, second
        test = DesktopFiles
    elif mode in ("deb", "lintian"):
        setattr(Package, "config" if mode == "deb" else "deb", first)
        Package.accepted = second
        test = Package
    else:
        raise SystemExit(f"unknown mode {mode!r}: desktop, deb or lintian")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(test)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

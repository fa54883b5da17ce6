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


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, **kwargs)


def check_desktop(desktop, metainfo):
    failures = []
    result = run(["desktop-file-validate", desktop])
    if result.returncode != 0 or result.stdout.strip():
        failures.append(f"desktop-file-validate: {result.stdout}{result.stderr}")
    result = run(["appstreamcli", "validate", "--no-net", "--explain", metainfo])
    if result.returncode != 0:
        failures.append(f"appstreamcli validate: {result.stdout}{result.stderr}")
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    section = entry["Desktop Entry"]
    if "x-content/audio-cdda" not in section.get("MimeType", "").split(";"):
        failures.append(f"MimeType {section.get('MimeType')!r} lacks x-content/audio-cdda")
    if section.get("StartupWMClass") != "tramelo":
        failures.append(f"StartupWMClass {section.get('StartupWMClass')!r}, expected 'tramelo'")
    if not re.fullmatch(r"tramelo( %[uUfF])?", section.get("Exec", "")):
        failures.append(f"Exec {section.get('Exec')!r} does not start tramelo")
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    for needed in ('<summary xml:lang="fr">', "<summary>", "<screenshot",
                   "<launchable type=\"desktop-id\">" + os.path.basename(desktop)):
        if needed not in text:
            failures.append(f"the metainfo file lacks {needed}")
    return failures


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


def check_lintian(deb, accepted_path):
    accepted = accepted_tags(accepted_path)
    result = run(["lintian", "--tag-display-limit", "0", deb])
    failures = []
    for line in result.stdout.splitlines():
        m = re.match(r"^([EW]): \S+: (\S+)", line)
        if m and (m.group(1) == "E" or m.group(2) not in accepted):
            failures.append(line)
    # Lintian exits non-zero on errors it reports, and also when it could not
    # check the package at all: the latter must not pass for a clean result.
    if result.returncode != 0 and not failures:
        failures.append(f"lintian failed ({result.returncode}): {result.stderr}")
    return failures


def check_deb(config, accepted_path):
    with tempfile.TemporaryDirectory(prefix="tramelo-deb-") as out:
        result = run(["cpack", "-G", "DEB", "--config", config, "-B", out])
        if result.returncode != 0:
            return [f"cpack failed: {result.stdout[-2000:]}{result.stderr[-2000:]}"]
        debs = glob.glob(os.path.join(out, "*.deb"))
        if len(debs) != 1:
            return [f"cpack made {debs}, expected one .deb"]
        return check_lintian(debs[0], accepted_path)


def main():
    mode, first, second = sys.argv[1:4]
    checks = {"desktop": check_desktop, "deb": check_deb, "lintian": check_lintian}
    failures = checks[mode](first, second)
    for failure in failures:
        print("FAIL:", failure)
    print(f"{mode}: {'all checks passed' if not failures else f'{len(failures)} problem(s)'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

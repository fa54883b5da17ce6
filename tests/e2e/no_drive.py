# SPDX-License-Identifier: GPL-3.0-or-later
"""Start-up on a machine without a CD drive: the fatal-error box, its exact
text, its taskbar entry under the program's title, no player window, exit
code 1 after OK; arguments change nothing.

usage: no_drive.py TRAMELO DISC_DIR"""

import os
import re
import sys

from harness import TITLE, atspi, extents, run_test, wait_for

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
BOX = "Erreur de l'application"
TEXT = re.compile(r"^Exception EMCIDeviceError dans le module tramelo à ([0-9A-F]{8})\.\n(.+)\Z",
                  re.S)

# Arguments a user might try: Qt's own options, a help request, and a disc
# image that would open if the command line were read at all.
ARGUMENTS = [
    [],
    ["--help", "-platform", "offscreen", "-reverse", os.path.join(DISCS, "sample.cue")],
]


def collect(acc, predicate, into):
    for child in acc:
        if predicate(child):
            into.append(child)
        collect(child, predicate, into)


def fatal_box(desktop, checks, arguments, press_ok_with_mouse):
    """One start; returns the box's text with its address masked."""
    label = f"with arguments {arguments}" if arguments else "without arguments"
    program = desktop.start([PROGRAM, *arguments])
    box = program.window(BOX)
    r = atspi()
    checks.equal(box.getRole(), r.ROLE_ALERT, f"role of the fatal box {label}")
    children = [(c.getRole(), c.name) for c in box]
    texts = [name for role, name in children if role == r.ROLE_LABEL]
    icons = [role for role, _ in children if role == r.ROLE_IMAGE]
    checks.equal(len(icons), 1, f"icons in the fatal box {label}")
    text = texts[0] if len(texts) == 1 else ""
    checks.equal(len(texts), 1, f"texts in the fatal box {label}")
    m = TEXT.match(text)
    if checks.check(m, f"fatal box text {label} has not the expected form: {text!r}"):
        message = m.group(2)
        checks.check(message.endswith(".") and not message.endswith(".."),
                     f"the message must end in exactly one added '.': {message!r}")
        checks.check("\n" not in message.rstrip("."), f"message spans lines: {message!r}")
    ok = program.named("OK", r.ROLE_PUSH_BUTTON, box)
    buttons = []
    collect(box, lambda a: a.getRole() == r.ROLE_PUSH_BUTTON, buttons)
    checks.equal([b.name for b in buttons], ["OK"], f"buttons of the fatal box {label}")

    # What the X display shows: the box alone, under its caption.
    windows = wait_for("the fatal box on the X display",
                       lambda: desktop.visible_windows(pid=program.pid), 5)
    names = [desktop.window_name(w) for w in windows]
    checks.equal(names, [BOX], f"X windows showing {label}")
    # A taskbar labels an entry with the window's icon name: the program's title.
    props = desktop.properties(windows[0]) if windows else ""
    checks.check(f'_NET_WM_ICON_NAME(UTF8_STRING) = "{TITLE}"' in props,
                 f"the fatal box's taskbar entry does not read {TITLE} {label}")
    checks.equal(desktop.visible_windows(TITLE), [], f"player windows {label}")
    checks.equal(program.windows(), [BOX], f"accessible windows showing {label}")

    if press_ok_with_mouse:
        x, y, w, h = extents(ok)
        desktop.click(x + w // 2, y + h // 2)
    else:
        program.press(ok)
    checks.equal(program.exit_code(timeout=5), 1, f"exit code after OK {label}")
    checks.equal(desktop.visible_windows(TITLE), [], f"player windows after OK {label}")
    return TEXT.sub(lambda m: m.group(0).replace(m.group(1), "XXXXXXXX"), text)


def body(desktop, checks):
    plain = fatal_box(desktop, checks, ARGUMENTS[0], press_ok_with_mouse=False)
    with_arguments = fatal_box(desktop, checks, ARGUMENTS[1], press_ok_with_mouse=True)
    checks.equal(with_arguments, plain, "fatal box text with arguments, against without")


run_test("no drive", body)

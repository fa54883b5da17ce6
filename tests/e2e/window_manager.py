"""The window set under a real window manager (openbox): the about and
history windows belong to the program, beside the player window. Each is on
top when it appears and a click on another window brings that one forward;
minimising the player hides all three and restoring it brings all three
back; the program has one taskbar entry however many of its windows are
open, also after a window was closed and shown again, and while an error box
(which stays above the player) is open.

usage: window_manager.py TRAMELO_IMAGE DISC_DIR"""

import os
import re
import sys

from harness import ABOUT, LOAD, TITLE, atspi, run_test, wait_for

PROGRAM, DISCS = sys.argv[1], sys.argv[2]
ABOUT_TITLE = "A propos de"
HISTORY_TITLE = "FIX"


def body(desktop, checks):
    player = desktop.start([PROGRAM, os.path.join(DISCS, "short3.cue")])
    window = player.window(TITLE)

    def shown():
        # Under a window manager the root's children are its frames, so the
        # stacking order the other tests read does not apply.
        ids = desktop.run("xdotool", "search", "--onlyvisible", "--pid", str(player.pid),
                          "--name", ".", check=False).split()
        return sorted(desktop.window_name(w) for w in ids)

    def managed():
        """The program's windows the window manager lists, by title."""
        out = desktop.run("xprop", "-root", "_NET_CLIENT_LIST")
        ids = [str(int(w, 16)) for w in re.findall(r"0x[0-9a-f]+", out)]
        mine = set(desktop.run("xdotool", "search", "--pid", str(player.pid), "--name", ".",
                               check=False).split())
        return {desktop.window_name(w): w for w in ids if w in mine}

    def taskbar_entries():
        """What a taskbar shows: managed windows that neither skip the taskbar
        nor belong to another window."""
        entries = []
        for title, wid in managed().items():
            props = desktop.properties(wid)
            if "_NET_WM_STATE_SKIP_TASKBAR" in props or "WM_TRANSIENT_FOR" in props:
                continue
            entries.append(title)
        return sorted(entries)

    everything = sorted([TITLE, ABOUT_TITLE, HISTORY_TITLE])
    player.press(player.described(ABOUT, window))
    about = player.window(ABOUT_TITLE)
    player.press(player.named("fix", None, about))
    wait_for("the three windows on the display", lambda: shown() == everything, 5)
    wait_for("the window manager to list the three windows",
             lambda: sorted(managed()) == everything, 5)

    main = managed()[TITLE]
    leader = re.search(r"WM_CLIENT_LEADER\(WINDOW\): window id # (0x[0-9a-f]+)",
                       desktop.properties(main))
    for title in (ABOUT_TITLE, HISTORY_TITLE):
        props = desktop.properties(managed()[title])
        owner = re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)", props)
        checks.check(owner is not None and leader is not None
                     and int(owner.group(1), 16) == int(leader.group(1), 16) != int(main),
                     f"the {title} window belongs to the program's hidden window, not the "
                     f"player's ({owner and owner.group(1)}, leader "
                     f"{leader and leader.group(1)})")

    def stacked():
        """The program's windows the window manager stacks, bottom first."""
        out = desktop.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        names = {w: t for t, w in managed().items()}
        return [names[w] for w in (str(int(h, 16)) for h in re.findall(r"0x[0-9a-f]+", out))
                if w in names]

    wait_for("the history window on top as it appears",
             lambda: stacked()[-1:] == [HISTORY_TITLE], 5)
    # A click on the information line, which the about window leaves
    # uncovered, brings the player forward.
    frame = desktop.geometry(main)
    desktop.click(frame["x"] + 480, frame["y"] + 78)
    wait_for("the player on top of the about and history windows after a click on it",
             lambda: stacked()[-1:] == [TITLE], 5)
    about_frame = desktop.geometry(managed()[ABOUT_TITLE])
    desktop.click(about_frame["x"] + 130, about_frame["y"] + 192)
    wait_for("the about window on top after a click on it",
             lambda: stacked()[-1:] == [ABOUT_TITLE], 5)
    wait_for("one taskbar entry with all three windows open",
             lambda: taskbar_entries() == [TITLE], 5)

    for round_ in ("first", "second"):
        desktop.run("xdotool", "windowminimize", main)
        wait_for(f"all windows to hide with the player ({round_} time)",
                 lambda: shown() == [], 5)
        # What a taskbar does for a click on the entry.
        desktop.run("xdotool", "windowactivate", main)
        wait_for(f"all windows to come back with the player ({round_} time)",
                 lambda: shown() == everything, 5)
        checks.equal(taskbar_entries(), [TITLE], f"taskbar entries after restoring ({round_})")

        # Closed and shown again, the history window still belongs to the player.
        desktop.close_window(managed()[HISTORY_TITLE])
        wait_for("the history window to close", lambda: HISTORY_TITLE not in shown(), 5)
        player.press(player.named("fix", None, about))
        wait_for("the history window to open again", lambda: shown() == everything, 5)
        wait_for("one taskbar entry after showing the history window again",
                 lambda: taskbar_entries() == [TITLE], 5)

    desktop.close_window(main)
    checks.equal(player.exit_code(timeout=5), 0, "exit code after closing the player")

    # An error box belongs to the player window too: Play on a disc without
    # audio says so, and the program keeps its one taskbar entry. The box's
    # caption is the program's title as well, so windows go by id here.
    player = desktop.start([PROGRAM, os.path.join(DISCS, "dataonly.cue")])
    window = player.window(TITLE)
    player.press(player.described(LOAD, window))
    player.press(player.named("Lecture", atspi().ROLE_PUSH_BUTTON, window))

    def managed_ids():
        """The program's managed windows, in the order they were mapped."""
        out = desktop.run("xprop", "-root", "_NET_CLIENT_LIST")
        mine = set(desktop.run("xdotool", "search", "--pid", str(player.pid), "--name", ".",
                               check=False).split())
        return [w for w in (str(int(h, 16)) for h in re.findall(r"0x[0-9a-f]+", out))
                if w in mine]

    ids = wait_for("the error box", lambda: (lambda i: i if len(i) == 2 else None)(
        managed_ids()), 5)
    main, box = ids
    props = desktop.properties(box)
    owner = re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)", props)
    checks.check(owner is not None and int(owner.group(1), 16) == int(main),
                 "the error box belongs to the player window")
    entries = [w for w in ids if not any(mark in desktop.properties(w) for mark in
                                         ("_NET_WM_STATE_SKIP_TASKBAR", "WM_TRANSIENT_FOR"))]
    checks.equal(entries, [main], "taskbar entries with the error box open")
    player.kill()


run_test("window_manager", body, window_manager=True)

#!/usr/bin/python3
# Prints what an assistive technology reads in the window whose title is the
# argument (a dialog of the program): the names and descriptions of the
# window and everything in it, one a line. Exit status 1 while there is no
# such window on the accessibility bus.
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def texts(node, out, depth=0):
    for text in (node.get_name(), node.get_description()):
        if text:
            out.append(text)
    if depth < 20:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                texts(child, out, depth + 1)


desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(a)
    for w in range(app.get_child_count() if app is not None else 0):
        window = app.get_child_at_index(w)
        if window is not None and window.get_name() == sys.argv[1]:
            found = []
            texts(window, found)
            print("\n".join(found))
            sys.exit(0)
sys.exit(1)

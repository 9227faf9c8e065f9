#!/usr/bin/python3
# An assistive-technology client on the accessibility bus: records every
# text-changed event it receives, one JSON object a line, into the file named
# by its argument. Its first line, {"ready": true}, is written once the
# listener is registered with the bus's registry.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

out = open(sys.argv[1], "a", encoding="utf-8", buffering=1)


def on_event(event):
    text = event.any_data if isinstance(event.any_data, str) else None
    out.write(json.dumps({"type": event.type, "start": event.detail1,
                          "length": event.detail2, "text": text},
                         ensure_ascii=False) + "\n")


listener = Atspi.EventListener.new(on_event)
listener.register("object:text-changed")
out.write(json.dumps({"ready": True}) + "\n")
Atspi.event_main()

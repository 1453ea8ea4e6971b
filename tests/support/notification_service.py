"""A desktop notification service for tests, on the session bus it is started in (dbus-run-session).

notification_service.py REPORT CAPABILITIES -- COMMAND...

Owns org.freedesktop.Notifications, answers GetCapabilities with the comma-separated CAPABILITIES
(may be empty), runs COMMAND once the name is owned, records every Notify call, and when COMMAND
has ended writes REPORT: {"exit": code, "notices": [{app_name, replaces_id, app_icon, summary,
body, actions, hints, expire_timeout}, ...]}. Its own exit code is the command's.
"""
import json
import os
import subprocess
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    split = sys.argv.index("--")
    report, capabilities = sys.argv[1], [c for c in sys.argv[2].split(",") if c]
    command = sys.argv[split + 1:]
    notices = []
    outcome = {}
    loop = GLib.MainLoop()

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "Notify":
            app_name, replaces_id, icon, summary, body, actions, hints, expire = params.unpack()
            notices.append({"app_name": app_name, "replaces_id": replaces_id, "app_icon": icon,
                            "summary": summary, "body": body, "actions": actions,
                            "hints": {k: v for k, v in hints.items()}, "expire_timeout": expire})
            invocation.return_value(GLib.Variant("(u)", (len(notices),)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))

    def run_command():
        outcome["exit"] = subprocess.run(command, check=False).returncode
        GLib.idle_add(loop.quit)

    def on_acquired(_conn, _name):
        threading.Thread(target=run_command, daemon=True).start()

    def on_lost(_conn, _name):
        outcome["exit"] = 90
        loop.quit()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   on_acquired, on_lost)
    loop.run()
    tmp = report + ".tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump({"exit": outcome.get("exit"), "notices": notices}, out)
    os.replace(tmp, report)
    return outcome.get("exit", 91)


if __name__ == "__main__":
    sys.exit(main())

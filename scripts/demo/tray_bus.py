"""The program's tray as a panel sees it over the session bus: the menu a process exports for its
indicator, its items' labels and enabled state, and a click on one of them (gdbus from GLib)."""

import re
import subprocess


def gdbus(*args):
    return subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True)


def _menu_owners(pid):
    """Bus names owned by process `pid`."""
    names = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.ListNames").stdout
    for name in re.findall(r"'(:[0-9.]+)'", names):
        owner = gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                      "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
        if re.search(rf"\b{pid}\b", owner):
            yield name


def _menu_path(tray_id):
    return "/org/ayatana/NotificationItem/" + tray_id.replace("-", "_") + "/Menu"


def tray_items(pid, tray_id):
    """[(item id, label, enabled)] of the tray `tray_id` of process `pid`; [] when none is exported."""
    for name in _menu_owners(pid):
        layout = gdbus("--dest", name, "--object-path", _menu_path(tray_id), "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
        items = []
        for item_id, props in re.findall(r"\((\d+), \{([^}]*)\}", layout.stdout):
            label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
            if label:
                items.append((int(item_id), label.group(1), "'enabled': <false>" not in props))
        if items:
            return [(name,) + item for item in items]
    return []


def tray_labels(pid, tray_id):
    return [label for _, _, label, _ in tray_items(pid, tray_id)]


def click_tray_item(pid, tray_id, label):
    """Clicks the enabled item labelled `label` as a panel would; False when there is none."""
    for name, item_id, text, enabled in tray_items(pid, tray_id):
        if text == label and enabled:
            clicked = gdbus("--dest", name, "--object-path", _menu_path(tray_id), "--method",
                            "com.canonical.dbusmenu.Event", "--", str(item_id), "clicked", "<0>", "0")
            return clicked.returncode == 0
    return False

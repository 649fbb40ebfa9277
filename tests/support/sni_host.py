#!/usr/bin/python3
"""A StatusNotifier watcher and menu reader for tests of the tray.

  sni_host.py watch FILE      owns org.kde.StatusNotifierWatcher on the session bus and writes
                              "BUS PATH" of each registered item to FILE (one line each, newest
                              last); runs until killed.
  sni_host.py layout BUS PATH prints the item's title, icon and menu as JSON.
  sni_host.py click BUS PATH LABEL...
                              clicks the menu item reached through the labels (submenus first).

Labels are compared as the user reads them: dbusmenu doubles an underscore that is no mnemonic.
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(out_path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if service.startswith("/"):
                item = (sender, service)
            else:
                item = (service, "/StatusNotifierItem")
            items.append(item)
            with open(out_path, "a", encoding="utf-8") as out:
                out.write("%s %s\n" % item)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", ("%s%s" % item,)))
        invocation.return_value(None)

    def get_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", ["%s%s" % item for item in items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        # Ready: the tray may start now.
        with open(out_path + ".ready", "w", encoding="utf-8"):
            pass

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lambda *_: loop.quit())
    loop.run()


def item_property(bus, name, path, prop):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def read_menu(bus, name, path):
    menu_path = item_property(bus, name, path, "Menu")
    reply = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    return menu_path, reply.unpack()[1]


def describe(node):
    item_id, props, children = node
    entry = {
        "id": item_id,
        "label": props.get("label", "").replace("__", "_"),
        "type": props.get("type", "standard"),
        "enabled": props.get("enabled", True),
        "visible": props.get("visible", True),
    }
    if "toggle-type" in props:
        entry["toggle"] = props["toggle-type"]
        entry["checked"] = props.get("toggle-state", 0) == 1
    if children:
        entry["children"] = [describe(child) for child in children]
    return entry


def layout(name, path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    _, root = read_menu(bus, name, path)
    print(json.dumps({
        "title": item_property(bus, name, path, "Title"),
        "status": item_property(bus, name, path, "Status"),
        "icon_name": item_property(bus, name, path, "IconName"),
        "icon_theme_path": item_property(bus, name, path, "IconThemePath"),
        "menu": describe(root).get("children", []),
    }))


def click(name, path, labels):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    menu_path, root = read_menu(bus, name, path)
    entries = describe(root).get("children", [])
    target = None
    for label in labels:
        target = next((entry for entry in entries if entry["label"] == label), None)
        if target is None:
            sys.exit("no menu item %r" % label)
        entries = target.get("children", [])
    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (target["id"], "clicked", GLib.Variant("i", 0), 0)),
                  None, Gio.DBusCallFlags.NONE, 5000, None)


def main(argv):
    if len(argv) == 3 and argv[1] == "watch":
        watch(argv[2])
    elif len(argv) == 4 and argv[1] == "layout":
        layout(argv[2], argv[3])
    elif len(argv) >= 5 and argv[1] == "click":
        click(argv[2], argv[3], argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

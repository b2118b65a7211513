#!/usr/bin/python3
"""A bare WebKitGTK window that WebKitWebDriver drives: the browser binary of the WebKit tests.

WebKitWebDriver starts it with --automation; every window the driver asks for is a web
view alone, without toolbars, so that it can be made as narrow as a phone.
  --proxy URL   send every request but those to loopback through this HTTP proxy, so
                that the browser reaches nothing outside the machine and resolves no name
"""
import argparse
import ctypes
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

LOOPBACK = ["localhost", "127.0.0.1", "::1"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--automation", action="store_true")
    parser.add_argument("--proxy", required=True)
    options, _ = parser.parse_known_args()
    # End with the driver that started this window, however the driver ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    manager = WebKit2.WebsiteDataManager.new_ephemeral()
    context = WebKit2.WebContext.new_with_website_data_manager(manager)
    manager.set_network_proxy_settings(
        WebKit2.NetworkProxyMode.CUSTOM, WebKit2.NetworkProxySettings.new(options.proxy, LOOPBACK))
    context.set_automation_allowed(options.automation)

    # Drawn by the CPU: this machine's GL is Mesa's software one, in which the page's GPU
    # painting thread crashed now and then, taking the page with it.
    settings = WebKit2.Settings(hardware_acceleration_policy=WebKit2.HardwareAccelerationPolicy.NEVER)

    def create_web_view(_session):
        view = WebKit2.WebView(web_context=context, settings=settings, is_controlled_by_automation=True)
        window = Gtk.Window()
        window.set_default_size(1280, 800)
        window.add(view)
        window.show_all()
        return view

    def automation_started(_context, session):
        info = WebKit2.ApplicationInfo()
        info.set_name("quorrel-webkit")
        info.set_version(1, 0, 0)
        session.set_application_info(info)
        session.connect("create-web-view", create_web_view)

    context.connect("automation-started", automation_started)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())

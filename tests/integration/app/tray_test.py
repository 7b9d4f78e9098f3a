#!/usr/bin/env python3
"""The real tray path of the quillhaven binary on an X server (Xvfb): with Debian's trayer as
the XEmbed tray host the icon embeds at once (well before the start-up wait for a tray ends)
and a click on it opens the 320-pixel panel; with no tray at all the panel comes up as an
ordinary window. Run inside with-keyring.sh (a private session bus, HOME and runtime folder).
Over a running `quillhaven-cli daemon` the application shows that daemon's connections and
leaves them running when it quits.
Usage: tray_test.py PATH-TO-quillhaven PATH-TO-quillhaven-cli"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

APP = None
CLI = None
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures")
CLASS = "quillhaven"  # the X window class (Qt's application name)
PANEL_WIDTH = 320


def wait_for(check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    return check()


class XServer:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ, DISPLAY=":" + number)

    def run(self, *args):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=20)
        return done.stdout

    def start(self, *args, **extra):
        return subprocess.Popen(list(args), env=dict(self.env, **extra),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)

    def tree(self):
        return self.run("xwininfo", "-root", "-tree")

    def visible_panels(self):
        """Viewable quillhaven windows as wide as the panel."""
        found = []
        for wid in self.run("xdotool", "search", "--onlyvisible", "--class", CLASS).split():
            info = self.run("xwininfo", "-id", wid)
            if re.search(r"Width: %d\b" % PANEL_WIDTH, info) and "IsViewable" in info:
                found.append(wid)
        return found


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class TrayPath(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.processes = []

    def tearDown(self):
        for p in reversed(self.processes):
            stop(p)
        self.x.stop()

    def start(self, *args, **extra):
        p = self.x.start(*args, **extra)
        self.processes.append(p)
        return p

    def cli(self, *args):
        return subprocess.run([CLI] + list(args), env=self.x.env, capture_output=True, text=True,
                              timeout=60)

    def embedded_icon(self):
        # The icon's window is reparented under trayer's: it shows up indented below it.
        for line in self.x.tree().splitlines():
            if '"%s")' % CLASS in line:
                m = re.match(r"\s*(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)",
                             line)
                if m and int(m.group(2)) < 64:
                    return m
        return None

    def start_trayer(self):
        self.start("trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                   "--height", "24", "--SetDockType", "true", "--expand", "true")
        trayer = wait_for(lambda: self.x.run("xdotool", "search", "--class", "trayer").split(), 10)
        self.assertTrue(trayer, "trayer did not come up")

    def test_the_first_panel_opens_under_the_icon(self):
        self.start_trayer()
        self.start(APP, QT_QPA_PLATFORM="xcb", QUILLHAVEN_TRAY_WAIT_MS="20000")
        icon = wait_for(self.embedded_icon, 20)
        self.assertIsNotNone(icon, "the icon never embedded:\n" + self.x.tree())
        panels = wait_for(self.x.visible_panels, 20)
        self.assertTrue(panels, "the panel did not open at start")
        # Where the icon is now that it has been embedded (the panel waits for that too).
        time.sleep(0.5)
        icon = self.embedded_icon()
        info = self.x.run("xwininfo", "-id", panels[0])
        left = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        top = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        icon_x, icon_y = int(icon.group(4)), int(icon.group(5))
        icon_w, icon_h = int(icon.group(2)), int(icon.group(3))
        # The tray is at the top right: the panel hangs below the icon, in its column.
        self.assertGreaterEqual(top, icon_y + icon_h - 1, info)
        self.assertLessEqual(left, icon_x + icon_w, info)
        self.assertGreaterEqual(left + PANEL_WIDTH, icon_x, info)

    def test_icon_embeds_in_an_xembed_tray_at_once_and_a_click_opens_the_panel(self):
        self.start("trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                   "--height", "24", "--SetDockType", "true", "--expand", "true")
        trayer = wait_for(lambda: self.x.run("xdotool", "search", "--class", "trayer").split(), 10)
        self.assertTrue(trayer, "trayer did not come up")

        # A long wait for a tray: only seeing the host at once embeds the icon in time.
        started = time.monotonic()
        app = self.start(APP, "--hidden", QT_QPA_PLATFORM="xcb", QUILLHAVEN_TRAY_WAIT_MS="60000")

        icon = wait_for(self.embedded_icon, 20)
        self.assertIsNotNone(icon, "the icon never embedded:\n" + self.x.tree())
        self.assertLess(time.monotonic() - started, 20, "the tray host was not seen at once")
        self.assertIsNone(app.poll())
        self.assertEqual(self.x.visible_panels(), [], "--hidden starts with the panel closed")

        width, height = int(icon.group(2)), int(icon.group(3))
        x, y = int(icon.group(4)), int(icon.group(5))
        self.x.run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        panels = wait_for(self.x.visible_panels, 10)
        self.assertTrue(panels, "a click on the icon did not open the panel")

    def test_without_a_tray_the_panel_is_an_ordinary_window(self):
        app = self.start(APP, QT_QPA_PLATFORM="xcb", QUILLHAVEN_TRAY_WAIT_MS="500")
        panels = wait_for(self.x.visible_panels, 20)
        self.assertTrue(panels, "no window appeared")
        self.assertEqual(self.x.run("xdotool", "getwindowname", panels[0]).strip(), "Quillhaven")
        self.assertIsNone(app.poll())
        # Closing the window ends the application.
        self.x.run("xdotool", "windowclose", panels[0])
        # Without a window manager nobody asks the window to close: send WM_DELETE instead.
        if wait_for(lambda: app.poll() is not None, 3) is False:
            self.x.run("xdotool", "key", "--window", panels[0], "ctrl+q")
        self.assertIsNotNone(wait_for(lambda: app.poll() is not None and True, 10),
                             "the application kept running without its window")


    def test_over_a_running_daemon_the_panel_follows_it_and_quitting_leaves_it_running(self):
        # The Fly.io stand-in runs the console's command on this machine.
        self.x.env["QUILLHAVEN_FLY_PATH"] = FIXTURES
        folder = os.environ["HOME"]
        db = os.path.join(folder, "blog.db")
        subprocess.run(["sqlite3", db, "CREATE TABLE posts(title); INSERT INTO posts "
                        "VALUES ('hello')"], check=True)
        added = self.cli("add", "--type", "fly", "--name", "Blog", "--app", "demo-app", "--db", db)
        self.assertEqual(added.returncode, 0, added.stderr)
        port = json.loads(self.cli("list", "--json").stdout)[0]["localPort"]
        daemon = self.x.start(CLI, "daemon")
        self.processes.append(daemon)
        self.assertTrue(wait_for(lambda: self.cli("daemon", "status").returncode == 0, 20))
        started = self.cli("start", "Blog")
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)

        log = open(os.path.join(folder, "app.log"), "w+")
        app = subprocess.Popen([APP], env=dict(self.x.env, QT_QPA_PLATFORM="xcb",
                                               QUILLHAVEN_TRAY_WAIT_MS="500"),
                               stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(app)
        self.assertTrue(wait_for(self.x.visible_panels, 20), "no window appeared")
        log.seek(0)
        said = log.read()
        self.assertIn("managed by process %d" % daemon.pid, said)
        self.assertNotIn("already running", said)

        stop(app)
        status = json.loads(self.cli("status", "--json").stdout)
        self.assertEqual(status["managerPid"], daemon.pid)
        self.assertEqual(status["connections"][0]["status"], "connected")
        answer = subprocess.run(["psql", "-h", "localhost", "-p", str(port), "-U", "any", "-d",
                                 "any", "-XAtc", "SELECT title FROM posts"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(answer.stdout, "hello\n", answer.stderr)


if __name__ == "__main__":
    APP = os.path.abspath(sys.argv.pop(1))
    CLI = os.path.abspath(sys.argv.pop(1))
    unittest.main()

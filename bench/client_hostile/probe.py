#!/usr/bin/python3
"""The program against a hostile stand-in of the service, read from outside through AT-SPI.

For each hostile reply (a 200 MB body, a drip of a byte every 250 ms, endless headers) to each
call (the cloud configuration at start-up, sign-in, registration, the automatic import of the
user's subscription), starts hostile_service on 127.0.0.1:18080 and the optimised program with
accessibility on, drives the window by the controls' accessible names as a user would, and
prints: how long the call took to end (until the error reaches the screen), the program's peak
resident memory, its CPU while it waited, and the slowest answer of its window to an AT-SPI
call. A last row is a signed-in program left idle, for comparison. Figures only; nothing is
asserted. Run it as bench/client_hostile/README.md says (a display, a session bus, port 18080).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../client/tests/e2e"))
import atspi_walk as walker  # noqa: E402  (its AT-SPI helpers)
import pyatspi  # noqa: E402
from gi.repository import GLib  # noqa: E402

PORT = 18080
TARGETS = {
    "cloud": "/vnn-pc.json",
    "sign-in": "/api/v1/passport/auth/login",
    "registration": "/api/v1/passport/auth/register",
    "subscription": "/sub",
}
KINDS = ("oversizedDeclared", "drip", "endlessHeaders")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def thread_cpu(pid):
    """CPU seconds by thread name (Qt's threads carry their names, Mesa's are "llvmpipe-N")."""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        name = "llvmpipe" if name.startswith("llvmpipe") else name
        result[name] = result.get(name, 0) + (int(fields[11]) + int(fields[12])) / TICK
    return result


def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return -1


def answer_ms(app):
    """How long the program takes to answer one AT-SPI call about its window (or itself)."""
    start = time.monotonic()
    try:
        app.clearCache()
        if app.childCount > 0:
            window = app.getChildAtIndex(0)
            window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except (GLib.Error, NotImplementedError):
        pass
    return (time.monotonic() - start) * 1000


def label_with(app, text):
    for node in labels(app):
        if text in (node.name or ""):
            return node.name
    return None


def labels(app):
    found = []

    def visit(node, depth):
        if node is None or depth > 60:
            return
        try:
            if node.getRole() == pyatspi.ROLE_LABEL:
                found.append(node)
            for index in range(node.childCount):
                visit(node.getChildAtIndex(index), depth + 1)
        except GLib.Error:
            return

    app.clearCache()
    visit(app, 0)
    return found


class Watch:
    """Samples the window's answer time while waiting for something to appear."""

    def __init__(self, app):
        self.app = app
        self.slowest = 0.0

    def until(self, found, seconds):
        # One cheap call every 250 ms; the tree is walked for `found` once a second, since
        # answering a walk costs the program CPU of its own (its accessibility bridge), which
        # would count in the figures.
        deadline = time.monotonic() + seconds
        next_walk = 0
        while time.monotonic() < deadline:
            self.slowest = max(self.slowest, answer_ms(self.app))
            if time.monotonic() >= next_walk:
                result = found()
                if result:
                    return result
                next_walk = time.monotonic() + 1
            walker.pump_events()
            time.sleep(0.25)
        return None


def sign_in(app):
    walker.wait_for(app, "push button", "登录", 30)
    walker.type_into(app, "text", "账号", "probe@example.com")
    walker.type_into(app, "password text", "密码", "secret123")
    _, box = walker.wait_for(app, "push button", "登录", 5)
    walker.click(box)


def register(app):
    _, box = walker.wait_for(app, "push button", "点击注册", 30)
    walker.click(box)
    walker.wait_for(app, "password text", "确认密码", 10)
    walker.type_into(app, "text", "账号", "probe@example.com")
    walker.type_into(app, "password text", "密码", "secret123")
    walker.type_into(app, "password text", "确认密码", "secret123")
    _, box = walker.wait_for(app, "push button", "注册", 5)
    walker.click(box)


def start_program(program, log):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        app = walker.find_application(process.pid)
        if app is not None:
            return process, app
        time.sleep(0.1)
    raise walker.WalkFailed("the program never appeared on the accessibility bus")


def fresh_home(mmdb):
    """An empty program home (signed out, no profiles) with a usable Country.mmdb."""
    data = os.path.join(os.environ["XDG_DATA_HOME"], "Orvane")
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Orvane")
    shutil.rmtree(data, ignore_errors=True)
    shutil.rmtree(config, ignore_errors=True)
    os.makedirs(os.path.join(data, "orvane"))
    shutil.copy(mmdb, os.path.join(data, "orvane", "Country.mmdb"))


def run_case(args, call, kind, logs):
    fresh_home(args.mmdb)
    command = [args.service, "--port", str(PORT), "--mmdb", args.mmdb]
    if kind:
        command += ["--kind", kind, "--target", TARGETS[call]]
    service = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    for _ in range(100):
        if walker.port_answers(PORT):
            break
        time.sleep(0.1)
    log = open(os.path.join(logs, f"{call}-{kind or 'good'}.log"), "wb")
    program = app = None
    try:
        started = time.monotonic()
        program, app = start_program(args.program, log)
        watch = Watch(app)
        cpu_before = cpu_seconds(program.pid)
        threads_before = thread_cpu(program.pid)
        if call == "cloud":
            # The call runs before the first screen: it ends when the sign-in screen shows.
            begun = started
            ended = watch.until(lambda: walker_button(app, "登录"), 60)
            what = "sign-in screen shown" if ended else "no sign-in screen"
        elif call == "idle":
            sign_in(app)
            watch.until(lambda: walker_item(app, "首页"), 40)
            time.sleep(3)
            cpu_before = cpu_seconds(program.pid)
            threads_before = thread_cpu(program.pid)
            begun = time.monotonic()
            watch.until(lambda: None, 20)
            what = "idle, signed in"
        else:
            if call == "registration":
                register(app)
                expected = "注册失败"
            else:
                sign_in(app)
                expected = "自动导入用户订阅异常" if call == "subscription" else "登录失败"
            begun = time.monotonic()
            cpu_before = cpu_seconds(program.pid)
            threads_before = thread_cpu(program.pid)
            what = watch.until(lambda: label_with(app, expected), 90) or "no error shown"
        waited = time.monotonic() - begun
        cpu = cpu_seconds(program.pid) - cpu_before
        threads = thread_cpu(program.pid)
        busiest = sorted(((threads.get(name, 0) - threads_before.get(name, 0), name)
                          for name in threads), reverse=True)[:4]
        return {
            "call": call, "kind": kind or "-", "ended_s": waited, "peak_mb": peak_mb(program.pid),
            "cpu_s": cpu, "cpu_percent": 100 * cpu / waited if waited > 0 else 0,
            "slowest_answer_ms": watch.slowest,
            "what": what if isinstance(what, str) else str(what),
            "threads": ", ".join(f"{name} {seconds:.2f} s" for seconds, name in busiest),
        }
    finally:
        walker.stop(program)
        walker.stop(service)
        log.close()


def walker_button(app, name):
    for role, found_name, box, _ in walker.walk(app):
        if role == "push button" and found_name == name and box and box[2] > 0:
            return True
    return None


def walker_item(app, name):
    for role, found_name, box, _ in walker.walk(app):
        if role == "list item" and found_name == name and box and box[2] > 0:
            return True
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--mmdb", required=True)
    parser.add_argument("--calls", default="cloud,sign-in,registration,subscription")
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    if walker.port_answers(PORT):
        print(f"probe: port {PORT} is taken")
        return 1
    bus = subprocess.Popen([walker.BUS_LAUNCHER, "--launch-immediately"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    logs = tempfile.mkdtemp(prefix="hostile-probe-")
    rows = []
    try:
        for kind in args.kinds.split(","):
            for call in args.calls.split(","):
                row = run_case(args, call, kind, logs)
                rows.append(row)
                print_row(row)
        row = run_case(args, "idle", None, logs)
        rows.append(row)
        print_row(row)
    finally:
        walker.stop(bus)
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {f.read().split()[0]} ({os.cpu_count()} cores); "
              f"program logs in {logs}")
    return 0


def print_row(row):
    print(f"{row['call']:13} {row['kind']:18} ended after {row['ended_s']:6.1f} s  "
          f"peak {row['peak_mb']:4d} MB  CPU {row['cpu_s']:5.2f} s = {row['cpu_percent']:5.1f} % of a core  "
          f"slowest AT-SPI answer {row['slowest_answer_ms']:6.0f} ms  [{row['what']}]\n"
          f"{'':33}CPU by thread: {row['threads']}", flush=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The demo (tools/demo/demo.py, which scripts/demo runs) started without a
terminal, twice: the console page answers at the address it prints and
through its localhost forward, the server sees the simulated units, the
antenna's pool and the USB beltpacks, and after "q" (the first run) or
SIGINT to its process group, as Ctrl-C sends it (the second), nothing of it is left: no
namespace, no veth, no process, no work folder.

The test moves itself into a network namespace of its own first, so the
demo's "machine side" is that namespace and nothing reaches the machine's
network.

Usage: demo_test.py <ov5server>
Exit code 77 (skipped) without root, `ip` or python3-websockets.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "devicesim"))
sys.path.insert(0, os.path.join(ROOT, "tests", "console"))
import lab  # noqa: E402

DEMO = os.path.join(ROOT, "tools", "demo", "demo.py")
LINK = "10.81.1"
CONSOLE = f"http://{LINK}.2:2001/console/"
FORWARD_PORT = 2001


class DemoRun:
    """The demo as a child process; its output collected line by line."""

    def __init__(self, program):
        self.process = subprocess.Popen([sys.executable, DEMO, program, "--link", LINK],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, start_new_session=True)
        self.lines = []
        self.seen = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.process.stdout:
            with self.seen:
                self.lines.append(line.rstrip("\n"))
                self.seen.notify_all()

    def wait_for(self, pattern, timeout):
        with self.seen:
            found = self.seen.wait_for(
                lambda: any(re.search(pattern, line) for line in self.lines) or self.process.poll() is not None,
                timeout)
            matches = [line for line in self.lines if re.search(pattern, line)]
            if not found or not matches:
                raise AssertionError(f"the demo never printed {pattern!r}:\n" + "\n".join(self.lines[-30:]))
            return matches[0]

    def descendants(self):
        """Processes below the demo now (its simulators, its server)."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                children.setdefault(parent, []).append(int(entry))
        found, todo = [], [self.process.pid]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def page(url):
    with urllib.request.urlopen(url, timeout=5) as answer:
        return answer.status, answer.read().decode(errors="replace")


def check_running(run):
    """The page, the server's own words about it, and what it sees."""
    run.wait_for(r"^Ready: ", 90)
    run.wait_for(r"^server: Console: " + re.escape(CONSOLE) + "$", 1)
    run.wait_for(r"^Open the console: " + re.escape(CONSOLE) + "$", 1)
    run.wait_for(rf"http://localhost:{FORWARD_PORT}/console/", 1)
    for url in (CONSOLE, f"http://localhost:{FORWARD_PORT}/console/"):
        status, text = page(url)
        assert status == 200 and "<html" in text.lower(), (url, status, text[:200])

    front = lab.FrontEnd(f"{LINK}.2")
    try:
        def seen(model):
            network = model.get("Network") or {}
            usb = [v for v in (model.get("UsbDevices") or {}).values() if isinstance(v, dict) and "myId" in v]
            points = [v for v in (model.get("WirelessAccessPoints") or {}).values()
                      if isinstance(v, dict) and "myId" in v]
            statuses = sorted(front.get(f"{lab.mac_key(i)}/status", network) or 0 for i in range(4))
            return statuses == [-2, 12, 12, 12] and len(usb) == 2 and points
        front.wait(seen, "three linked units, one foreign, two beltpacks and the antenna's access point", 20)
        assert front.get("Users/1/Name") == "Director", front.get("Users/1")
    finally:
        front.close()


def check_gone(run, processes, work):
    status = run.process.wait(30)
    assert status == 0, f"the demo ended with {status}:\n" + "\n".join(run.lines[-20:])
    run.wait_for(r"^Stopped", 1)
    left = [pid for pid in processes if alive(pid)]
    assert not left, f"processes left behind: {left}"
    assert not os.path.exists(work), f"the work folder {work} is left behind"
    pid = run.process.pid  # the demo names its namespaces by its process
    names = os.listdir("/run/netns") if os.path.isdir("/run/netns") else []
    mine = [name for name in names if name.startswith((f"ov5srv-{pid}-", f"ov5dev-{pid}-"))]
    assert not mine, f"namespaces left behind: {mine}"
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    assert "ov5demo" not in links, f"the veth is left behind:\n{links}"
    addresses = subprocess.run(["ip", "-o", "-4", "addr"], capture_output=True, text=True).stdout
    assert f"{LINK}." not in addresses, addresses


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    lab.check_prerequisites()
    import browser_test
    browser_test.enter_private_network_namespace()

    for stop in ("q", "SIGINT"):
        run = DemoRun(program)
        try:
            work = run.wait_for(r"^Work folder: ", 30).split(": ", 1)[1]
            check_running(run)
            processes = run.descendants()
            assert len(processes) >= 5, f"the server and four simulators below the demo: {processes}"
            if stop == "q":
                run.process.stdin.write("q\n")
                run.process.stdin.flush()
            else:
                # As Ctrl-C in a terminal: to the whole process group.
                os.killpg(run.process.pid, signal.SIGINT)
            check_gone(run, processes, work)
        finally:
            if run.process.poll() is None:
                run.process.kill()
                run.process.wait()
        print(f"demo run stopped by {stop}: clean")
    print("demo test passed")
    return 0


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)

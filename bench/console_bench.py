#!/usr/bin/python3
"""The operator console with the maximum configuration (not part of CI).

Runs ov5server in a network namespace of its own, fills it through a second
websocket client with 400 groups, 100 rooms and 3000 users whose 32 channels
are all assigned, then opens the console in headless Chromium and measures in
the page itself (a probe wraps the page's WebSocket before the console loads):

- from page load and from the login (the challenge answer sent) until the
  users' table shows and a rename made in the console's name field has come
  back from the server and shows, with the steps in between;
- JSON.parse of the very text that carried "[CONFIG] complete" to the console,
  in the same page (median of several), and the ratio of the console's time to
  it, from the login, against the goal of at most 2.0 in every one of five page
  loads, with the console's own share (from the text's arrival) beside it;
- the same five page loads again while a busy process of the benchmark's own
  keeps one core (core 0) busy, printed run by run beside the figures without
  that load (--no-load leaves this series out);
- the script heap after a garbage collection (without the probe's copy of the
  text), the rows the page holds, how soon another client's rename shows and a
  jump to the last user.

Needs root and the packages of scripts/setup (the system's python3 with
python3-selenium, chromium, chromium-driver).

Usage: bench/console_bench.py [--no-load] <ov5server> <console folder> [screenshot.png]
"""
import contextlib
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "console"))
import browser_test as support  # noqa: E402

kGoalRatio = 2.0
kRuns = 5
kParseRuns = 7
kRenamedUser = "1"
kNewName = "Renamed in the console"
kBusyCore = 0
kPrSetPdeathsig = 1

# Runs in the page before the console's modules: times what the console's
# socket sends and receives, keeps the text of the whole configuration, and
# once the users show, renames a user through its name field as a person
# would (input, then change), noting when the server's answer is shown.
kProbe = """
(() => {
    const user = %(user)s, name = %(name)s;
    const probe = { marks: {}, completeText: null, completeHandlerMs: 0 };
    window.__consoleBench = probe;
    const now = () => performance.now();
    const field = () => document.querySelector(`[aria-label="Name of user ${user}"]`);
    const afterPaint = (then) => requestAnimationFrame(() => setTimeout(then, 0));
    const wholeConfiguration = /^\\[\\s*\\{\\s*"type"\\s*:\\s*"\\[CONFIG\\] complete"/;
    const rename = () => {
        if (!/admin/.test(document.getElementById("access").textContent)) return;
        const input = field();
        probe.marks.renameStart = now();
        input.value = name;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        input.dispatchEvent(new Event("change", { bubbles: true }));
    };
    // The console fills the table and finishes reading the whole
    // configuration in tasks of its own after the message's handler.
    const watch = () => {
        const marks = probe.marks;
        if (marks.completeArrived === undefined) return;
        if (marks.usersShown === undefined && field()) usersShown(now());
        const pill = document.getElementById("connection");
        if (marks.completeRead === undefined && pill && pill.textContent.startsWith("Connected")) {
            marks.completeRead = now();
        }
    };
    const usersShown = (time) => {
        probe.marks.usersShown = time;
        afterPaint(() => {
            probe.marks.usersPainted = now();
            rename();
        });
    };
    document.addEventListener("DOMContentLoaded", () =>
        new MutationObserver(watch).observe(document.body, { childList: true, subtree: true, characterData: true }));
    class TimedSocket extends WebSocket {
        constructor(...rest) {
            super(...rest);
            if (probe.marks.socketOpened === undefined) probe.marks.socketOpened = now();
        }
        send(data) {
            const text = String(data);
            if (probe.marks.login === undefined && text.includes('"[CHALLENGE] return"')) probe.marks.login = now();
            if (probe.marks.renameSent === undefined && text.includes(name)) probe.marks.renameSent = now();
            return super.send(data);
        }
        get onmessage() {
            return super.onmessage;
        }
        set onmessage(handler) {
            super.onmessage = (event) => {
                const start = now();
                handler.call(this, event);
                const end = now();
                const text = String(event.data);
                const marks = probe.marks;
                if (marks.challenge === undefined && text.includes('"[CHALLENGE] value"')) marks.challenge = start;
                if (marks.announced === undefined && text.includes('"[CONFIG] loading"')) marks.announced = start;
                if (probe.completeText === null && wholeConfiguration.test(text)) {
                    probe.completeText = text;
                    probe.completeHandlerMs = end - start;
                    marks.completeArrived = start;
                }
                if (marks.usersShown === undefined && field()) {
                    usersShown(end);
                } else if (marks.usersPainted !== undefined && marks.renameStart === undefined) {
                    rename(); // access came after the users
                }
                if (marks.renameSent !== undefined && marks.renameShown === undefined && text.includes(name)
                    && field() && field().value === name) {
                    marks.renameAnswered = start;
                    afterPaint(() => (marks.renameShown = now()));
                }
            };
        }
    }
    window.WebSocket = TimedSocket;
    probe.parse = JSON.parse;
})();
"""

kParse = """
const probe = window.__consoleBench, text = probe.completeText, times = [];
for (let i = 0; i < arguments[0]; ++i) {
    const start = performance.now();
    const value = probe.parse.call(JSON, text);
    times.push(performance.now() - start);
    if (!value) return null;
}
return times;
"""


def populate(client):
    client.send("[CONFIG] request", {
        "Groups": {str(g): {"Name": f"Group {g}", "Color": g % 16} for g in range(1, 401)},
        "Rooms": {str(r): {"Name": f"Room {r}"} for r in range(1, 101)},
    })
    for first in range(1, 3001, 250):
        users = {}
        for u in range(first, first + 250):
            channels = {str(c): {"Assign": {"Type": 2, "Id": (u + c) % 400 + 1}} for c in range(1, 33)}
            users[str(u)] = {"Name": f"User {u}", "Color": u % 16, "Channels": channels}
        client.send("[CONFIG] request", {"Users": users})
    client.wait(lambda m: client.get("Users/3000/Channels/32/Assign") is not None, "the maximum configuration", 120)


def measure(driver, wait, client, name, verbose):
    """One page load: the probe's marks and JSON.parse of the same text; returns the ratios from the
    login and from the text's arrival."""
    probe = kProbe % {"user": json.dumps(kRenamedUser), "name": json.dumps(name)}
    script = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": probe})["identifier"]
    try:
        return _measure(driver, wait, client, name, verbose)
    finally:
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script})


def _measure(driver, wait, client, name, verbose):
    driver.get("http://127.0.0.1:2001/console/")
    marks = wait.until(lambda d: d.execute_script(
        "const p = window.__consoleBench; "
        "return p && p.marks.renameShown !== undefined && p.marks.completeRead !== undefined && p.marks"))
    client.wait(lambda m: client.get(f"Users/{kRenamedUser}/Name") == name, "the console's rename", 10)
    size = driver.execute_script("return window.__consoleBench.completeText.length")
    handler = driver.execute_script("return window.__consoleBench.completeHandlerMs")
    parses = driver.execute_script(kParse, kParseRuns)
    parse = statistics.median(parses)
    usable_from_load = marks["renameShown"]
    usable_from_login = marks["renameShown"] - marks["login"]
    usable_from_text = marks["renameShown"] - marks["completeArrived"]

    if not verbose:
        print(f"  usable from login {usable_from_login:.0f} ms = {usable_from_login / parse:.2f} x JSON.parse "
              f"({parse:.0f} ms); the console's own share {usable_from_text / parse:.2f} x")
        # Where the time from login went: the server's building of the text,
        # its way to the page, and the console's own work.
        announced = marks.get("announced", float("nan"))
        print(f"    from login: text announced after {announced - marks['login']:.0f} ms, received after "
              f"{marks['completeArrived'] - marks['login']:.0f} ms, usable {usable_from_text:.0f} ms after that")
        return usable_from_login / parse, usable_from_text / parse
    print(f"text of the whole configuration: {size / 2**20:.1f} MiB (characters)")
    print(f"JSON.parse of that text in the page: median {parse:.0f} ms "
          f"(min {min(parses):.0f}, max {max(parses):.0f}, {len(parses)} runs)")
    print("the console, in ms from page load:")
    for label, value in (
            ("console's modules ran (socket opened)", marks["socketOpened"]),
            ("challenge received", marks["challenge"]),
            ("login (challenge answer sent)", marks["login"]),
            ("text announced (server wrote it)", marks.get("announced", float("nan"))),
            ("whole configuration received", marks["completeArrived"]),
            ("users' table filled", marks["usersShown"]),
            ("whole configuration read", marks["completeRead"]),
            ("users' table painted", marks["usersPainted"]),
            ("rename sent", marks["renameSent"]),
            ("server's answer received", marks["renameAnswered"]),
            ("renamed name shown (usable)", marks["renameShown"])):
        print(f"  {label:<38} {value:6.0f}")
    print(f"  the console reads the whole configuration a slice per task: the first took {handler:.0f} ms, "
          f"the table was filled after {marks['usersShown'] - marks['completeArrived']:.0f} ms, "
          f"the whole text read after {marks['completeRead'] - marks['completeArrived']:.0f} ms")
    print(f"usable after {usable_from_load:.0f} ms from page load = {usable_from_load / parse:.2f} x JSON.parse, "
          f"{usable_from_login:.0f} ms from login = {usable_from_login / parse:.2f} x JSON.parse "
          f"(goal: at most {kGoalRatio:g} x)")
    print(f"  of which the console's own, from the text's arrival: {usable_from_text:.0f} ms = "
          f"{usable_from_text / parse:.2f} x JSON.parse")

    return usable_from_login / parse, usable_from_text / parse


def _die_with_parent():
    # Runs in the child between fork and exec: the kernel kills the busy
    # process if the benchmark itself dies without reaching its cleanup.
    ctypes.CDLL(None).prctl(kPrSetPdeathsig, signal.SIGKILL, 0, 0, 0)


@contextlib.contextmanager
def busy_core(core):
    """A process that spins on one core for as long as the block runs; it is
    killed at the block's end whatever happens, and with the benchmark if that dies."""
    spinner = subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"],
                               stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_parent)
    try:
        time.sleep(0.2)
        if spinner.poll() is not None:
            raise RuntimeError(f"the busy process on core {core} ended at once (exit {spinner.returncode})")
        yield spinner
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(spinner.pid, signal.SIGKILL)
        spinner.wait()


def series(driver, wait, client, label, verbose_first):
    """kRuns page loads; returns each load's (ratio from login, console's own share)."""
    results = []
    for run in range(1, kRuns + 1):
        print(f"run {run} of {kRuns}{label}:")
        driver.get("about:blank")
        results.append(measure(driver, wait, client, f"{kNewName}{label} {run}", verbose=verbose_first and run == 1))
    from_login = [ratio for ratio, _ in results]
    met = sum(1 for ratio in from_login if ratio <= kGoalRatio)
    print(f"usable from login{label}, x JSON.parse, by run: {', '.join(f'{r:.2f}' for r in from_login)}; "
          f"the console's own share: {', '.join(f'{share:.2f}' for _, share in results)}")
    print(f"goal{label} (at most {kGoalRatio:g} x from login in every run of {kRuns}): met in {met} of {kRuns}"
          f" -> {'MET' if met == kRuns else 'NOT MET'}")
    return results


def summary(unloaded, loaded):
    """The two series side by side, run by run."""
    print(f"usable from login, x JSON.parse (goal at most {kGoalRatio:g} in every run); "
          f"the console's own share in brackets:")
    columns = [unloaded] + ([loaded] if loaded else [])
    heads = ["without load"] + ([f"core {kBusyCore} busy"] if loaded else [])
    print(f"  {'run':<5}" + "".join(f"{head:>18}" for head in heads))
    for run in range(kRuns):
        cells = (f"{results[run][0]:.2f} ({results[run][1]:.2f})" for results in columns)
        print(f"  {run + 1:<5}" + "".join(f"{cell:>18}" for cell in cells))
    verdicts = [("without load", unloaded)] + ([(f"core {kBusyCore} busy", loaded)] if loaded else [])
    for name, results in verdicts:
        worst = max(ratio for ratio, _ in results)
        print(f"  {name}: largest {worst:.2f} -> {'MET' if worst <= kGoalRatio else 'NOT MET'}")


def _end_on_signal(number, frame):
    raise SystemExit(128 + number)


def main():
    arguments = sys.argv[1:]
    with_load = "--no-load" not in arguments
    arguments = [a for a in arguments if a != "--no-load"]
    if len(arguments) not in (2, 3):
        print(__doc__)
        return 2
    server_program, console_folder = arguments[:2]
    screenshot = arguments[2] if len(arguments) == 3 else None
    # A terminated benchmark still runs its cleanup (the busy process, the server, the browser).
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _end_on_signal)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    support.enter_private_network_namespace()
    stage = support.Stage(server_program, console_folder, "ov5-console-bench-")
    work = stage.work
    try:
        stage.server.start()
        client = stage.client = support.SecondClient()
        client.connect()
        started = time.monotonic()
        populate(client)
        print(f"filled the server in {time.monotonic() - started:.1f} s; load average {os.getloadavg()[0]:.1f}")

        options = webdriver.ChromeOptions()
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--window-size=1400,900", "--enable-precise-memory-info",
                         f"--user-data-dir={os.path.join(work, 'chromium-profile')}"):
            options.add_argument(argument)
        driver = stage.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        wait = WebDriverWait(driver, 120, poll_frequency=0.01)
        # Seven parses of a 40 MiB text take half a minute and more on a loaded machine.
        driver.set_script_timeout(300)
        def shown(label, value=None):
            def check(d):
                found = d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]')
                return found and (value is None or found[0].get_attribute("value") == value)
            return check

        unloaded = series(driver, wait, client, "", verbose_first=True)
        loaded = None
        if with_load:
            with busy_core(kBusyCore):
                print(f"a busy process now keeps core {kBusyCore} busy; load average {os.getloadavg()[0]:.1f}")
                loaded = series(driver, wait, client, " under load", verbose_first=False)
        summary(unloaded, loaded)

        driver.execute_script("window.__consoleBench.completeText = null")
        driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        driver.execute_cdp_cmd("Performance.enable", {})
        metrics = {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
        print(f"script heap after garbage collection: {metrics['JSHeapUsedSize'] / 2**20:.0f} MiB used "
              f"of {metrics['JSHeapTotalSize'] / 2**20:.0f} MiB; DOM nodes: {metrics['Nodes']:.0f}")
        rows = len(driver.find_elements(By.CSS_SELECTOR, "#users-table .body .row"))
        print(f"user rows in the page: {rows} of 3000")

        started = time.monotonic()
        client.send("[CONFIG] request", {"Users": {"2": {"Name": "Renamed by another client"}}})
        wait.until(shown("Name of user 2", "Renamed by another client"))
        print(f"another client's rename shown after: {(time.monotonic() - started) * 1000:.0f} ms "
              "(the server pushes every 100 ms at most)")

        started = time.monotonic()
        driver.execute_script("document.querySelector('#users-table .body').scrollTop = 1e9")
        wait.until(shown("Name of user 3000"))
        print(f"jump to the last user: {(time.monotonic() - started) * 1000:.0f} ms")
        driver.find_element(By.CSS_SELECTOR, '[aria-label="Channels of user 3000"]').click()
        wait.until(shown("Level of channel 1 of user 3000 in dB"))
        if screenshot:
            driver.save_screenshot(screenshot)
        return 0
    finally:
        stage.close()


if __name__ == "__main__":
    sys.exit(main())

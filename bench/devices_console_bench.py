#!/usr/bin/python3
"""The console's Devices view with 250 linked devices (not part of CI).

ov5server runs in one network namespace and 250 devices of tools/devicesim,
each on an address of its own, in another (tools/devicesim/lab.py, subnet
10.78.0.0/24); the devices start with the server's configuration and link.
Headless Chromium opens the console in the server's namespace and the page
itself measures:

- from a click on the Devices tab until the table holds all 250 items (its
  row count), the rows in view are filled and the summary counts 250 linked,
  painted (goal: under 1 s);
- a burst of 250 status changes: the simulator falls silent, so every item
  goes offline within about half a second; from the arrival of the server's
  push that completes the burst until the page shows all 250 offline, painted
  (goal: under 1 s), and from the burst's first push;
- the picture of the installation: from a click on its tab until every node
  is drawn and painted (the page fetches the graph library in idle time a few
  seconds after the configuration is read; the bench says whether it was
  there before the click), and the opening of a group of items in it (goal:
  under 1 s);
- the search box: from typing a query until its results show, painted, for a
  user, a device by its key and an item by part of its hardware address
  (goal: under 1 s);
- the script heap after a garbage collection.

With --maximum the server holds the maximum configuration first (400
groups, 100 rooms, 3000 users with all their channels assigned, as
bench/console_bench.py fills it) and every simulated item carries three
ports besides its device (1000 devices); the goals of the picture and the
search are then 3 s.

Needs root, `ip` and the packages of scripts/setup (the system's python3 with
python3-websockets and python3-selenium, chromium, chromium-driver).

Usage: bench/devices_console_bench.py <ov5server> [--maximum] [screenshot.png]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "console"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import devices_browser_test as rigs  # noqa: E402
import lab  # noqa: E402
from console_bench import populate  # noqa: E402

kDevices = 250
kGoalMs = 1000
kMaximumGoalMs = 3000
kMaximumPorts = 3  # 250 items, each a device and three ports: 1000 devices
kSubnet = "10.78.0"

# Runs in the page before the console: notes when each text that carries an
# item's status arrives, so that a burst can be timed from its pushes.
kProbe = """
(() => {
    const probe = { statusTexts: [] };
    window.__devicesBench = probe;
    class TimedSocket extends WebSocket {
        set onmessage(handler) {
            super.onmessage = (event) => {
                const arrived = performance.now();
                const text = String(event.data);
                if (text.includes('"status":-1')) probe.statusTexts.push(arrived);
                handler.call(this, event);
            };
        }
        get onmessage() { return super.onmessage; }
    }
    window.WebSocket = TimedSocket;
})();
"""

# Resolves, after the next paint, with the time at which `done()` first held,
# checking on every frame from `start`.
kUntil = """
const [check, done] = [new Function(arguments[0]), arguments[arguments.length - 1]];
const started = performance.now();
const frame = () => {
    if (check()) {
        const shown = performance.now();
        requestAnimationFrame(() => setTimeout(() => done({ started, shown, painted: performance.now() }), 0));
        return;
    }
    if (performance.now() - started > 60000) { done(null); return; }
    requestAnimationFrame(frame);
};
%s
frame();
"""

kAllRows = """
const table = document.getElementById('network-table');
const rows = [...table.querySelectorAll('.body .row')];
return table.getAttribute('aria-rowcount') === '%d' && rows.length > 5
    && rows.every((row) => row.querySelector('input').value !== '')
    && document.getElementById('network-summary').textContent.includes('Linked %d');
"""

kAllOffline = """
const rows = [...document.querySelectorAll('#network-table .body .row')];
return document.getElementById('network-summary').textContent.includes('Offline %d')
    && rows.length > 5 && rows.every((row) => row.textContent.includes('Offline'));
"""


# The picture drawn whole: every node of the graph in the page.
kPictureDrawn = """
const panel = document.getElementById('panel-topology');
const cy = document.getElementById('topology-canvas').cytoscape;
return !panel.hidden && Boolean(cy) && Number(panel.dataset.drawn) > %d && cy.nodes().length === Number(panel.dataset.drawn);
"""

# The search's results for the query typed.
kSearchShown = """
const list = document.getElementById('search-results');
return !list.hidden && list.textContent.includes(%s) && document.getElementById('search-status').textContent !== '';
"""

kType = """
const input = document.getElementById('search');
input.focus();
input.value = %s;
input.dispatchEvent(new Event('input', { bubbles: true }));
"""


def verdict(ms, goal):
    return f"(goal: under {goal} ms) -> {'MET' if ms < goal else 'NOT MET'}"


def measure_picture_and_search(driver, goal, maximum):
    import json
    opened = driver.execute_async_script(kUntil % "document.getElementById('tab-topology').click();", kPictureDrawn % 0)
    assert opened, "the picture was not drawn"
    ms = opened["painted"] - opened["started"]
    facts = driver.execute_script("""
        const cy = document.getElementById('topology-canvas').cytoscape;
        const groups = cy.nodes('[kind = "group"]');
        return { nodes: cy.nodes().length, edges: cy.edges().length, groups: groups.length,
                 first: groups.length ? groups[0].id() : null,
                 status: document.getElementById('topology-status').textContent };""")
    # The first of each step after the click (later pushes draw again).
    steps = driver.execute_script("""
        const names = ['topology-create', 'topology-draw', 'topology-elements', 'topology-added', 'topology-drawn'];
        const first = (name) => (performance.getEntriesByName(name).find((e) => e.startTime >= arguments[0]) || {}).startTime;
        return names.map((name) => [name.replace('topology-', ''), first(name)]);""", opened["started"])
    base = opened["started"]
    print("  picture steps after the click (ms): " + ", ".join(
        f"{name} {at - base:.0f}" for name, at in steps if at is not None) + f", painted {opened['painted'] - base:.0f}")
    marks = driver.execute_script("""
        const at = (name) => (performance.getEntriesByName(name)[0] || {}).startTime;
        return [at('topology-library-requested'), at('topology-library-loaded')];""")
    fetched = ("library fetched before the click (idle prefetch)" if marks[1] is not None and marks[1] < opened["started"]
               else f"library loaded in {marks[1] - marks[0]:.0f} ms of it" if None not in marks else "library not timed")
    print(f"picture: {facts['nodes']} nodes, {facts['edges']} edges ({facts['status']}) drawn {ms:.0f} ms after the "
          f"click on its tab ({fetched}), painted {verdict(ms, goal)}")
    if facts["first"]:
        before = facts["nodes"]
        opened = driver.execute_async_script(
            kUntil % f"document.getElementById('topology-canvas').cytoscape.getElementById({json.dumps(facts['first'])}).emit('tap');",
            kPictureDrawn % before)
        assert opened, "the group did not open"
        ms = opened["painted"] - opened["started"]
        nodes = driver.execute_script("return document.getElementById('topology-canvas').cytoscape.nodes().length")
        print(f"  a group opened: {nodes} nodes drawn {ms:.0f} ms after the click {verdict(ms, goal)}")
    queries = [("a user" if maximum else "a name", "User 2999" if maximum else "Sim", "User 2999" if maximum else "Sim"),
               ("a device by its key", f"{lab.DEVICE_ID_BASE + kDevices - 1:08x}", f"{lab.DEVICE_ID_BASE + kDevices - 1:08X}"),
               ("an item by part of its address", lab.mac_key(kDevices - 1)[6:], lab.mac_key(kDevices - 1))]
    for what, query, shown in queries:
        found = driver.execute_async_script(kUntil % (kType % json.dumps(query)), kSearchShown % json.dumps(shown))
        assert found, f"the search did not find {query}"
        ms = found["painted"] - found["started"]
        status = driver.execute_script("return document.getElementById('search-status').textContent")
        print(f"search for {what} ({query!r}: {status}) shown {ms:.0f} ms after typing {verdict(ms, goal)}")
        driver.execute_script("document.getElementById('search').value = ''; document.getElementById('search').blur()")


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--maximum"]
    maximum = len(args) != len(sys.argv) - 1
    if len(args) not in (1, 2):
        print(__doc__)
        return 2
    program = args[0]
    screenshot = args[1] if len(args) == 2 else None
    goal = kMaximumGoalMs if maximum else kGoalMs
    lab.check_prerequisites()
    missing = support.browser_missing("chromium")
    if missing:
        lab.skip(missing)
    from selenium.webdriver.support.ui import WebDriverWait

    rig = rigs.Lab(program, kSubnet, kDevices)
    namespaces, front = rig.namespaces, rig.front
    try:
        started = time.monotonic()
        if maximum:
            populate(front)
            print(f"filled the server with the maximum configuration in {time.monotonic() - started:.1f} s")
            started = time.monotonic()
        ports = ["--ports", str(kMaximumPorts)] if maximum else []
        sim = rig.simulator(kDevices, ["--config-id", front.get("Settings/configId"), "--ack-style", "keepalive", *ports])

        def linked(model):
            network = model.get("Network") or {}
            return sum(1 for item in network.values() if isinstance(item, dict) and item.get("status") == 12)
        front.wait(lambda m: linked(m) == kDevices, f"{kDevices} items linked", 120)
        wanted = kDevices * (1 + (kMaximumPorts if maximum else 0))
        front.wait(lambda m: len([k for k in (front.get("Devices", m) or {}) if k not in ("keys", "badge")]) >= wanted,
                   f"{wanted} devices", 60)
        devices = len([key for key in (front.get("Devices") or {}) if key not in ("keys", "badge")])
        print(f"{kDevices} simulated items ({devices} devices) linked after {time.monotonic() - started:.1f} s; "
              f"load average {os.getloadavg()[0]:.1f}")

        driver = rig.browse("chromium")
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": kProbe})
        driver.set_script_timeout(90)
        driver.get(f"http://{namespaces.server_address}:2001/console/")
        WebDriverWait(driver, 60).until(
            lambda d: d.execute_script("return document.getElementById('connection').textContent.startsWith('Connected')"
                                       f" && document.getElementById('network-summary').textContent"
                                       f".includes('Linked {kDevices}')"))

        opened = driver.execute_async_script(
            kUntil % "document.getElementById('tab-devices').click();", kAllRows % (kDevices + 1, kDevices))
        assert opened, "the Devices view did not show the items"
        open_ms = opened["painted"] - opened["started"]
        rows = driver.execute_script("return document.querySelectorAll('#network-table .body .row').length")
        print(f"Devices view: all {kDevices} items in the table ({rows} rows in view) after {open_ms:.0f} ms "
              f"from the click, painted {verdict(open_ms, kGoalMs)}")
        measure_picture_and_search(driver, goal, maximum)
        driver.execute_script("document.getElementById('tab-devices').click()")

        carried = driver.execute_script("""
            document.querySelector('#network-table .body .row [data-col="open"]').click();
            return document.getElementById('item-devices').textContent;""")
        print(f"  the first item carries: {carried}")
        driver.execute_script("window.__devicesBench.statusTexts = []")
        sim.command("mode all silent")
        burst = driver.execute_async_script(kUntil % "", kAllOffline % kDevices)
        assert burst, "the page did not show every item offline"
        texts = driver.execute_script("return window.__devicesBench.statusTexts")
        last = max(t for t in texts if t <= burst["shown"])
        first = min(texts)
        burst_ms = burst["painted"] - last
        offline = sum(1 for item in (front.get("Network") or {}).values()
                      if isinstance(item, dict) and item.get("status") == -1)
        print(f"burst of {kDevices} status changes (every item offline; {offline} offline at the server) in "
              f"{len(texts)} pushes over {last - first:.0f} ms: shown {burst_ms:.0f} ms after the push that "
              f"completed it, {burst['painted'] - first:.0f} ms after its first (goal: under {kGoalMs} ms) -> "
              f"{'MET' if burst_ms < kGoalMs else 'NOT MET'}")

        driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        driver.execute_cdp_cmd("Performance.enable", {})
        metrics = {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
        heap = driver.execute_cdp_cmd("Runtime.getHeapUsage", {})
        print(f"script heap after garbage collection: {heap['usedSize'] / 2**20:.1f} MiB used "
              f"of {heap['totalSize'] / 2**20:.1f} MiB; DOM nodes: {metrics['Nodes']:.0f}")
        if screenshot:
            driver.save_screenshot(screenshot)
        return 0
    finally:
        rig.close()


if __name__ == "__main__":
    sys.exit(main())

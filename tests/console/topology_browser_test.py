#!/usr/bin/env python3
"""The console's picture of the installation and its search, in a real browser
against the real ov5server and simulated devices.

ov5server runs in one network namespace, tools/devicesim in another, joined
by a veth pair (tools/devicesim/lab.py); the test, the browser and a second
websocket client live in the server's namespace. A small installation: two
network items of this configuration (each carrying two devices), users on them, an antenna
with its pool, a beltpack on the server's USB port (tools/beltpacksim) and
another configuration heard on the network. From the page: the picture shows
them all; a device falls silent and its node turns red while the page stays
open; a click on its node opens its details in the Devices view; the search
box finds a user and a device by name and by key and jumps to each.

Usage: topology_browser_test.py <ov5server> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root, `ip`, python3-websockets or the browser.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import devices_browser_test as rigs  # noqa: E402
import lab  # noqa: E402

SUBNET = "10.79.0"
ANTENNA = 2
PARI = "1000000008"
BAD = "rgb(198,40,40)"  # the picture's colour of the "bad" tone
GOOD = "rgb(46,125,50)"

# The picture's node `id` as the page draws it: its tone, label and fill, or null.
kNode = """
const container = document.getElementById('topology-canvas');
const cy = container && container.cytoscape;
const node = cy && cy.getElementById(arguments[0]);
if (!node || node.empty()) return null;
return { tone: node.data('tone'), label: node.data('label'), fill: node.style('background-color').replace(/ /g, '') };
"""

# Puts node `id` in the middle of the picture; its place in the window.
kCentre = """
const container = document.getElementById('topology-canvas');
container.scrollIntoView({ block: 'center' });
const cy = container.cytoscape;
const node = cy.getElementById(arguments[0]);
cy.zoom(1.2);
cy.center(node);
const place = node.renderedPosition();
const box = container.getBoundingClientRect();
return [Math.round(box.left + place.x), Math.round(box.top + place.y)];
"""


def click_at(driver, browser, x, y):
    """A mouse click at a point of the window, as a person's (WebDriver actions)."""
    actions = [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "x": x, "y": y, "origin": "viewport", "duration": 0},
        {"type": "pointerDown", "button": 0}, {"type": "pause", "duration": 50}, {"type": "pointerUp", "button": 0}]}]
    if browser == "firefox":
        driver.command("WebDriver:PerformActions", actions=actions)
        driver.command("WebDriver:ReleaseActions")
    else:
        from selenium.webdriver.remote.command import Command
        driver.execute(Command.W3C_ACTIONS, {"actions": actions})
        driver.execute(Command.W3C_CLEAR_ACTIONS)


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["chromium"], ["firefox"]):
        print(__doc__)
        return 2
    program, artifacts = sys.argv[1:3]
    browser = sys.argv[3] if len(sys.argv) == 4 else "chromium"
    lab.check_prerequisites()
    missing = support.browser_missing(browser)
    if missing:
        lab.skip(missing)
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    os.makedirs(artifacts, exist_ok=True)
    rig = rigs.Lab(program, SUBNET, 3, beltpacks=True)
    namespaces, server, front = rig.namespaces, rig.server, rig.front
    try:
        front.send("[CONFIG] request", {"Users": {"3": {"Name": "Stage manager"}, "7": {"Name": "Lights"}}})
        front.wait(lambda m: front.get("Users/7/Name", m) == "Lights", "users 3 and 7")
        own = front.get("Settings/configId")
        sim = rig.simulator(2, ["--config-id", own, "--ack-style", "keepalive", "--ports", "1"])
        rig.simulator(1, ["--config-id", own, "--device-type", "898", "--first-index", str(ANTENNA),
                          "--pool-pari", PARI, "--pool-rpn", "1", "--pool-name", "Stage"], first=ANTENNA)
        first, second = lab.mac_key(0), lab.mac_key(1)
        device, other_device = f"{lab.DEVICE_ID_BASE:08X}", f"{lab.DEVICE_ID_BASE + 1:08X}"
        front.wait(lambda m: all(front.get(f"Network/{key}/status", m) == 12 for key in (first, second))
                   and front.get(f"Devices/{device}", m) and front.get(f"Devices/{other_device}", m),
                   "both devices linked", 30)
        front.send("[CONFIG] request", {"Network": {first: {"Name": "Desk left"}, second: {"Name": "Desk right"}},
                                        "Devices": {device: {"UserId": {"Type": 1, "Id": 3}},
                                                    other_device: {"UserId": {"Type": 1, "Id": 7}}}})
        front.wait(lambda m: (front.get(f"Devices/{other_device}/UserId", m) or {}).get("Id") == 7, "the users on the devices")

        driver = rig.browse(browser)
        wait = WebDriverWait(driver, 20)

        def by_id(element_id):
            return driver.find_element(By.ID, element_id)

        def node(node_id):
            return driver.execute_script(kNode, node_id)

        def node_shows(node_id, what, check, timeout=20):
            return WebDriverWait(driver, timeout).until(lambda d: (lambda n: n if n and check(n) else None)(node(node_id)),
                                                        f"node {node_id}: {what}")

        driver.get(f"http://{namespaces.server_address}:2001/console/")
        wait.until(lambda d: "Connected" in by_id("connection").text)
        by_id("tab-topology").click()
        # Heard while the page is open: the server forgets a configuration that falls silent.
        rigs.announce_other_configuration(namespaces)
        node_shows(f"item:{first}", "linked, green", lambda n: n["tone"] == "good" and n["fill"] == GOOD and "Linked" in n["label"])
        node_shows("user:3", "the user on the first device", lambda n: "Stage manager" in n["label"])
        node_shows(f"device:{lab.PORT_ID_BASE:08X}", "the first item's second device", lambda n: "Beltpack Z" in n["label"])
        node_shows("pool:" + PARI, "the antenna's pool", lambda n: "Stage" in n["label"])
        node_shows(f"usb:{rigs.BELTPACK}", "the beltpack on USB", lambda n: "USB, Connected" in n["label"])
        node_shows(f"other:{rigs.OTHER_CONFIG}", "the other configuration", lambda n: "Rehearsal room" in n["label"])
        # The antenna hangs below its network item.
        antenna_edge = f"item:{lab.mac_key(ANTENNA)}>antenna:{lab.DEVICE_ID_BASE + ANTENNA:08X}"
        assert driver.execute_script(
            "return !document.getElementById('topology-canvas').cytoscape.getElementById(arguments[0]).empty()",
            antenna_edge), antenna_edge
        if browser == "chromium":
            driver.execute_script("document.getElementById('topology-fit').click()")
            time.sleep(0.3)  # the fit is drawn on the next frame
            driver.save_screenshot(os.path.join(artifacts, "topology.png"))

        # The first device falls silent: its item's node turns red with the page open.
        sim.command("mode 0 silent")
        node_shows(f"item:{first}", "offline, red", lambda n: n["tone"] == "bad" and n["fill"] == BAD and "Offline" in n["label"], 30)
        assert node(f"item:{second}")["tone"] == "good", node(f"item:{second}")

        # A click on its node opens its details in the Devices view.
        x, y = driver.execute_script(kCentre, f"item:{first}")
        click_at(driver, browser, x, y)
        wait.until(lambda d: by_id("tab-devices").get_attribute("aria-selected") == "true", "the Devices view opened")
        wait.until(lambda d: by_id("item-title").text.startswith("Desk left: Offline"), "the item's details")
        assert device in by_id("item-devices").text, by_id("item-devices").text

        # The search finds a user by name, and jumps to the user's channels.
        search = by_id("search")
        search.send_keys("lights")
        wait.until(lambda d: "User 7: Lights" in by_id("search-results").text, "the user among the results")
        search.send_keys(Keys.ENTER)
        wait.until(lambda d: by_id("tab-users").get_attribute("aria-selected") == "true", "the Users view opened")
        wait.until(lambda d: by_id("user-detail-title").text == "Channels of user 7: Lights", "the user's details")
        assert driver.switch_to.active_element.get_attribute("aria-label") == "Name of user 7"

        # And a device by its key: the details of the item that carries it, the device marked.
        search.send_keys(Keys.CONTROL, "a")
        search.send_keys(other_device.lower())
        wait.until(lambda d: f"Device {other_device}" in by_id("search-results").text, "the device among the results")
        driver.find_element(By.CSS_SELECTOR, f'#search-results [data-key="{other_device}"]').click()
        wait.until(lambda d: by_id("tab-devices").get_attribute("aria-selected") == "true", "the Devices view again")
        wait.until(lambda d: by_id("item-title").text.startswith("Desk right: Linked"), "the carrying item's details")
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'#item-devices li.found[data-device="{other_device}"]'),
                   "the device marked in the details")

        # Back in the picture, the next change shows too: the item comes back.
        sim.command("mode 0 normal")
        by_id("tab-topology").click()
        node_shows(f"item:{first}", "linked again", lambda n: n["tone"] == "good", 40)

        unnamed = driver.execute_script("""
            return [...document.querySelectorAll('header input, #panel-topology button')]
                .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label') && !c.textContent.trim())
                .map((c) => c.outerHTML);""")
        assert not unnamed, f"controls without a label: {unnamed}"
        problems = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        assert not problems, f"the browser's console shows errors: {problems}"
        print(f"topology browser test passed in {browser}")
        return 0
    except Exception:
        for simulator in rig.sims:
            for event in simulator.events[-10:]:
                print("  ", event)
        print("devices:", {k: {n: v.get(n) for n in ("Name", "networkItem", "children", "UserId", "badge")}
                           for k, v in (front.get("Devices") or {}).items() if isinstance(v, dict)})
        print("server output (tail):\n" + "".join(server.output[-20:]))
        raise
    finally:
        rig.close()


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)

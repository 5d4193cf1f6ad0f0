#!/usr/bin/env python3
"""The console's Devices view in a real browser against the real ov5server and
simulated devices.

ov5server runs in one network namespace, tools/devicesim in another, joined
by a veth pair (tools/devicesim/lab.py); the test, the browser and a second
websocket client live in the server's namespace, so nothing reaches the
machine's own network. From the page: adopt a foreign device and see it
linked with the devices it carries, rename a user and the item and see the
device receive the texts, identify it, send it network settings, create a
key for one item and see the disagreement warning, adopt the rest and key
them all, load the downloaded key file (a wrong password refused), remove the
keys, remove an item gone offline, and join another configuration that no
device runs (the error shows next to its row).

Usage: devices_browser_test.py <ov5server> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root, `ip`, python3-websockets or the browser.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import lab  # noqa: E402

SUBNET = "10.77.0"
FOREIGN = "0badc0de-00000001"
OTHER_CONFIG = "0BADC0DE-00000002"  # announced by a server nobody else runs


class Lab:
    """The server in its namespace with the test joined to it, a second front end, simulated devices
    and the browser; closed in reverse."""

    def __init__(self, program, subnet, addresses):
        self.namespaces = lab.Namespaces(subnet, addresses)
        self.server = self.front = self.sim = self.driver = None
        try:
            self.server = lab.Server(program, self.namespaces)
            self.namespaces.enter_server()
            self.front = lab.FrontEnd(self.namespaces.server_address)
        except BaseException:
            self.close()
            raise

    def simulate(self, count, extra):
        self.sim = lab.Simulator(self.namespaces, count, extra)
        return self.sim

    def browse(self, browser):
        self.driver = support.start_browser(browser, self.server.directory)
        return self.driver

    def close(self):
        for part, end in ((self.driver, "quit"), (self.sim, "stop"), (self.front, "close"), (self.server, "stop")):
            if part:
                getattr(part, end)()
        self.namespaces.close()


def announce_other_configuration(namespaces):
    """A server of another configuration announces it ('h'), from the device namespace."""
    script = (
        "import socket,struct,sys\n"
        f"sys.path.insert(0, {os.path.join(HERE, '..', '..', 'tools', 'devicesim')!r})\n"
        "import ov5codec as c\n"
        f"tlv = c.encode_tlv([(1, struct.pack('<Q', 0x{OTHER_CONFIG.replace('-', '')})), (4, 'Rehearsal room')])\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        f"s.bind(({namespaces.device_addresses[-1]!r}, 0))\n"
        f"s.sendto(c.frame(c.encode_packet('h', 1, tlv)), ({namespaces.server_address!r}, c.PORT))\n")
    subprocess.run(namespaces.in_device_ns([sys.executable, "-c", script]), check=True, timeout=10)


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
    from selenium.webdriver.support.ui import Select, WebDriverWait

    os.makedirs(artifacts, exist_ok=True)
    rig = Lab(program, SUBNET, 3)
    namespaces, server, front = rig.namespaces, rig.server, rig.front
    work = server.directory
    sim = None
    try:
        front.send("[CONFIG] request", {"Users": {"3": {"Name": "Before"}}})
        front.wait(lambda m: front.get("Users/3/Name", m) == "Before", "user 3")
        sim = rig.simulate(2, ["--config-id", FOREIGN, "--ack-style", "keepalive", "--ports", "1"])
        first, second = lab.mac_key(0), lab.mac_key(1)

        driver = rig.browse(browser)
        wait = WebDriverWait(driver, 12)

        def by_id(element_id):
            return driver.find_element(By.ID, element_id)

        def control(label):
            # find_elements: Marionette's missing element is no selenium exception for the wait to pass over.
            return wait.until(lambda d: (d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]') or [None])[0],
                              f'a control "{label}"')

        def row_text(key):
            # Read in one step in the page: a row found first and read after
            # may be redrawn or removed in between.
            return driver.execute_script(
                "const row = document.querySelector(arguments[0]); return row ? row.innerText : '';",
                f'#network-table .row[data-key="{key}"]')

        def row_shows(key, part, timeout=12):
            WebDriverWait(driver, timeout).until(
                lambda d: part in row_text(key), f'"{part}" in the row of {key}')

        def text_of(element_id, part, timeout=12):
            WebDriverWait(driver, timeout).until(lambda d: part in by_id(element_id).text,
                                                 f'"{part}" in #{element_id}')

        driver.get(f"http://{namespaces.server_address}:2001/console/")
        wait.until(lambda d: "Connected" in by_id("connection").text)
        by_id("tab-devices").click()
        # Found, verified and foreign within seconds; a machine loaded by parallel tests may take longer.
        row_shows(first, "Foreign", 30)
        row_shows(second, "Foreign", 30)
        assert "Elsewhere" in row_text(first) and "10.77.0.2" in row_text(first), row_text(first)

        # Adopt one item: it fetches the image and links, carrying its device and its port.
        control(f"Adopt item {first}").click()
        row_shows(first, "Linked", 20)
        assert "This configuration" in row_text(first), row_text(first)
        control(f"Details of item {first}").click()
        device, port = f"{lab.DEVICE_ID_BASE:08X}", f"{lab.PORT_ID_BASE:08X}"
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#item-devices li[data-device]")) == 2,
                   "the item's device and port in its details")
        carried = by_id("item-devices").text
        assert device in carried and port in carried and "no user" in carried, carried

        # Rename the item and a user: the device receives both texts.
        name = control(f"Name of item {first}")
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys("Desk left", Keys.ENTER)
        got = sim.wait_for(lambda e: e["event"] == "property" and e["id"] == 0 and e["address"] == 128, 5,
                           "the item's name as property 128")
        assert bytes.fromhex(got[-1]["value"]).rstrip(b"\0") == b"Desk left", got[-1]
        # Up and down arrows move between the items' rows.
        name.send_keys(Keys.ARROW_DOWN)
        assert driver.switch_to.active_element.get_attribute("aria-label") == f"Name of item {second}"
        by_id("tab-users").click()
        user = control("Name of user 3")
        user.send_keys(Keys.CONTROL, "a")
        user.send_keys("Stage manager", Keys.ENTER)
        got = sim.wait_for(lambda e: e["event"] == "text" and e["object"] == 1024 + 3 and e["dev"] == 0, 5,
                           "the user's text update")
        assert got[-1]["text"].endswith("Stage manager"), got[-1]
        by_id("tab-devices").click()

        # Identify, and network settings for its first interface.
        control(f"Identify item {first}").click()
        assert sim.wait_for(lambda e: e["event"] == "identify" and e["dev"] == 0, 5, "an identify request")
        wait.until(lambda d: Select(by_id("settings-interface")).options, "the device's interfaces")
        by_id("settings-address").clear()
        by_id("settings-address").send_keys("10.77.0.300")
        by_id("settings-send").click()
        text_of("settings-error", "not an IPv4 address")
        by_id("settings-automatic").click()
        by_id("settings-send").click()
        pushed = sim.wait_for(lambda e: e["event"] == "network-settings" and e["dev"] == 0 and "5" in e["settings"],
                              8, "the changed interface settings")
        assert pushed

        # A key for the linked item only: the foreign one has none, so the keys disagree.
        Select(by_id("key-targets")).select_by_value("selected")
        by_id("key-name").send_keys("Studio A")
        by_id("key-password").send_keys("orvane")
        by_id("key-create").click()
        key = sim.wait_for(lambda e: e["event"] == "key" and e["dev"] == 0 and e["length"] == 128, 5,
                           "the programmed key")[-1]
        wait.until(lambda d: not by_id("key-download").get_property("hidden"), "the key file offered for download")
        text_of("encryption-warning", "Encryption does not match")
        row_shows(first, f"Key differs ({key['stamp']})")

        # Adopt the rest, then key every linked item: the keys agree and the warning goes.
        by_id("network-adopt-all").click()
        row_shows(second, "Linked", 20)
        Select(by_id("key-targets")).select_by_value("linked")
        by_id("key-password").send_keys("orvane")
        by_id("key-create").click()
        sim.wait_for(lambda e: e["event"] == "key" and e["dev"] == 1, 5, "the second device's key")
        row_shows(second, "Key (")
        row_shows(first, "Key (")
        WebDriverWait(driver, 8).until(lambda d: by_id("encryption-warning").get_property("hidden"), "the warning gone")
        assert front.get(f"Network/{first}/encryptionStatus") == 1, front.get(f"Network/{first}")

        # The key file offered for download opens with its password: loaded with a wrong one it is
        # refused next to the file control, with the right one both devices get that same key again.
        keyfile = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(document.getElementById('key-download').href).then((r) => r.arrayBuffer())
                .then((b) => done([...new Uint8Array(b)]));""")
        assert len(keyfile) == 128, len(keyfile)
        path = os.path.join(work, "studio.key")
        with open(path, "wb") as out:
            out.write(bytes(keyfile))
        programmed = len(sim.find(lambda e: e["event"] == "key"))
        by_id("key-password").send_keys("wrong")
        by_id("key-file").send_keys(path)
        text_of("key-error", "Wrong password")
        by_id("key-password").clear()
        by_id("key-password").send_keys("orvane")
        by_id("key-file").send_keys(path)
        loaded = sim.wait_for(lambda e: e["event"] == "key", 5, "the loaded key on both devices", programmed + 2)
        assert {e["material"] for e in loaded[programmed:]} == {loaded[programmed - 1]["material"]}, loaded[-3:]
        by_id("key-remove").click()
        sim.wait_for(lambda e: e["event"] == "key" and e["length"] == 0, 5, "the keys dropped", 2)
        row_shows(first, "No key")
        row_shows(second, "No key")

        # A device falls silent: offline, then removed with the offline items, its row gone.
        sim.command("mode 1 silent")
        row_shows(second, "Offline", 8)
        by_id("network-remove-offline").click()
        WebDriverWait(driver, 5).until(lambda d: row_text(second) == "", "the offline item's row gone")
        text_of("network-summary", "1 items: Linked 1")

        # Another configuration on the network: no device runs it, so the join fails next to its row.
        announce_other_configuration(namespaces)
        join = control(f"Join configuration {OTHER_CONFIG}")
        assert "Rehearsal room" in by_id("others-table").text, by_id("others-table").text
        join.click()
        text_of("others-error", "No device found")

        if browser == "chromium":
            driver.execute_script("document.getElementById('main').scrollTop = 0; window.scrollTo(0, 0)")
            driver.save_screenshot(os.path.join(artifacts, "console-devices.png"))
        unnamed = driver.execute_script("""
            return [...document.querySelectorAll('#panel-devices input, #panel-devices select, #panel-devices button')]
                .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label') && !c.textContent.trim())
                .map((c) => c.outerHTML);""")
        assert not unnamed, f"controls without a label: {unnamed}"
        problems = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        assert not problems, f"the browser's console shows errors: {problems}"
        print(f"devices browser test passed in {browser}")
        return 0
    except Exception:
        if sim:
            for event in sim.events[-30:]:
                print("  ", event)
        print("server output (tail):\n" + "".join(server.output[-20:]))
        raise
    finally:
        rig.close()


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)

#!/usr/bin/env python3
"""An integrator sets up an installation from the console, in a real browser
against the real ov5server, simulated units (tools/devicesim) and USB
beltpacks (tools/beltpacksim).

ov5server runs in one network namespace, the units in another, joined by a
veth pair (tools/devicesim/lab.py); the test, the browser and a websocket
client of its own live in the server's namespace, so nothing reaches the
machine's network. The scenario is a list of steps, each a function of its
own, run in order: users, a group and a room made and named from the page,
the units and a beltpack renamed, a save, a server restart after which the
page shows everything again; the browser's console stays free of errors and
each view is kept as a screenshot. Steps whose controls the console does not
have yet say so and are skipped (SKIP_STEP).

Usage: integrator_browser_test.py <ov5server> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root, `ip`, python3-websockets or the browser.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
import devices_browser_test as devices  # noqa: E402
import lab  # noqa: E402

SUBNET = "10.77.0"
UNITS = 2  # simulated units that run the server's configuration, each with one port
ANTENNA = UNITS  # and an antenna holding a wireless pool, after them
BELTPACK = devices.BELTPACK  # serial 5, wireless beltpack Z

USERS = {"11": "Director", "12": "Lights", "13": "Sound"}
GROUP = ("4", "Stage crew")
ROOM = ("2", "Control room")
ITEM_NAMES = {lab.mac_key(0): "Desk left", lab.mac_key(1): "Desk right"}
BELTPACK_NAME = "Floor pack"


class SkipStep(Exception):
    """A step the console cannot take yet; the reason says what it needs."""


def SKIP_STEP(reason):
    raise SkipStep(reason)


class Installation:
    """The server (in a folder that outlives its restarts), its units, the beltpacks,
    a websocket client of the test's own and the browser; close() ends them in reverse."""

    def __init__(self, program, browser):
        self.program = program
        self.browser = browser
        self.directory = tempfile.mkdtemp(prefix="ov5-integrator-")
        self.data = os.path.join(self.directory, "server")
        os.makedirs(self.data)
        self.usb = self.namespaces = self.server = self.front = self.driver = None
        self.sims = []
        try:
            self.usb = devices.Beltpacks(self.directory)
            self.usb.command("plug 1")  # both beltpacks on USB
            self.namespaces = lab.Namespaces(SUBNET, UNITS + 1)
            self.start_server()
            self.namespaces.enter_server()
            self.front = lab.FrontEnd(self.namespaces.server_address)
        except BaseException:
            self.close()
            raise

    def start_server(self):
        self.server = lab.Server(self.program, self.namespaces, env={"OV5_HID_SIMULATOR": self.usb.socket},
                                 directory=self.data)

    def restart_server(self):
        """A clean stop ("q") and a start in the same folder: the server resumes what it held."""
        self.front.close()
        self.server.stop()
        self.start_server()
        self.front = lab.FrontEnd(self.namespaces.server_address)

    def simulator(self, count, extra, first=0):
        sim = lab.Simulator(self.namespaces, count, extra, first=first)
        self.sims.append(sim)
        return sim

    def browse(self):
        # A link's IPv6 address settling while the page loads fails Chromium's loads under way.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and subprocess.run(
                ["ip", "-6", "addr", "show", "tentative"], capture_output=True, text=True).stdout.strip():
            time.sleep(0.1)
        self.driver = support.start_browser(self.browser, self.directory)
        return self.driver

    def close(self):
        if self.driver:
            self.driver.quit()
        for sim in self.sims:
            sim.stop()
        if self.front:
            self.front.close()
        if self.server:
            self.server.stop()
        if self.usb:
            self.usb.stop()
        if self.namespaces:
            self.namespaces.close()
        shutil.rmtree(self.directory, ignore_errors=True)


class Scenario:
    """What the steps share: the installation, the page and its helpers."""

    def __init__(self, site, artifacts):
        from selenium.webdriver.support.ui import WebDriverWait
        self.site = site
        self.driver = site.driver
        self.artifacts = artifacts
        self.wait = WebDriverWait(self.driver, 12)
        self.shots = 0

    @property
    def front(self):
        return self.site.front

    def by_id(self, element_id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, element_id)

    def control(self, label):
        from selenium.webdriver.common.by import By
        return self.wait.until(
            lambda d: (d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]') or [None])[0], f'a control "{label}"')

    def text_of(self, element_id, part, timeout=12):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, timeout).until(lambda d: part in self.by_id(element_id).text,
                                                  f'"{part}" in #{element_id}')

    def value_of(self, label, value, timeout=12):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, timeout).until(lambda d: self.control(label).get_attribute("value") == value,
                                                  f'"{value}" in the control "{label}"')

    def type_into(self, label, text):
        """Replaces a field's text and commits it as a person does, with Enter."""
        from selenium.webdriver.common.keys import Keys
        field = self.control(label)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(text, Keys.ENTER)

    def add(self, collection, number):
        """Adds a member by its number with the view's "New ... number" field."""
        from selenium.webdriver.common.keys import Keys
        self.by_id(f"{collection}-new").send_keys(number, Keys.ENTER)

    def tab(self, name):
        self.by_id(f"tab-{name}").click()
        self.wait.until(lambda d: not self.by_id(f"panel-{name}").get_property("hidden"), f"the {name} view")

    def window(self, width, height):
        if self.site.browser == "firefox":
            self.driver.command("WebDriver:SetWindowRect", width=width, height=height)
        else:
            self.driver.set_window_size(width, height)

    def screenshot(self, view, height=900):
        """The view as the integrator sees it, kept in the test's artifacts; a
        taller window takes in a long view (the Devices view's USB and wireless tables)."""
        self.shots += 1
        name = f"integrator-{self.shots:02d}-{view}-{self.site.browser}.png"
        if height != 900:
            self.window(1400, height)
            self.driver.execute_script("document.getElementById('main').scrollTop = 0; window.scrollTo(0, 0)")
        self.driver.save_screenshot(os.path.join(self.artifacts, name))
        if height != 900:
            self.window(1400, 900)

    def check_browser_console(self, after_restart=False):
        problems = [entry for entry in self.driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
        if after_restart:
            # The browser reports the websocket refused while the server was away.
            problems = [entry for entry in problems
                        if "WebSocket" not in entry["message"] and "ws://" not in entry["message"]]
        assert not problems, f"the browser's console shows errors: {problems}"


# The steps, in the order an integrator takes them. Each takes the Scenario.

def open_console(s):
    s.driver.get(f"http://{s.site.namespaces.server_address}:2001/console/")
    s.text_of("connection", "Connected")
    s.text_of("access", "Access: admin")  # no admin password set yet: every console may edit


def create_users(s):
    s.tab("users")
    for number, name in USERS.items():
        s.add("users", number)
        s.type_into(f"Name of user {number}", name)
    for number, name in USERS.items():
        s.front.wait(lambda m, n=number, v=name: s.front.get(f"Users/{n}/Name", m) == v, f"user {number} named")
    s.screenshot("users")


def create_group(s):
    number, name = GROUP
    s.tab("groups")
    s.add("groups", number)
    s.type_into(f"Name of group {number}", name)
    s.front.wait(lambda m: s.front.get(f"Groups/{number}/Name", m) == name, "the group named")
    s.screenshot("groups")


def add_members_from_group_view(s):
    # Needs the group's own view with a control that adds users as members
    # (and shows them in the Members column); then: add users 11 and 12 to
    # group 4 there and see their channels assigned to it.
    SKIP_STEP("the console has no group view to add members from yet")


def create_room(s):
    number, name = ROOM
    s.tab("rooms")
    s.add("rooms", number)
    s.type_into(f"Name of room {number}", name)
    s.front.wait(lambda m: s.front.get(f"Rooms/{number}/Name", m) == name, "the room named")
    s.screenshot("rooms")


def rename_items(s):
    """The units on the network and a beltpack on USB get the installation's names."""
    s.tab("devices")
    for key, name in ITEM_NAMES.items():
        s.type_into(f"Name of item {key}", name)
    for key, name in ITEM_NAMES.items():
        s.front.wait(lambda m, k=key, v=name: s.front.get(f"Network/{k}/Name", m) == v, f"item {key} renamed")
    s.type_into(f"Name of USB device {BELTPACK}", BELTPACK_NAME)
    s.front.wait_pushed(f"UsbDevices/{BELTPACK}/Name", BELTPACK_NAME, "the beltpack renamed", 5)
    s.site.usb.wait_for(f"programmed 5 name={BELTPACK_NAME}", 8)
    s.screenshot("devices", 1900)


def assign_users_to_ports(s):
    # Needs a control in an item's details that assigns a user to each port
    # the unit carries ("Details" lists them with "no user"); then: user 11
    # on the first unit's port, seen by the simulator as its device's user.
    SKIP_STEP("the console cannot assign users to a unit's ports yet")


def one_key_for_network_and_usb(s):
    # Needs one encryption form whose targets take the linked units and the
    # connected beltpacks together; then: one key made from the page, the
    # simulators' and beltpacks' key events with the same material, no
    # disagreement warning.
    SKIP_STEP("the console has no single key for network items and USB beltpacks yet")


def flash_unit_and_beltpack(s):
    # Needs a firmware progress bar that ends "done" for network items and
    # USB beltpacks alike; then: a unit in its boot loader (devicesim --boot)
    # and beltpack 5 flashed from files chosen in the page, both bars done.
    SKIP_STEP("the console has no firmware progress bar to a done state yet")


def refuse_a_file_that_is_no_firmware(s):
    # Needs that progress bar's error state; then: a text file chosen as
    # firmware, the bar shows the server's reason naming the file.
    SKIP_STEP("the console has no firmware progress bar to show a refused file in yet")


def save(s):
    s.tab("files")
    s.by_id("file-save").click()
    s.text_of("file-status", "Saved at")
    assert "Not saved" not in s.by_id("file-status").text
    s.screenshot("files")
    s.check_browser_console()


def restart_and_see_everything_back(s):
    """The server stops and starts in its folder; the page reconnects by itself and shows what was made."""
    s.site.restart_server()
    s.text_of("connection", "Connected", 30)
    s.tab("users")
    for number, name in USERS.items():
        s.value_of(f"Name of user {number}", name)
    s.tab("groups")
    s.value_of(f"Name of group {GROUP[0]}", GROUP[1])
    s.tab("rooms")
    s.value_of(f"Name of room {ROOM[0]}", ROOM[1])
    s.tab("devices")
    for key, name in ITEM_NAMES.items():
        s.value_of(f"Name of item {key}", name)
    s.value_of(f"Name of USB device {BELTPACK}", BELTPACK_NAME)
    s.screenshot("devices-after-restart", 1900)
    s.tab("users")
    s.screenshot("users-after-restart")
    s.tab("scripts")
    s.screenshot("scripts")
    s.tab("system")
    s.screenshot("system")
    # The file the server resumed from holds them too.
    front = s.front
    front.wait(lambda m: all(front.get(f"Users/{n}/Name", m) == v for n, v in USERS.items()), "the users back")
    assert front.get(f"Groups/{GROUP[0]}/Name") == GROUP[1]
    assert front.get(f"Rooms/{ROOM[0]}/Name") == ROOM[1]
    s.check_browser_console(after_restart=True)


STEPS = [
    open_console,
    create_users,
    create_group,
    add_members_from_group_view,
    create_room,
    rename_items,
    assign_users_to_ports,
    one_key_for_network_and_usb,
    flash_unit_and_beltpack,
    refuse_a_file_that_is_no_firmware,
    save,
    restart_and_see_everything_back,
]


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
    os.makedirs(artifacts, exist_ok=True)

    site = Installation(program, browser)
    step = None
    try:
        config_id = site.front.get("Settings/configId")
        site.simulator(UNITS, ["--config-id", config_id, "--ack-style", "keepalive", "--ports", "1"])
        site.simulator(1, ["--config-id", config_id, "--device-type", "898", "--first-index", str(ANTENNA),
                           "--pool-pari", devices.PARI, "--pool-rpn", "1", "--pool-name", "Stage"], first=ANTENNA)
        for index in range(UNITS + 1):
            site.front.wait(lambda m, i=index: site.front.get(f"Network/{lab.mac_key(i)}/status", m) == 12,
                            f"unit {index} linked", 30)
        site.front.wait(lambda m: site.front.get(f"UsbDevices/{BELTPACK}/myId", m) is not None, "the beltpack", 12)
        site.browse()
        scenario = Scenario(site, artifacts)
        skipped = []
        for step in STEPS:
            try:
                step(scenario)
                print(f"step {step.__name__}: done", flush=True)
            except SkipStep as reason:
                skipped.append(step.__name__)
                print(f"step {step.__name__}: skipped, {reason}", flush=True)
        print(f"integrator browser test passed in {browser} ({len(skipped)} steps skipped)")
        return 0
    except Exception:
        print(f"failed in step {step.__name__ if step else '(setup)'}")
        if site.driver:
            try:
                site.driver.save_screenshot(os.path.join(artifacts, f"integrator-failure-{browser}.png"))
            except Exception:
                pass
        print("server output (tail):\n" + "".join(site.server.output[-20:]))
        raise
    finally:
        site.close()


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"took {time.monotonic() - started:.1f} s")
    sys.exit(status)

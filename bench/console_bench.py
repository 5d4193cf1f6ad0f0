#!/usr/bin/env python3
"""The operator console with the maximum configuration (not part of CI).

Runs ov5server in a network namespace of its own, fills it through a second
websocket client with 400 groups, 100 rooms and 3000 users whose 32 channels
are all assigned, then opens the console in headless Chromium and measures:
the time until the users' table shows, how many rows the page holds, the time
until another client's rename shows, a jump to the last user, and the
script heap. Needs root and the packages of scripts/setup.

Usage: bench/console_bench.py <ov5server> <console folder> [screenshot.png]
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "console"))
import browser_test as support  # noqa: E402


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


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        return 2
    server_program, console_folder = sys.argv[1:3]
    screenshot = sys.argv[3] if len(sys.argv) == 4 else None
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    support.enter_private_network_namespace()
    work = tempfile.mkdtemp(prefix="ov5-console-bench-")
    os.makedirs(os.path.join(work, "frontend"))
    shutil.copytree(console_folder, os.path.join(work, "frontend", "console"))
    os.symlink(os.path.abspath(server_program), os.path.join(work, "ov5server"))
    server = support.Server(work)
    driver = None
    client = None
    try:
        server.start()
        client = support.SecondClient()
        client.connect()
        started = time.monotonic()
        populate(client)
        print(f"filled the server in {time.monotonic() - started:.1f} s")

        options = webdriver.ChromeOptions()
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--window-size=1400,900", "--enable-precise-memory-info",
                         f"--user-data-dir={os.path.join(work, 'chromium-profile')}"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        wait = WebDriverWait(driver, 60, poll_frequency=0.01)

        def shown(label, value=None):
            def check(d):
                found = d.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"]')
                return found and (value is None or found[0].get_attribute("value") == value)
            return check

        started = time.monotonic()
        driver.get("http://127.0.0.1:2001/console/")
        wait.until(shown("Name of user 1"))
        print(f"page load to the first users shown: {time.monotonic() - started:.2f} s")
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
        heap = driver.execute_script("return performance.memory && performance.memory.usedJSHeapSize")
        if heap:
            print(f"script heap: {heap / 2**20:.0f} MiB")
        if screenshot:
            driver.save_screenshot(screenshot)
        return 0
    finally:
        if driver:
            driver.quit()
        if client:
            client.close()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

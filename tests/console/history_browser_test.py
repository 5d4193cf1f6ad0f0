#!/usr/bin/env python3
"""The console's History view in a real browser against the real ov5server.

Like browser_test.py, the test moves itself into a network namespace of its
own (loopback only) with the server, the browser and a second websocket
client, which makes changes of its own under another name. From the page:
the console's name in the journal is set, a user renamed, the configuration
saved with a comment; the versions list shows who saved it, when and the
comment; the journal shows each change with the right name, filtered by who,
path and time and paged; an entry is undone and the old name comes back; an
undo of a name changed since is refused with the path beside the entry; two
versions are compared (or the page says that the server cannot); the saved
version is restored after confirming, and the page shows it. A server that
keeps no history is named as such.

Usage: history_browser_test.py <ov5server> <console folder> <artifact directory> [chromium|firefox]
Exit code 77 (skipped) without root or without the browser packages.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "devicesim"))
import browser_test as support  # noqa: E402
from lab import skip  # noqa: E402

PAGE_NAME = "Stage desk"
OTHER_NAME = "other-desk"
COMMENT = "before the show"
WHEN = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

# The journal's rows in the page, newest first: id, cells, the error beside it.
kJournalRows = """
return [...document.querySelectorAll('#history-journal-table .body .row')]
    .sort((a, b) => Number(b.dataset.key) - Number(a.dataset.key))
    .map((row) => ({
        id: row.dataset.key,
        cells: [...row.querySelectorAll('[data-field]')].map((cell) => cell.textContent),
        error: row.querySelector('.row-error').textContent,
    }));
"""
kVersionRows = """
return [...document.querySelectorAll('#history-versions-table .body .row')]
    .map((row) => [...row.querySelectorAll('[data-field]')].map((cell) => cell.textContent));
"""
# Sets a field as a person's typing would, for fields (dates) that keys fill differently in each browser.
kSetField = """
const field = document.getElementById(arguments[0]);
field.value = arguments[1];
field.dispatchEvent(new Event('input', { bubbles: true }));
field.dispatchEvent(new Event('change', { bubbles: true }));
"""


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[4:] not in ([], ["chromium"], ["firefox"]):
        print(__doc__)
        return 2
    server_program, console_folder, artifacts = sys.argv[1:4]
    browser = sys.argv[4] if len(sys.argv) == 5 else "chromium"
    if os.geteuid() != 0:
        skip("needs root to run the server in a network namespace")
    try:
        import websockets  # noqa: F401
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError as error:
        skip(f"{error.name} is missing (scripts/setup installs it)")
    missing = support.browser_missing(browser)
    if missing:
        skip(missing)
    support.enter_private_network_namespace()

    os.makedirs(artifacts, exist_ok=True)
    stage = support.Stage(server_program, console_folder, "ov5-console-history-")
    try:
        stage.server.start()
        other = stage.client = support.SecondClient()
        other.connect()
        other.send("[CONNECTION] name", OTHER_NAME)
        other.send("[CONFIG] change admin password", {"oldPassword": "", "newPassword": support.ADMIN_PASSWORD})
        other.send("[CONFIG] request", {"Groups": {"7": {"Name": "Stage"}}, "Users": {"5": {"Name": "Desk"}}})
        other.wait(lambda m: other.get("Users/5/Name") == "Desk", "user 5")

        driver = stage.driver = support.start_browser(browser, stage.work)
        wait = WebDriverWait(driver, 10)

        def by_id(element_id):
            return driver.find_element(By.ID, element_id)

        def control(label):
            return wait.until(lambda d: d.find_element(By.CSS_SELECTOR, f'[aria-label="{label}"]'))

        def text_of(element_id, part, timeout=10):
            WebDriverWait(driver, timeout).until(lambda d: part in d.find_element(By.ID, element_id).text,
                                                 f'"{part}" in #{element_id}, which shows "{by_id(element_id).text}"')

        def shown(element_id):
            return driver.execute_script("return !document.getElementById(arguments[0]).closest('[hidden]')", element_id)

        def journal_rows():
            return driver.execute_script(kJournalRows)

        def journal_row(condition, what):
            found = []

            def look(_):
                found[:] = [row for row in journal_rows() if condition(row)]
                return found

            wait.until(look, f"a journal row with {what}; the rows: {journal_rows()}; {by_id('history-page').text}, {by_id('access').text}")
            return found[0]

        def filter_journal(path="", who="", start="", end=""):
            for field, value in (("path", path), ("who", who), ("from", start), ("to", end)):
                driver.execute_script(kSetField, f"history-filter-{field}", value)
            by_id("history-filter-apply").click()

        def user_name(value):
            by_id("tab-users").click()
            wait.until(lambda d: control("Name of user 5").get_attribute("value") == value,
                       f'user 5 named "{value}" in the page')

        driver.get(f"http://127.0.0.1:{support.PORT}/console/")
        text_of("connection", "Connected")
        # The name is the console's own until the person gives one; it is kept in the browser.
        by_id("tab-history").click()
        assert by_id("history-name").get_attribute("value") == "console"
        assert not by_id("history-save-button").is_enabled(), "saving offered without admin access"
        name = by_id("history-name")
        name.clear()
        name.send_keys(PAGE_NAME, Keys.ENTER)
        text_of("history-name-status", PAGE_NAME)
        assert driver.execute_script("return localStorage.getItem('ov5console.journalName')") == PAGE_NAME
        by_id("admin-password").send_keys(support.ADMIN_PASSWORD, Keys.ENTER)
        text_of("access", "Access: admin")

        # An edit from the page, then a save with a comment.
        by_id("tab-users").click()
        field = control("Name of user 5")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Desk B", Keys.ENTER)
        other.wait(lambda m: other.get("Users/5/Name") == "Desk B", "the page's rename")
        by_id("tab-history").click()
        by_id("history-comment").send_keys(COMMENT)
        by_id("history-save-button").click()
        text_of("history-save-status", "Saved at")
        wait.until(lambda d: any(row[4] == COMMENT for row in d.execute_script(kVersionRows)),
                   f"the saved version in the list: {driver.execute_script(kVersionRows)}")
        saved = next(row for row in driver.execute_script(kVersionRows) if row[4] == COMMENT)
        assert saved[2] == f"{PAGE_NAME} (127.0.0.1)" and saved[3] == "save" and WHEN.match(saved[1]), saved
        saved_id = saved[0]

        # The journal names who made each change; the other client's show its name.
        mine = journal_row(lambda r: r["cells"][4].startswith('Users/5/Name: "Desk" → "Desk B"'), "the page's rename")
        assert mine["cells"][2] == f"{PAGE_NAME} (127.0.0.1)" and WHEN.match(mine["cells"][1]), mine
        theirs = journal_row(lambda r: r["cells"][4].startswith("Groups/7"), "the other client's group")
        assert theirs["cells"][2] == f"{OTHER_NAME} (127.0.0.1)", theirs

        # Filters: by who, by path, by a time range.
        filter_journal(who=OTHER_NAME)
        wait.until(lambda d: journal_rows() and all(OTHER_NAME in r["cells"][2] for r in journal_rows()),
                   f"only the other client's entries: {journal_rows()}")
        filter_journal(path="Users/5/Name")
        wait.until(lambda d: journal_rows() and all("Users/5/Name" in r["cells"][4] for r in journal_rows())
                   and any(r["id"] == mine["id"] for r in journal_rows()), f"only user 5's name: {journal_rows()}")
        filter_journal(start="2001-01-01T00:00", end="2001-12-31T23:59")
        text_of("history-page", "No entries")
        filter_journal(start="2001-01-01T00:00", end="2000-01-01T00:00")
        text_of("history-journal-error", "ends before it starts")
        by_id("history-filter-clear").click()
        journal_row(lambda r: r["id"] == theirs["id"], "all entries again")

        # Undo the page's rename: the old name comes back.
        control(f"Undo entry {mine['id']}").click()
        other.wait(lambda m: other.get("Users/5/Name") == "Desk", "the undone rename")
        text_of("history-journal-status", f"Entry {mine['id']} undone")
        journal_row(lambda r: r["cells"][3] == f"undo of {mine['id']}" and PAGE_NAME in r["cells"][2], "the undo")
        user_name("Desk")

        # A rename the other client changed since cannot be undone: the entry says which path.
        field = control("Name of user 5")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("Desk C", Keys.ENTER)
        other.wait(lambda m: other.get("Users/5/Name") == "Desk C", "the second rename")
        other.send("[CONFIG] request", {"Users": {"5": {"Name": "Desk D"}}})
        user_name("Desk D")
        by_id("tab-history").click()
        second = journal_row(lambda r: r["cells"][4].startswith('Users/5/Name: "Desk" → "Desk C"'), "the second rename")
        control(f"Undo entry {second['id']}").click()
        refused = journal_row(lambda r: r["id"] == second["id"] and r["error"], "the refusal beside the entry")
        assert "Users/5/Name" in refused["error"] and "changed since" in refused["error"], refused
        other.wait(lambda m: other.get("Users/5/Name") == "Desk D", "the other client's name kept")

        # Compare the saved version with now: the summary first, the paths on demand
        # (a server without the command says so instead).
        driver.execute_script(kSetField, "history-compare-from", saved_id)
        driver.execute_script(kSetField, "history-compare-to", "current")
        by_id("history-compare-go").click()
        WebDriverWait(driver, 15).until(
            lambda d: by_id("history-compare-summary").text and shown("history-compare-result")
            or "not available" in by_id("history-compare-status").text,
            "the comparison or the word that the server cannot compare")
        if "not available" in by_id("history-compare-status").text:
            assert by_id("history-compare-status").text == "Compare is not available on this server"
        else:
            assert not shown("history-paths-table"), "the paths shown before they were asked for"
            by_id("history-paths-show").click()
            text_of("history-paths-table", "Users/5/Name")

        # Many changes: the journal comes in pages.
        for n in range(100, 156):
            other.send("[CONFIG] request", {"Groups": {str(n): {"Name": f"Crew {n}"}}})
        other.wait(lambda m: other.get("Groups/155/Name") == "Crew 155", "56 groups")
        wait.until(lambda d: re.match(r"^1–50 of \d+$", by_id("history-page").text)
                   and int(by_id("history-page").text.split(" of ")[1]) >= 60,
                   f"the first page of more than 60 entries, not {by_id('history-page').text}")
        total = int(by_id("history-page").text.split(" of ")[1])
        by_id("history-older").click()
        text_of("history-page", f"51–{min(100, total)} of {total}")
        by_id("history-newer").click()
        text_of("history-page", f"1–50 of {total}")

        # Restore the saved version after confirming: the page shows it.
        control(f"Restore version {saved_id}").click()
        text_of("history-restore-text", COMMENT)
        by_id("history-restore-no").click()
        assert not shown("history-restore-confirm")
        text_of("history-versions-status", "")
        assert "restored" not in by_id("history-versions-status").text, "restored without confirming"
        control(f"Restore version {saved_id}").click()
        by_id("history-restore-yes").click()
        text_of("history-versions-status", f"Version {saved_id} restored")
        other.wait(lambda m: other.get("Users/5/Name") == "Desk B" and other.get("Groups/155") is None,
                   "the restored configuration")
        # A configuration put in place takes the admin access of every front end
        # (its password may differ): the person logs in again to go on.
        text_of("access", "read only")
        by_id("admin-password").send_keys(support.ADMIN_PASSWORD, Keys.ENTER)
        text_of("access", "Access: admin")
        journal_row(lambda r: r["cells"][3] == "restore" and PAGE_NAME in r["cells"][2], "the restore in the journal")
        # The versions the restore kept show their size once the server has written them.
        wait.until(lambda d: len(d.execute_script(kVersionRows)) >= 3
                   and all(row[5] != "being written" for row in d.execute_script(kVersionRows)),
                   f"the kept versions written: {driver.execute_script(kVersionRows)}")
        driver.save_screenshot(os.path.join(artifacts, f"console-history-{browser}.png"))
        user_name("Desk B")

        # A server that keeps no history leaves the page's questions unanswered: the page says so.
        by_id("tab-history").click()
        stage.server.stop()
        text_of("connection", "trying again")
        os.environ["OV5_HISTORY"] = "0"
        stage.server.start()
        text_of("access", "Access: admin")
        text_of("history-versions-status", "this server keeps no history", timeout=15)

        # Every control of the view has a name a screen reader can say.
        unnamed = driver.execute_script("""
            return [...document.querySelectorAll('#panel-history input, #panel-history select, #panel-history button')]
                .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label') && !c.textContent.trim())
                .map((c) => c.outerHTML);""")
        assert not unnamed, f"controls without a label: {unnamed}"
        # The browser reports the connection refused while the server was away.
        problems = [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")
                    and "WebSocket" not in entry["message"] and "ws://" not in entry["message"]]
        assert not problems, f"the browser's console shows errors: {problems}"
        print(f"console history test passed in {browser}")
        return 0
    finally:
        stage.close()


if __name__ == "__main__":
    sys.exit(main())

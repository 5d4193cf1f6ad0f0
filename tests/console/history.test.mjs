// The console's reading of the configuration's history under Node's own
// test runner: who and when, the journal's filters as the server's query,
// its pages, the rows of the journal and the versions, and what a compare
// answer shows.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
    boundedText,
    compareRequest,
    compareResult,
    describeWho,
    formatWhen,
    journalName,
    journalQuery,
    journalRow,
    pageOf,
    undoRefusal,
    versionLabel,
    versionRows,
} from "../../console/history.mjs";

// 2026-12-14 16:05:09.250 UTC
const kTime = Date.UTC(2026, 11, 14, 16, 5, 9, 250);

test("who made a change reads in words, a front end by its name and address", () => {
    const cases = [
        [{ kind: "connection", address: "10.0.0.7", clientType: 1, access: "admin", name: "Stage desk" }, "Stage desk (10.0.0.7)"],
        [{ kind: "connection", address: "10.0.0.7", clientType: 1, access: "admin" }, "10.0.0.7"],
        [{ kind: "connection", name: "" }, "a front end"],
        [{ kind: "file" }, "file loaded at start"],
        [{ kind: "master" }, "master server"],
        [{ kind: "console" }, "server console"],
        [{ kind: "alien" }, "unknown"],
        [null, "unknown"],
        ["console", "unknown"],
    ];
    for (const [who, text] of cases) assert.equal(describeWho(who), text, JSON.stringify(who));
});

test("times read as date and time of day; nothing sensible reads as a dash", () => {
    assert.equal(formatWhen(kTime, "utc"), "2026-12-14 16:05:09");
    assert.equal(formatWhen(Date.UTC(2027, 0, 2, 3, 4, 5), "utc"), "2027-01-02 03:04:05");
    for (const bad of [0, -5, undefined, null, "soon", NaN]) assert.equal(formatWhen(bad, "utc"), "–", String(bad));
    // The page's own zone: the same instant as the Date object shows it.
    const local = new Date(kTime);
    assert.match(formatWhen(kTime), new RegExp(`^${local.getFullYear()}-\\d\\d-\\d\\d \\d\\d:${String(local.getMinutes()).padStart(2, "0")}:09$`));
});

test("the journal's filters become the server's query; a wrong field is named", () => {
    const minute = Date.UTC(2026, 11, 14, 16, 5);
    const cases = [
        [{}, 0, { offset: 0, limit: 50 }],
        [{ path: " /Users/5 ", who: " Stage " }, 100, { path: "Users/5", who: "Stage", offset: 100, limit: 50 }],
        // "to" a minute takes the whole minute, "to" a second the whole second.
        [{ from: "2026-12-14T16:05", to: "2026-12-14T16:05" }, 0, { from: minute, to: minute + 59999, offset: 0, limit: 50 }],
        [{ to: "2026-12-14T16:05:09" }, 0, { to: minute + 9999, offset: 0, limit: 50 }],
        [{ path: "", from: " ", to: "", who: "" }, -3, { offset: 0, limit: 50 }],
    ];
    for (const [filters, offset, payload] of cases)
        assert.deepEqual(journalQuery(filters, offset, 50, "utc"), { payload }, JSON.stringify(filters));

    const wrong = [
        [{ from: "yesterday" }, "from"],
        [{ to: "2026-13-01T00:00" }, "to"],
        [{ from: "2026-12-14T16:06", to: "2026-12-14T16:05" }, "to"],
    ];
    for (const [filters, field] of wrong) {
        const query = journalQuery(filters, 0, 50, "utc");
        assert.equal(query.field, field, JSON.stringify(filters));
        assert.equal(query.payload, undefined);
        assert.match(query.error, field === "from" ? /^From:/ : /^To:/);
    }
    // The server takes at most 1000 a page.
    assert.equal(journalQuery({}, 0, 5000).payload.limit, 1000);
});

test("pages of the journal: where each stands and which pages lie either side", () => {
    const cases = [
        [0, 0, { offset: 0, text: "No entries", previous: null, next: null, last: 0 }],
        [7, 0, { offset: 0, text: "1–7 of 7", previous: null, next: null, last: 0 }],
        [120, 0, { offset: 0, text: "1–50 of 120", previous: null, next: 50, last: 100 }],
        [120, 50, { offset: 50, text: "51–100 of 120", previous: 0, next: 100, last: 100 }],
        [120, 100, { offset: 100, text: "101–120 of 120", previous: 50, next: null, last: 100 }],
        [100, 100, { offset: 50, text: "51–100 of 100", previous: 0, next: null, last: 50 }], // past the end: the last page
        [120, 30, { offset: 30, text: "31–80 of 120", previous: 0, next: 80, last: 100 }],
    ];
    for (const [total, offset, page] of cases) assert.deepEqual(pageOf(total, offset, 50), page, `${total} from ${offset}`);
});

test("journal records as rows: the change in words, who, and whether an undo is offered", () => {
    const who = { kind: "connection", address: "127.0.0.1", clientType: 1, access: "admin", name: "desk" };
    const edit = journalRow({
        id: 12, time: kTime, who, kind: "edit",
        changes: [
            { path: "Users/5/Name", old: "Desk", new: "Desk B" },
            { path: "Users/5/Channels/1/Assign", old: null, new: { Type: 2, Id: 7 } },
        ],
    }, "utc");
    assert.deepEqual(edit, {
        id: 12,
        when: "2026-12-14 16:05:09",
        who: "desk (127.0.0.1)",
        kind: "edit",
        what: 'Users/5/Name: "Desk" → "Desk B" (and 1 more)',
        details: 'Users/5/Name: "Desk" → "Desk B"\nUsers/5/Channels/1/Assign: (none) → {"Type":2,"Id":7}',
        undoable: true,
    });
    const undo = journalRow({ id: 13, time: kTime, who, kind: "undo", undoes: 12, changes: [{ path: "Groups/7", old: { Name: "A" }, new: null }] }, "utc");
    assert.equal(undo.kind, "undo of 12");
    assert.equal(undo.what, 'Groups/7: {"Name":"A"} → (none)');
    const load = journalRow({ id: 14, time: kTime, who: { kind: "file" }, kind: "load", replaced: 3, version: 4 }, "utc");
    assert.deepEqual([load.kind, load.what, load.undoable], ["load", "Whole configuration, kept as version 4", true]);
    const restore = journalRow({ id: 15, time: kTime, who, kind: "restore", replaced: 4, version: 5, restored: 2 }, "utc");
    assert.equal(restore.what, "Version 2 restored (replaced version 4)");
    // A new configuration with nothing before it replaces no version: nothing to undo.
    assert.equal(journalRow({ id: 1, time: kTime, who: { kind: "console" }, kind: "new", replaced: 0, version: 1 }).undoable, false);
    // Long values are cut in the row, whole lines stay in the details.
    const long = journalRow({ id: 2, kind: "edit", changes: [{ path: "Scripts/1/Text", old: "", new: "x".repeat(500) }] });
    assert.ok(long.what.length < 120 && long.what.endsWith("…"), long.what);
    assert.equal(journalRow(null).undoable, false);
});

test("versions newest first, with who, when and comment; their names in a choice", () => {
    const rows = versionRows([
        { id: 1, time: kTime, who: { kind: "console" }, kind: "new", comment: "", textBytes: 900, storedBytes: 400, written: true },
        { id: 3, time: kTime + 1000, who: { kind: "connection", address: "127.0.0.1", name: "desk" }, kind: "save", comment: "before the show", textBytes: 3 << 20, storedBytes: 0, written: false },
        { id: 2, time: kTime + 500, who: null, kind: "load", comment: "x.ov5", textBytes: 4096, storedBytes: 10, written: true },
        "junk",
    ], "utc");
    assert.deepEqual(rows.map((row) => row.id), [3, 2, 1]);
    assert.deepEqual(rows[0], {
        id: 3, when: "2026-12-14 16:05:10", who: "desk (127.0.0.1)", kind: "save", comment: "before the show", size: "3.0 MB", written: false,
    });
    assert.deepEqual([rows[1].who, rows[1].size, rows[2].size], ["unknown", "4 KB", "900 B"]);
    assert.equal(versionLabel(rows[0]), "3 · 2026-12-14 16:05:10 · save · before the show");
    assert.equal(versionLabel(rows[2]), "1 · 2026-12-14 16:05:09 · new");
    assert.deepEqual(versionRows(undefined), []);
});

test("a comparison's request, and what its answer, an error or silence shows", () => {
    assert.deepEqual(compareRequest("3", "current"), { payload: { from: 3, to: "current" } });
    assert.deepEqual(compareRequest("3", "5"), { payload: { from: 3, to: 5 } });
    for (const [from, to] of [["", "current"], ["3", "3"], ["x", "2"], ["3", "-1"]]) assert.ok(compareRequest(from, to).error, `${from} ${to}`);

    const shown = compareResult({
        summary: ["User 5 renamed from Desk to Desk B", "1 group added"],
        paths: [{ path: "Users/5/Name", old: "Desk", new: "Desk B" }, { path: "Groups/9", old: null, new: { Name: "New" } }, { old: 1 }],
    });
    assert.deepEqual(shown, {
        summary: ["User 5 renamed from Desk to Desk B", "1 group added"],
        paths: [
            { path: "Users/5/Name", old: '"Desk"', new: '"Desk B"' },
            { path: "Groups/9", old: "(none)", new: '{"Name":"New"}' },
        ],
        pathsLabel: "Show the 2 changed paths",
    });
    assert.deepEqual(compareResult({ summary: [], paths: [] }).summary, ["No differences"]);
    assert.equal(compareResult({ summary: [], paths: [{ path: "A", old: 1, new: 2 }] }).pathsLabel, "Show the changed path");

    const unavailable = "Compare is not available on this server";
    assert.equal(compareResult({ error: { errorCode: 1, msg: "Unknown command" } }).unavailable, unavailable);
    assert.equal(compareResult(null).unavailable, unavailable); // no answer at all
    const unknown = compareResult({ error: { errorCode: 1006, path: "History/99", msg: "No such version" } });
    assert.equal(unknown.unavailable, undefined);
    assert.equal(unknown.error, "No such version (History/99)");
});

test("a refused undo names the path that changed since", () => {
    const cases = [
        [{ errorCode: 1007, path: "Users/5/Name", msg: 'Changed since: now "Other"' }, 'Not undone: Users/5/Name changed since (now "Other")'],
        [{ errorCode: 1007, path: "Users/5/Name", msg: "Changed since, by journal entry 9" }, "Not undone: Users/5/Name changed since (by journal entry 9)"],
        [{ errorCode: 1007, path: "History/Journal/4", msg: "Nothing to undo" }, "Not undone: Nothing to undo (History/Journal/4)"],
        [{ errorCode: 1006, path: "History/Journal/77", msg: "No such journal entry" }, "Not undone: No such journal entry (History/Journal/77)"],
        [undefined, "Not undone"],
    ];
    for (const [error, text] of cases) assert.equal(undoRefusal(error), text, JSON.stringify(error));
});

test("the name in the journal: trimmed, bounded in bytes, 'console' when none", () => {
    assert.equal(journalName(null), "console");
    assert.equal(journalName("   "), "console");
    assert.equal(journalName("  Stage desk "), "Stage desk");
    const long = journalName("ä".repeat(40)); // 80 bytes of UTF-8
    assert.equal(long, "ä".repeat(32));
    assert.equal(boundedText("abcä", 4), "abc"); // never half a character
});

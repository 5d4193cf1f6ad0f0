// The console's protocol module under Node's test runner: frames, the
// challenge answer, merging updates into the model, and the connection's
// login and reconnection against a fake socket.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { md5Hex } from "../../console/md5.mjs";
import {
    ConfigModel,
    Connection,
    challengeAnswer,
    decodeText,
    describeError,
    describeId,
    encodeText,
    memberKeys,
    parseFrame,
} from "../../console/protocol.mjs";

test("md5 matches the reference digest, across block boundaries and multi-byte text", () => {
    for (const text of ["", "1234k7Rq2vLx9Tw", "x".repeat(55), "x".repeat(56), "y".repeat(64), "Bühne ✓"]) {
        assert.equal(md5Hex(text), createHash("md5").update(text).digest("hex"), JSON.stringify(text));
    }
});

test("frames: arrays and single messages are read, malformed input yields nothing", () => {
    const cases = [
        ['[\n{ "type":"[CHALLENGE] value","payload":1234}\n]', [{ type: "[CHALLENGE] value", payload: 1234 }]],
        ['{"type":"[FILE] save","payload":{}}', [{ type: "[FILE] save", payload: {} }]],
        ['[{"type":"a","payload":null},{"type":"b"},{"payload":1},7]', [{ type: "a", payload: null }]],
        ["[", []],
        ["", []],
        ["null", []],
    ];
    for (const [text, expected] of cases) assert.deepEqual(parseFrame(text), expected, text);
});

test("the challenge answer is the digest of the number followed by the key, as a front end", () => {
    const answer = JSON.parse(challengeAnswer(1234, "k7Rq2vLx9Tw"));
    assert.deepEqual(answer, {
        type: "[CHALLENGE] return",
        payload: { md5: createHash("md5").update("1234k7Rq2vLx9Tw").digest("hex"), type: 1 },
    });
});

function loadedModel() {
    const model = new ConfigModel();
    model.apply({
        type: "[CONFIG] complete",
        payload: {
            Users: {
                keys: ["2", "10", "5"],
                2: { myId: "2", Name: "Ann", Color: 1, Channels: { 1: { Assign: { Type: 0, Id: 0 } } } },
                5: { myId: "5", Name: "Bob", Color: 0 },
                10: { myId: "10", Name: "Cy", Color: 0 },
            },
            Groups: { keys: ["3"], 3: { myId: "3", Name: "Stage" } },
            Footer: { Config: { badge: 0, text: "Unnamed" } },
        },
    });
    model.apply({ type: "[TREE] complete", payload: { Users: { badge: 0, 2: { badge: 1 } } } });
    return model;
}

test("model: complete messages replace and add, members come in number order", () => {
    const model = loadedModel();
    assert.equal(model.loaded, true);
    assert.deepEqual(memberKeys(model.root.Users), ["2", "5", "10"]);
    assert.equal(model.get("Users/2/badge"), 1);
    assert.equal(model.get("Users/2/Name"), "Ann");
    assert.equal(model.get("Users/99/Name"), undefined);
});

test("model: updates merge member by member and report exactly what they touched", () => {
    const model = loadedModel();
    const changes = model.apply({
        type: "[CONFIG] update",
        payload: { Users: { 2: { Name: "Anna", Channels: { 1: { Assign: { Type: 2, Id: 3 } } } } } },
    });
    assert.equal(model.get("Users/2/Name"), "Anna");
    assert.deepEqual(model.get("Users/2/Channels/1/Assign"), { Type: 2, Id: 3 });
    assert.equal(model.get("Users/2/Color"), 1, "untouched siblings stay");
    assert.deepEqual([...changes.paths].sort(), ["Users/2/Channels/1/Assign/Id", "Users/2/Channels/1/Assign/Type", "Users/2/Name"]);
    assert.deepEqual([...changes.members("Users")], ["2"]);
    assert.deepEqual([...changes.members("Users/2/Channels")], ["1"]);
    assert.equal(changes.membership("Users"), false);
    assert.equal(changes.touches("Groups"), false);
    assert.equal(changes.touches("Users/2"), true);
});

test("model: members come and go by null, by a shorter key list, and by new members", () => {
    const model = loadedModel();
    // Soft deletion: the member is sent once as null.
    let changes = model.apply({ type: "[CONFIG] update", payload: { Users: { keys: ["2", "10"], 5: null } } });
    assert.deepEqual(memberKeys(model.root.Users), ["2", "10"]);
    assert.equal(changes.membership("Users"), true);
    // Immediate deletion ("[CONFIG] delete"): only the key list tells.
    changes = model.apply({ type: "[CONFIG] update", payload: { Users: { keys: ["2"] } } });
    assert.deepEqual(memberKeys(model.root.Users), ["2"]);
    assert.equal(model.root.Users["10"], undefined);
    assert.deepEqual([...changes.members("Users")], ["10"]);
    // A new member arrives whole after the key list that names it.
    changes = model.apply({
        type: "[CONFIG] update",
        payload: { Users: { keys: ["2", "7"], 7: { myId: "7", Name: "Dee" } } },
    });
    assert.deepEqual(memberKeys(model.root.Users), ["2", "7"]);
    assert.equal(changes.membership("Users"), true);
    // Non-member children of a node with keys are never pruned.
    model.apply({ type: "[CONFIG] update", payload: { Users: { keys: [] } } });
    assert.equal(model.root.Users.badge, 0);
});

test("model: the changes of one text add up, and a complete message among them marks everything", () => {
    const model = loadedModel();
    const changes = model.apply({ type: "[CONFIG] update", payload: { Users: { keys: ["2"] } } });
    changes.merge(model.apply({ type: "[CONFIG] update", payload: { Users: { 2: { Name: "Bea" } } } }));
    assert.deepEqual([...changes.members("Users")].sort(), ["10", "2", "5"]);
    assert.equal(changes.membership("Users"), true);
    changes.merge(model.apply({ type: "[TREE] complete", payload: { Users: { 2: { badge: 1 } } } }));
    assert.equal(changes.full, true);
    assert.equal(changes.touches("Groups"), true);
    assert.equal(changes.paths.size, 0, "single paths are of no use once everything is redrawn");
});

test("model: levels and access levels", () => {
    const model = loadedModel();
    const changes = model.apply({ type: "[LEVEL] update", payload: { Users: { 2: { audioLevel: [-20, -5, 0] } } } });
    assert.deepEqual(model.get("Users/2/audioLevel"), [-20, -5, 0]);
    assert.equal(changes.touches("Users/2/audioLevel"), true);
    model.apply({ type: "[CONNECTION] update", payload: { AccessLevel: { AdminAccess: 1, ConfigAccess: 1 } } });
    assert.deepEqual(model.access, { AdminAccess: 1, ConfigAccess: 1 });
    assert.equal(model.apply({ type: "[CONNECTION] error", payload: {} }), null);
});

test("texts for identifiers and errors", () => {
    const model = loadedModel();
    assert.equal(describeId({ Type: 2, Id: 3 }, model.root), "Group 3: Stage");
    assert.equal(describeId({ Type: 1, Id: 5 }, model.root), "User 5: Bob");
    assert.equal(describeId({ Type: 3, Id: 9 }, model.root), "Room 9");
    assert.equal(describeId({ Type: 0, Id: 0 }, model.root), "none");
    assert.equal(describeError({ errorCode: 2, path: "AdminPassword", msg: "" }), "Wrong password (at AdminPassword)");
    assert.equal(describeError({ errorCode: 1, path: "", msg: "json request failed" }),
        "The server did not accept the request: json request failed");
    assert.match(describeError({ errorCode: 7, path: "Users", msg: "" }), /limit.*\(at Users\)/);
});

test("script texts survive the Base64 round trip, multi-byte characters included", () => {
    for (const text of ["", "x = 5\n", "// Bühne ✓\ny = 1\n"]) assert.equal(decodeText(encodeText(text)), text);
    assert.equal(decodeText("eCA9IDUKeSA9IAo="), "x = 5\ny = \n");
    assert.equal(decodeText("%%%"), "");
});

// A socket the test drives by hand.
class FakeSocket {
    static made = [];
    constructor(url) {
        this.url = url;
        this.sent = [];
        this.closed = false;
        FakeSocket.made.push(this);
    }
    send(text) {
        this.sent.push(JSON.parse(text));
    }
    close() {
        this.closed = true;
        this.onclose?.();
    }
    deliver(text) {
        this.onmessage({ data: text });
    }
}

test("connection: answers the challenge, passes messages on, and reconnects with growing delays", () => {
    FakeSocket.made = [];
    const timers = [];
    const received = [];
    const states = [];
    const connection = new Connection({
        url: "ws://server/",
        key: "KEY",
        WebSocketClass: FakeSocket,
        onMessage: (message) => received.push(message.type),
        onFrame: () => received.push("end of frame"),
        onState: (state) => states.push(state),
        minDelayMs: 100,
        maxDelayMs: 300,
        timers: { set: (f, ms) => timers.push({ f, ms }), clear: () => {} },
    });
    connection.open();
    const first = FakeSocket.made[0];
    assert.equal(connection.send("[FILE] save", {}), false, "nothing is sent before the login");
    first.deliver('[{"type":"[CHALLENGE] value","payload":77}]');
    assert.deepEqual(first.sent[0].payload, { md5: createHash("md5").update("77KEY").digest("hex"), type: 1 });
    first.deliver('[{"type":"[CHALLENGE] complete","payload":true},{"type":"[CONNECTION] complete","payload":{}}]');
    received.length = 0;
    first.deliver('[{"type":"[CONFIG] complete","payload":{}},{"type":"[TREE] complete","payload":{}}]');
    assert.deepEqual(received, ["[CONFIG] complete", "[TREE] complete", "end of frame"], "one draw for both");
    assert.equal(connection.send("[FILE] save", {}), true);
    assert.deepEqual(first.sent[1], { type: "[FILE] save", payload: {} });

    // The server goes away: each failed try waits longer, up to the bound.
    first.onclose();
    assert.equal(connection.state, "waiting");
    for (const expected of [100, 200, 300, 300]) {
        const timer = timers.shift();
        assert.equal(timer.ms, expected);
        timer.f();
        FakeSocket.made.at(-1).onclose();
    }
    // A successful login starts the delays from the beginning again.
    timers.shift().f();
    const back = FakeSocket.made.at(-1);
    back.deliver('[{"type":"[CHALLENGE] value","payload":1},{"type":"[CHALLENGE] complete","payload":true}]');
    assert.equal(connection.state, "online");
    back.onclose();
    assert.equal(timers.shift().ms, 100);

    // Closing on purpose stops reconnecting.
    connection.close();
    assert.equal(timers.length, 0);
    assert.ok(states.includes("login") && states.includes("online"));
});

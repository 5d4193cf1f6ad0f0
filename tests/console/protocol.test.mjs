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
    GradualReader,
    challengeAnswer,
    crossesTheNetworkInClear,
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
    // A message that only repeats the code's own text is not said twice.
    const mismatch = "Encryption does not match on all devices in the network";
    assert.equal(describeError({ errorCode: 1003, path: "", msg: mismatch }), mismatch);
    const notSaved = { errorCode: 1005, path: "/srv/ov5/.temp.ov5", msg: "File could not be written: Disk quota exceeded" };
    assert.equal(describeError(notSaved), "Not saved: File could not be written: Disk quota exceeded (at /srv/ov5/.temp.ov5)");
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

test("gradual reading builds the same value as JSON.parse, whatever the slices, and refuses what is not JSON", () => {
    const texts = [
        '[\n{ "type":"[CONFIG] complete","payload":{"Users":{"keys":["1","2"],"1":{"myId":"1","Name":"A } ] { [","Channels":{"1":{"Level":{"Value":-1.5e3}}}},"2":{"myId":"2","Name":"quote \\" and \\\\","x":[true,false,null,[[]],{}]}},"Empty":{},"List":[],"Flag":true}},\n{ "type":"[TREE] complete","payload":{"Users":{"1":{"audioLevel":{"Value":3}}}}}\n]',
        '{"type":"[CONFIG] update","payload":{"k\\"ey":{"ü\\u00fc":"\\\\"},"n":0,"s":"ends in backslash\\\\"}}',
        '[ { "type" : "a" , "payload" : [ 1 , "2" , { "deep" : [ 3 ] } ] } ]',
        '[]',
        '"just a string"',
        "42",
    ];
    for (const text of texts) {
        for (const budget of [1, 3, 17, text.length]) {
            const reader = new GradualReader(text);
            let slices = 0;
            while (!reader.step(budget)) assert.ok(++slices < text.length + 2, "each slice moves on");
            assert.deepEqual(reader.value, JSON.parse(text), `${text} in slices of ${budget}`);
        }
    }
    for (const text of ["[", '[{"a":1}', '{"a" 1}', '[{"a":1]]', '[1] x', ""]) {
        assert.throws(() => {
            const reader = new GradualReader(text);
            while (!reader.step(4));
        }, SyntaxError, text);
    }
});

test("connection: a long text is read in slices; updates that come meanwhile are applied at once and win over it", () => {
    FakeSocket.made = [];
    const tasks = [];
    const model = new ConfigModel();
    const events = [];
    const connection = new Connection({
        url: "ws://server/",
        key: "KEY",
        WebSocketClass: FakeSocket,
        onMessage: (message) => {
            events.push(message.type);
            model.apply(message);
        },
        onFrame: () => events.push("frame"),
        onProgress: (sections, fraction) => events.push(`progress ${[...sections].join(",")} ${fraction === 1 ? "all" : "part"}`),
        timers: { set: () => {}, clear: () => {}, next: (work) => tasks.push(work) },
        gradualChars: 120,
        sliceChars: 60,
    });
    connection.open();
    const socket = FakeSocket.made[0];
    socket.deliver('[{"type":"[CHALLENGE] value","payload":1},{"type":"[CHALLENGE] complete","payload":true}]');
    const users = {};
    for (let i = 1; i <= 6; ++i) users[i] = { myId: String(i), Name: `User ${i}` };
    const whole = JSON.stringify([
        { type: "[CONFIG] complete", payload: { Settings: { Name: "Show" }, Users: { keys: Object.keys(users), ...users } } },
        { type: "[TREE] complete", payload: { Users: { 6: { audioLevel: 0 } } } },
    ]);
    events.length = 0;
    socket.deliver(whole);
    assert.equal(events[0], "[CONFIG] complete", "handed on as soon as its payload starts");
    assert.ok(model.root.Settings && !model.root.Users?.[6], "the payload fills while it is read");
    // A rename of a user not read yet and one already read, while the text is read.
    socket.deliver('[{"type":"[CONFIG] update","payload":{"Users":{"6":{"Name":"Renamed 6"},"1":{"Name":"Renamed 1"}}}}]');
    assert.equal(model.get("Users/1/Name"), "Renamed 1", "shows at once where the model has the member");
    while (tasks.length > 0) tasks.shift()();
    assert.deepEqual(events.filter((e) => !e.startsWith("progress") && e !== "frame"), [
        "[CONFIG] complete", "[CONFIG] update", "[TREE] complete", "[CONFIG] update",
    ]);
    assert.equal(events.at(-1), "frame");
    assert.ok(events.some((e) => e.startsWith("progress Users")));
    assert.equal(model.get("Users/6/Name"), "Renamed 6");
    assert.equal(model.get("Users/1/Name"), "Renamed 1");
    assert.equal(model.get("Users/6/audioLevel"), 0);
    assert.deepEqual(Object.keys(model.root.Users).length, 7);

    // A long update that comes while a long text is read waits its turn.
    events.length = 0;
    socket.deliver(whole);
    const long = "Renamed by a long update ".repeat(6);
    socket.deliver(JSON.stringify([{ type: "[CONFIG] update", payload: { Users: { 2: { Name: long } } } }]));
    assert.equal(model.get("Users/2/Name"), undefined, "not before the text read before it");
    while (tasks.length > 0) tasks.shift()();
    assert.equal(model.get("Users/2/Name"), long);
    assert.deepEqual(events.filter((e) => e.startsWith("[")), ["[CONFIG] complete", "[TREE] complete", "[CONFIG] update"]);

    // A text still being read when the socket goes is dropped.
    events.length = 0;
    socket.deliver(whole);
    socket.onclose();
    while (tasks.length > 0) tasks.shift()();
    assert.deepEqual(events.filter((e) => e.startsWith("[")), ["[CONFIG] complete"]);
});

test("a page over plain HTTP from another machine is told that passwords cross in clear", () => {
    const cases = [
        ["http:", "10.0.1.5", true],
        ["http:", "studio-a.local", true],
        ["https:", "10.0.1.5", false],
        ["http:", "localhost", false],
        ["http:", "127.0.0.1", false],
        ["http:", "[::1]", false],
        ["http:", "127example.com", true],
    ];
    for (const [protocol, hostname, warned] of cases)
        assert.equal(crossesTheNetworkInClear({ protocol, hostname }), warned, `${protocol}//${hostname}`);
});

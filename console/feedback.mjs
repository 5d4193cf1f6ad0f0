// How the console tells the end of long work, free of the page: the
// progress of a firmware update from the state the server keeps for a
// network item or a USB beltpack, and the list of messages from the server,
// whose entries go when what they said no longer holds.

// How long a device may take to start an update the page asked for before
// the page says it did not (the server ignores a device in the wrong state
// or without an image of its platform without a word).
export const kUpdateStartMs = 15000;
// How long after it ended an update's outcome still shows as a full bar.
export const kOutcomeShownMs = 10 * 60 * 1000;

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The running update's step from the firmware text the server shows in its
// place: [percent, words].
function runningStep(firmwareName) {
    const text = String(firmwareName ?? "");
    const writing = /^Writing: (\d+)%/.exec(text);
    if (writing) return [Math.min(100, Number(writing[1])), `Writing ${Math.min(100, Number(writing[1]))}%`];
    if (text === "Connecting") return [0, "Connecting"];
    if (text === "Erasing") return [0, "Erasing"];
    if (text === "Disconnecting" || text === "Ready") return [100, "Finishing"];
    return [0, "Updating"];
}

// The state of a device's firmware update as a bar shows it:
// { state, percent, text } with state "running", "done", "failed",
// "waiting" (asked, not started yet) or "not-started", percent 0..100 or
// null; or null when there is nothing to show (no update asked here, none
// running and none ended lately). `request` is what the page asked:
// { at (ms since 1970), sawRunning, refused (the server's reason, when it
// refused the update) }; `now` in ms since 1970.
export function updateProgress(device, request, now) {
    if (!isObject(device)) return null;
    const status = Number(device.status);
    if (status === 20) {
        const [percent, text] = runningStep(device.firmwareName);
        return { state: "running", percent, text };
    }
    const last = isObject(device.lastUpdate) ? device.lastUpdate : {};
    const endedMs = Number(last.time) * 1000;
    const ended = ["done", "failed"].includes(last.result);
    // An outcome answers the request when the update ran since, or it ended
    // after the request was sent (a short update may pass between two pushes).
    const answers = ended && (!request || request.sawRunning || (Number.isFinite(endedMs) && endedMs >= request.at - 1000));
    if (answers && (request || (Number.isFinite(endedMs) && now - endedMs <= kOutcomeShownMs))) {
        if (last.result === "done") return { state: "done", percent: 100, text: "Update done" };
        return { state: "failed", percent: null, text: last.reason ? `Update failed: ${last.reason}` : "Update failed" };
    }
    if (!request) return null;
    if (request.refused && !request.sawRunning) return { state: "not-started", percent: null, text: `Not started: ${request.refused}` };
    // A beltpack restarts after its last block; its outcome follows.
    if (request.sawRunning && status === -6) return { state: "running", percent: 100, text: "Restarting" };
    if (request.sawRunning) return { state: "running", percent: 100, text: "Finishing" };
    if (now - request.at > kUpdateStartMs)
        return { state: "not-started", percent: null, text: "Not started: the device took no update" };
    return { state: "waiting", percent: null, text: "Waiting for the device" };
}

// The messages from the server, newest first, each with the topic it is
// about ("" for none) so that it can go when that no longer holds.
export class MessageLog {
    constructor(limit = 20) {
        this.limit = limit;
        this.entries = [];
        this.next = 1;
    }

    // Adds a message; an equal message on the same topic replaces the older one.
    add(text, topic = "", time = Date.now()) {
        this.entries = this.entries.filter((entry) => !(entry.topic === topic && entry.text === text));
        const entry = { id: this.next++, text, topic, time };
        this.entries.unshift(entry);
        this.entries.length = Math.min(this.entries.length, this.limit);
        return entry;
    }

    // Drops the messages whose topic `holds` no longer; true when any went.
    retire(holds) {
        const before = this.entries.length;
        this.entries = this.entries.filter((entry) => entry.topic === "" || holds(entry.topic));
        return this.entries.length !== before;
    }

    clear() {
        this.entries = [];
    }
}

// The topic of a server error for the message list: "keys" for a key
// disagreement, "Collection/key" for an error against a device object.
export function messageTopic(error, target) {
    if (isObject(error) && Number(error.errorCode) === 1003) return "keys";
    return target ? `${target.collection}/${target.key}` : "";
}

#!/usr/bin/env python3
"""A stand-in for the cloud support service in tests: a websocket server over
TLS that plays the relay between a supported server and its remote clients.

Contract (every message one compact JSON object in one websocket text frame):

- A server announces itself with {"type":"[SUPPORT] request","payload":<login
  name>} and is answered {"type":"[SUPPORT] connection","payload":<id>}: its
  connection identifier.
- A remote client (the support relay program) joins a server with
  {"type":"[SUPPORT] join","payload":"<server id>:<name>"}; it is answered
  {"type":"[SUPPORT] connection","payload":<its own id>} and the server hears
  {"type":"[SUPPORT] remote joined","payload":"<client id>:<name>"}. A join of
  a server that is not there is answered with "[SUPPORT] closed" and closed.
- {"destination":<id>,"payload":X} from a server goes to that client as
  {"source":<server id>,"payload":X}, one frame per message: a payload that
  is a list of messages (the server's array envelope) becomes one frame for
  each of them, in order; from a client (whose destination is
  always "location", its server) it goes to the server as
  {"source":<client id>,"payload":X}. Frames to nobody are dropped.
- {"type":"[SUPPORT] close remote","payload":<client id>} from a server closes
  that client. A client that goes is announced to its server with
  {"type":"[SUPPORT] remote left","payload":<client id>}; a server that goes
  takes its clients with it.

Identifiers are "s" or "c" and a number: never ":", "/" or ".".

Any other text (before a connection announced itself as a server or client)
is echoed, and the text "close" closes that connection in order: the event
loop's own tests use this. On SIGUSR1 the relay closes every server link in
order (the cue for tests of a service that goes away).

It listens on 127.0.0.1 and prints "READY <pid>" on standard output once it
accepts connections, so a test can wait for that line instead of sleeping.
The certificate and key are made by the test (openssl), so the test decides
which authority signed them and which host name they carry.

Needs Python 3 and python3-websockets (Debian).
"""
import argparse
import asyncio
import itertools
import json
import os
import signal
import ssl
import sys

import websockets

LOCATION = "location"


def message(**members):
    return json.dumps(members, separators=(",", ":"))


class Relay:
    def __init__(self):
        self.numbers = itertools.count(1)
        self.servers = {}  # id -> websocket
        self.clients = {}  # id -> (websocket, server id)

    def new_id(self, kind):
        return "%s%d" % (kind, next(self.numbers))

    async def send(self, websocket, text):
        try:
            await websocket.send(text)
        except websockets.exceptions.ConnectionClosed:
            pass

    async def serve(self, websocket, path=None):
        role = None  # ("server", id) or ("client", id)
        try:
            async for text in websocket:
                if role is None:
                    role = await self.first(websocket, text)
                    if role == "closed":
                        return
                    continue
                await self.route(role, text)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            await self.gone(role)

    async def first(self, websocket, text):
        """Handles a message of a connection that has not said what it is."""
        document = decode(text)
        kind = document.get("type") if document else None
        payload = document.get("payload") if document else None
        if kind == "[SUPPORT] request":
            own = self.new_id("s")
            self.servers[own] = websocket
            await self.send(websocket, message(type="[SUPPORT] connection", payload=own))
            return ("server", own)
        if kind == "[SUPPORT] join" and isinstance(payload, str):
            server, _, name = payload.partition(":")
            if server not in self.servers:
                await self.send(websocket, message(type="[SUPPORT] closed", payload="no such server"))
                await websocket.close(code=1000)
                return "closed"
            own = self.new_id("c")
            self.clients[own] = (websocket, server)
            await self.send(websocket, message(type="[SUPPORT] connection", payload=own))
            await self.send(self.servers[server], message(type="[SUPPORT] remote joined", payload=own + ":" + name))
            return ("client", own)
        if text == "close":
            await websocket.close(code=1000)
            return "closed"
        await self.send(websocket, text)
        return None

    async def route(self, role, text):
        kind, own = role
        document = decode(text)
        if document is None:
            return
        if kind == "server":
            if document.get("type") == "[SUPPORT] close remote":
                client = self.clients.get(document.get("payload"))
                if client and client[1] == own:
                    await client[0].close(code=1000)
                return
            client = self.clients.get(document.get("destination"))
            if client and client[1] == own and "payload" in document:
                # A server's text to a client is a list of messages, as its
                # local front ends get it: the client gets one frame each.
                payload = document["payload"]
                for part in payload if isinstance(payload, list) else [payload]:
                    await self.send(client[0], wrap_source(own, {"payload": part}))
            return
        entry = self.clients.get(own)
        if entry and document.get("destination") == LOCATION and "payload" in document:
            server = self.servers.get(entry[1])
            if server:
                await self.send(server, wrap_source(own, document))

    async def gone(self, role):
        if not isinstance(role, tuple):
            return
        kind, own = role
        if kind == "client":
            entry = self.clients.pop(own, None)
            server = self.servers.get(entry[1]) if entry else None
            if server:
                await self.send(server, message(type="[SUPPORT] remote left", payload=own))
            return
        self.servers.pop(own, None)
        for client, (websocket, server) in list(self.clients.items()):
            if server == own:
                await websocket.close(code=1000)

    async def close_servers(self):
        for websocket in list(self.servers.values()):
            await websocket.close(code=1000)


def decode(text):
    """The message as a dict, or None for anything but a JSON object."""
    if not isinstance(text, str):
        return None
    try:
        document = json.loads(text)
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


def wrap_source(source, document):
    # The payload travels as the sender wrote it.
    return '{"source":%s,"payload":%s}' % (json.dumps(source), json.dumps(document["payload"], separators=(",", ":")))


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True, help="PEM certificate chain of the relay")
    parser.add_argument("--key", required=True, help="PEM private key of the relay")
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    relay = Relay()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, lambda: asyncio.ensure_future(relay.close_servers()))
    # No bound of its own: the bounds under test are the client's.
    async with websockets.serve(relay.serve, "127.0.0.1", arguments.port, ssl=context, max_size=None,
                                ping_interval=None):
        print("READY", os.getpid(), flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

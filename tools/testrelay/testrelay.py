#!/usr/bin/env python3
"""A stand-in for the cloud support service in tests: a websocket server over
TLS that echoes every message it receives, one frame per message, and closes
the connection in order when a message is exactly the text "close".

It listens on 127.0.0.1 and prints "READY <pid>" on standard output once it
accepts connections, so a test can wait for that line instead of sleeping.
The certificate and key are made by the test (openssl), so the test decides
which authority signed them and which host name they carry.

Needs Python 3 and python3-websockets (Debian).
"""
import argparse
import asyncio
import os
import ssl
import sys

import websockets


async def serve_client(websocket, path=None):
    try:
        async for message in websocket:
            if message == "close":
                await websocket.close(code=1000)
                return
            await websocket.send(message)
    except websockets.exceptions.ConnectionClosed:
        pass


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True, help="PEM certificate chain of the relay")
    parser.add_argument("--key", required=True, help="PEM private key of the relay")
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    # No bound of its own: the bounds under test are the client's.
    async with websockets.serve(serve_client, "127.0.0.1", arguments.port, ssl=context, max_size=None,
                                ping_interval=None):
        print("READY", os.getpid(), flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

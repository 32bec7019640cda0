#!/usr/bin/python3
"""Publishes to a nubo topic from outside nubo, straight into the Redis the nodes share.

    publish.py --redis redis://127.0.0.1:6379 --room lobby --text "hello from Python"

Every member of the chat room on every node gets the notify "/message" with
{"room": ..., "from": ..., "text": ...}, as if a member had said it. Needs Debian's
python3-redis. The payload format is described in docs/scaling.md ("Publishing from other
services").
"""
import argparse
import json
import os
import sys

import redis

VERSION = 1
# Nodes skip only publications carrying their own id; any other 16 bytes will do.
PUBLISHER_ID = b"\0" * 16


def envelope(method: str, body: bytes) -> bytes:
    m = method.encode()
    if not 1 <= len(m) <= 127:
        raise ValueError("a method is 1 to 127 bytes")
    return bytes([VERSION]) + PUBLISHER_ID + bytes([len(m)]) + m + body


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--redis", default="redis://127.0.0.1:6379",
                   help="the nodes' Redis (the password may come from NUBO_BROKER_PASSWORD)")
    p.add_argument("--prefix", default="nubo:", help="the nodes' channel prefix")
    p.add_argument("--room", required=True)
    p.add_argument("--text", required=True)
    p.add_argument("--sender", default="python")
    a = p.parse_args()
    r = redis.Redis.from_url(a.redis, password=os.environ.get("NUBO_BROKER_PASSWORD") or None)
    body = json.dumps({"room": a.room, "from": a.sender, "text": a.text}).encode()
    nodes = r.publish(a.prefix + a.room, envelope("/message", body))
    print(f"published to {nodes} node(s) with members in {a.room!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

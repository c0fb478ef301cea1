#!/usr/bin/env python3
"""An independent reader and writer of the at-rest database file, the queued payload and the
master-key backup, written from docs/formats.md alone (python3-cryptography), so that the C++ code
and this script check each other.

  sealed_formats.py open  MASTER_HEX ACCOUNT_ID SEALED_FILE PLAIN_OUT
  sealed_formats.py seal  MASTER_HEX ACCOUNT_ID PLAIN_FILE SEALED_OUT
  sealed_formats.py queue-open MASTER_HEX STORED_TEXT        (prints the payload)
  sealed_formats.py backup-open DEVICE_ID BACKUP_JSON_FILE    (prints the key as hex)
"""
import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def hkdf(ikm: bytes, salt: bytes, info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def file_key(master: bytes, account: int) -> bytes:
    return hkdf(master, b"rlqd-v7", struct.pack(">q", account))


def open_sealed(master: bytes, account: int, data: bytes) -> bytes:
    if len(data) < 33:
        raise SystemExit("too short")
    if data[0:4] != b"CVDB" or data[4] != 1:
        raise SystemExit("bad header")
    nonce, body = data[5:17], data[17:]
    return AESGCM(file_key(master, account)).decrypt(nonce, body, None)


def seal(master: bytes, account: int, plain: bytes) -> bytes:
    nonce = os.urandom(12)
    return b"CVDB" + bytes([1]) + nonce + AESGCM(file_key(master, account)).encrypt(nonce, plain, None)


def main(argv):
    cmd = argv[1]
    if cmd == "open":
        master, account, src, out = bytes.fromhex(argv[2]), int(argv[3]), argv[4], argv[5]
        with open(src, "rb") as f:
            plain = open_sealed(master, account, f.read())
        with open(out, "wb") as f:
            f.write(plain)
    elif cmd == "seal":
        master, account, src, out = bytes.fromhex(argv[2]), int(argv[3]), argv[4], argv[5]
        with open(src, "rb") as f:
            sealed = seal(master, account, f.read())
        with open(out, "wb") as f:
            f.write(sealed)
    elif cmd == "queue-open":
        master, stored = bytes.fromhex(argv[2]), argv[3]
        assert stored.startswith("q1:")
        blob = base64.b64decode(stored[3:], validate=True)
        key = hkdf(master, b"rlqd-spool-v7", b"sync-deferred-payload")
        sys.stdout.write(AESGCM(key).decrypt(blob[:12], blob[12:], None).decode("utf-8"))
    elif cmd == "backup-open":
        device_id, path = argv[2], argv[3]
        with open(path, "rb") as f:
            record = json.loads(f.read())
        blob = base64.b64decode(record["encrypted_key"], validate=True)
        kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=b"tnvq-gadget-pin-z7", iterations=100000)
        key = kdf.derive(device_id.encode("utf-8"))
        hex_text = AESGCM(key).decrypt(blob[:12], blob[12:], None).decode("utf-8")
        assert len(hex_text) == 64 and hex_text == hex_text.lower()
        sys.stdout.write(hex_text)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)

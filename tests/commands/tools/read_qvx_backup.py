#!/usr/bin/python3
"""An independent reader of ".qvx_bak" backup files, written from the byte layout alone.

usage: read_qvx_backup.py BACKUP PASSWORD OUT [CLOUD_SALT_HEX]

Writes the decrypted database to OUT. Exits 1 with a message on standard error when the file is
not a version 2 or 3 backup, or when it does not authenticate.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def main(argv):
    path, password, out = argv[1], argv[2].encode("utf-8"), argv[3]
    cloud_salt = bytes.fromhex(argv[4]) if len(argv) > 4 else None
    data = open(path, "rb").read()
    if len(data) < 49 or data[0:4] != b"QVXK":
        sys.exit("not a backup file")
    version, salt, nonce, sealed = data[4], data[5:21], data[21:33], data[33:]
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=600000).derive(password)
    if version == 3:
        if cloud_salt is None or len(cloud_salt) != 32:
            sys.exit("version 3 needs the 32-byte cloud salt")
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=cloud_salt, info=b"backup_v3").derive(key)
    elif version != 2:
        sys.exit("unsupported version %d" % version)
    plain = AESGCM(key).decrypt(nonce, sealed, None)
    with open(out, "wb") as f:
        f.write(plain)


if __name__ == "__main__":
    main(sys.argv)

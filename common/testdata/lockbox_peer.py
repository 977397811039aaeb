#!/usr/bin/python3
"""An independent reader and writer of lockbox files, built only from the file format:

    keys(name, encrypted_data, algorithm, created_at, description), WAL journal;
    encrypted_data = salt (16) || nonce (12) || AES-256-GCM ciphertext || tag (16);
    key = Argon2id v19 (65536 KiB, 3 passes, 4 lanes, 32 bytes) over the passphrase and salt.

Commands (all binary values as hex, results as one JSON object on standard output):
    derive PASSPHRASE SALT                   -> {"key": ...}
    read DB PASSPHRASE NAME                  -> {"journal_mode", "columns", "sentinel", "value"}
    write DB PASSPHRASE NAME VALUE           -> {} (stores VALUE sealed under PASSPHRASE)
"""
import json
import os
import sqlite3
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def derive(passphrase: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(passphrase, salt, time_cost=3, memory_cost=65536, parallelism=4,
                           hash_len=32, type=Type.ID, version=19)


def open_blob(passphrase: bytes, blob: bytes) -> bytes:
    salt, nonce, sealed = blob[:16], blob[16:28], blob[28:]
    return AESGCM(derive(passphrase, salt)).decrypt(nonce, sealed, None)


def seal(passphrase: bytes, value: bytes) -> bytes:
    salt, nonce = os.urandom(16), os.urandom(12)
    return salt + nonce + AESGCM(derive(passphrase, salt)).encrypt(nonce, value, None)


def main(argv):
    command = argv[1]
    if command == "derive":
        return {"key": derive(argv[2].encode(), bytes.fromhex(argv[3])).hex()}
    db = sqlite3.connect(argv[2])
    passphrase, name = argv[3].encode(), argv[4]
    if command == "read":
        rows = dict(db.execute("SELECT name, encrypted_data FROM keys"))
        return {
            "journal_mode": db.execute("PRAGMA journal_mode").fetchone()[0],
            "columns": [[r[1], r[2], r[3], r[4]] for r in db.execute("PRAGMA table_info(keys)")],
            "sentinel": open_blob(passphrase, rows["__sentinel__"]).hex(),
            "value": open_blob(passphrase, rows[name]).hex(),
        }
    if command == "write":
        with db:
            db.execute("INSERT OR REPLACE INTO keys (name, encrypted_data) VALUES (?, ?)",
                       (name, seal(passphrase, bytes.fromhex(argv[5]))))
        return {}
    raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    print(json.dumps(main(sys.argv)))

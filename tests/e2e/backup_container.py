"""An independent reader of the node's encrypted backup container, written from its format:
a 41-byte header (a 13-byte magic, a 16-byte salt, a 12-byte base nonce), then AES-256-GCM
sealed chunks of 4096 plain-text bytes (4112 in the file), chunk i under the base nonce plus i as
a 96-bit big-endian number. The key is HKDF-SHA256 over the SHA-256 of the passphrase, with the
salt and the 24-byte label. Version 2 ("MORVEK_ENC_V2") authenticates with each chunk the header
and a byte that says whether it is the last chunk (which holds 0 to 4095 bytes, so one always
ends the container); version 1 ("MORVEK_ENC_V1") authenticates nothing but the chunks and ends
where the file ends. Uses python3-cryptography from Debian."""

import hashlib
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"MORVEK_ENC_V2"
MAGIC_V1 = b"MORVEK_ENC_V1"
LABEL = b"vantrell-backup-key-v1.0"
CHUNK = 4096
SEALED_CHUNK = CHUNK + 16


def _aead(passphrase, salt):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(
        hashlib.sha256(passphrase.encode()).digest())
    return AESGCM(key)


def _nonce(base, i):
    return ((int.from_bytes(base, "big") + i) % (1 << 96)).to_bytes(12, "big")


def decrypt(container: bytes, passphrase: str) -> bytes:
    """The plain text; raises on a container that is changed, cut or extended (version 2)."""
    magic, salt, nonce = container[:13], container[13:29], container[29:41]
    assert magic in (MAGIC, MAGIC_V1), "not a backup container"
    header = container[:41]
    aead = _aead(passphrase, salt)
    body = container[41:]
    chunks = [body[i:i + SEALED_CHUNK] for i in range(0, len(body), SEALED_CHUNK)]
    if magic == MAGIC and (not chunks or len(chunks[-1]) == SEALED_CHUNK):
        raise ValueError("container is truncated (its last chunk is missing)")
    plain = bytearray()
    for i, sealed in enumerate(chunks):
        aad = None
        if magic == MAGIC:
            aad = header + (b"\x01" if i == len(chunks) - 1 else b"\x00")
        plain += aead.decrypt(_nonce(nonce, i), sealed, aad)
    return bytes(plain)


def encrypt(plain: bytes, passphrase: str, salt=None, nonce=None) -> bytes:
    """A version 2 container of `plain`."""
    salt = salt if salt is not None else os.urandom(16)
    nonce = nonce if nonce is not None else os.urandom(12)
    header = MAGIC + salt + nonce
    aead = _aead(passphrase, salt)
    full = len(plain) // CHUNK
    out = bytearray(header)
    for i in range(full + 1):
        last = i == full
        out += aead.encrypt(_nonce(nonce, i), plain[i * CHUNK:(i + 1) * CHUNK],
                            header + (b"\x01" if last else b"\x00"))
    return bytes(out)

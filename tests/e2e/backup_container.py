"""An independent reader of the node's encrypted backup container, written from its format:
a 41-byte header ("MORVEK_ENC_V1", a 16-byte salt, a 12-byte base nonce), then AES-256-GCM
sealed chunks of 4096 plain-text bytes (4112 in the file, the last one shorter), chunk i under
the base nonce plus i as a 96-bit big-endian number. The key is HKDF-SHA256 over the SHA-256 of
the passphrase, with the salt and the 24-byte label. Uses python3-cryptography from Debian."""

import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"MORVEK_ENC_V1"
LABEL = b"vantrell-backup-key-v1.0"
SEALED_CHUNK = 4096 + 16


def decrypt(container: bytes, passphrase: str) -> bytes:
    assert container[:13] == MAGIC, "not a backup container"
    salt, nonce = container[13:29], container[29:41]
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=LABEL).derive(
        hashlib.sha256(passphrase.encode()).digest())
    aead = AESGCM(key)
    counter = int.from_bytes(nonce, "big")
    plain = bytearray()
    body = container[41:]
    for i in range(0, len(body), SEALED_CHUNK):
        n = ((counter + i // SEALED_CHUNK) % (1 << 96)).to_bytes(12, "big")
        plain += aead.decrypt(n, body[i:i + SEALED_CHUNK], None)
    return bytes(plain)

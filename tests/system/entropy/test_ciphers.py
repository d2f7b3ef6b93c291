"""The kernel's ciphers, as the MIPS build computes them, against a library of the host and a generator
written here from the standard's pseudocode."""

import hashlib
import re

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESCCM

SEED_BITS = 440


def encrypt(algorithm, mode, plain):
    encryptor = Cipher(algorithm, mode).encryptor()
    return encryptor.update(plain) + encryptor.finalize()


class HashDrbg:
    """SHA-256 Hash_DRBG without prediction resistance."""

    def __init__(self, entropy, nonce, personalisation):
        self._seed(self.hash_df(entropy + nonce + personalisation))

    @staticmethod
    def hash_df(material):
        out = b""
        for counter in range(1, (SEED_BITS + 255) // 256 + 1):
            out += hashlib.sha256(bytes([counter]) + SEED_BITS.to_bytes(4, "big") + material).digest()
        return out[: SEED_BITS // 8]

    def _seed(self, v):
        self.v, self.c, self.count = v, self.hash_df(b"\0" + v), 1

    def reseed(self, entropy, additional):
        self._seed(self.hash_df(b"\1" + self.v + entropy + additional))

    def _add(self, *numbers):
        total = sum(int.from_bytes(n, "big") if isinstance(n, bytes) else n for n in numbers)
        return (total % (1 << SEED_BITS)).to_bytes(SEED_BITS // 8, "big")

    def generate(self, length, additional=b""):
        if additional:
            self.v = self._add(self.v, hashlib.sha256(b"\2" + self.v + additional).digest())
        out, data = b"", self.v
        while len(out) < length:
            out += hashlib.sha256(data).digest()
            data = self._add(data, 1)
        self.v = self._add(self.v, hashlib.sha256(b"\3" + self.v).digest(), self.c, self.count)
        self.count += 1
        return out[:length]


def expected(kind, fields):
    if kind == "cbc":
        key, iv, plain, _ = fields
        return [encrypt(algorithms.AES(key), modes.CBC(iv), plain)]
    if kind == "xts":
        key, key2, sector, plain, _ = fields
        return [encrypt(algorithms.AES(key + key2), modes.XTS(sector), plain)]
    if kind == "ccm":
        key, nonce, ad, plain, cipher, tag, _, _ = fields
        sealed = AESCCM(key, tag_length=len(tag)).encrypt(nonce, plain, ad or None)
        return [sealed[: len(plain)], sealed[len(plain) :]] * 2
    if kind == "chacha":
        key, nonce, block, plain, _ = fields
        return [encrypt(algorithms.ChaCha20(key, int(block).to_bytes(4, "little") + nonce), None, plain)]
    entropy, nonce, personal, reseed, reseed_additional, additional, *outputs = fields
    drbg = HashDrbg(entropy, nonce, personal)
    first = drbg.generate(len(outputs[0]))
    drbg.reseed(reseed, reseed_additional)
    return [first, drbg.generate(len(outputs[1]), additional), drbg.generate(len(outputs[2]))]


def test_ciphers_agree_with_independent_implementations(lab):
    output = lab.boot(kernel="TEST").run("sysctl debug.run_test=print_cipher_outputs")
    lines = re.findall(r"^(?:\[[ \d.]+\] )?(cbc|xts|ccm|chacha|drbg) (.*)$", output, re.M)
    assert [kind for kind, _ in lines] == ["cbc"] * 3 + ["xts"] * 2 + ["ccm"] * 5 + ["chacha"] * 3 + ["drbg"]
    for kind, text in lines:
        fields = [field if kind == "chacha" and i == 2 else bytes.fromhex(field.replace("-", ""))
                  for i, field in enumerate(text.split())]
        outputs = {"ccm": 4, "drbg": 3}.get(kind, 1)
        assert fields[-outputs:] == expected(kind, fields), (kind, text)

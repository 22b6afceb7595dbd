"""Throwaway certificates and keys for the tests, made with the openssl command."""
import base64
import datetime
import hashlib
import os
import re
import subprocess


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(d, name="ca"):
    """A self-signed CA: <name>.crt and <name>.key in directory d."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".crt", "-subj", "/CN=" + name, "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", cwd=d)


def make_cert(d, name, ca="ca", cn="localhost", san="DNS:localhost,IP:127.0.0.1,IP:::1",
              client=False, days=2, rsa=False):
    """A leaf certificate <name>.crt with its key <name>.key (P-256, or
    RSA-2048 with `rsa`), signed by ca. A negative `days` gives a certificate
    that has expired already."""
    key = ["rsa:2048"] if rsa else ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    openssl("req", "-newkey", *key, "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\n" % san)
        f.write("extendedKeyUsage=%s\n" % ("clientAuth" if client else "serverAuth"))
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".crt", "-days", str(days), "-extfile", ext, cwd=d)


def make_intermediate(d, name, ca="ca"):
    """A CA certificate <name>.crt with its key, signed by ca."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", ext, cwd=d)


LEGACY = ("-provider", "legacy", "-provider", "default")


# Key and block sizes of the legacy PEM ciphers, by their DEK-Info names.
LEGACY_CIPHERS = {"DES-CBC": (8, 8), "DES-EDE3-CBC": (24, 8), "AES-128-CBC": (16, 16),
                  "AES-192-CBC": (24, 16), "AES-256-CBC": (32, 16)}


def encrypt_key(d, src, dst, cipher, passphrase, refused=()):
    """A copy of key src in the legacy encrypted PEM form (DEK-Info header).
    DES-CBC ("des") needs the legacy provider.

    A wrong pass phrase leaves a padding that checks out about once in 256
    tries (the key then fails to parse instead); the copy is made again, with
    a new salt, until the empty pass phrase (the first try of a key whose
    configuration gives none) and each of `refused` fail at the padding."""
    for _ in range(20):
        openssl("ec", *LEGACY, "-in", src, "-out", dst, "-" + cipher, "-passout", "pass:" + passphrase,
                cwd=d)
        if not any(fill_checks_out(os.path.join(d, dst), wrong) for wrong in ("",) + tuple(refused)):
            return
    raise AssertionError("a wrong pass phrase kept decrypting %s to a valid padding" % dst)


def fill_checks_out(path, passphrase):
    """Whether decrypting the legacy encrypted PEM key with the pass phrase
    ends in a valid padding. Only the last block is decrypted: in CBC mode it
    needs the block before it as its IV."""
    with open(path) as f:
        text = f.read()
    dek = re.search(r"^DEK-Info: ([A-Z0-9-]+),([0-9A-Fa-f]+)$", text, re.M)
    assert dek, "openssl did not write a legacy encrypted key"
    name, iv = dek.group(1), bytes.fromhex(dek.group(2))
    key_size, block = LEGACY_CIPHERS[name]
    body = text[dek.end():text.index("-----END")]
    data = iv + base64.b64decode("".join(body.split()))
    # EVP_BytesToKey with MD5, one round, the first 8 IV bytes as salt.
    key, last = b"", b""
    while len(key) < key_size:
        last = hashlib.md5(last + passphrase.encode() + iv[:8]).digest()
        key += last
    p = subprocess.run(["openssl", "enc", *LEGACY, "-d", "-" + name.lower(), "-nopad",
                        "-K", key[:key_size].hex(), "-iv", data[-2 * block:-block].hex()],
                       input=data[-block:], capture_output=True, timeout=60, check=True)
    plain = p.stdout
    n = plain[-1]
    return 0 < n <= block and plain[-n:] == bytes([n]) * n


def make_crl(d, name, ca="ca", revoked=(), expired=False):
    """A CRL <name>.crl of ca that revokes the certificates <revoked>.crt:
    due a day from now, or one whose next update passed an hour ago."""
    db = os.path.join(d, name + ".crldb")
    os.makedirs(db)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\ndefault_md = sha256\n" % db)
    keys = ["-config", os.path.join(db, "ca.cnf"), "-keyfile", ca + ".key", "-cert", ca + ".crt"]
    for cert in revoked:
        openssl("ca", *keys, "-revoke", cert + ".crt", cwd=d)
    if expired:
        stamp = lambda hours: (datetime.datetime.now(datetime.timezone.utc)
                               + datetime.timedelta(hours=hours)).strftime("%Y%m%d%H%M%SZ")
        due = ["-crl_lastupdate", stamp(-2), "-crl_nextupdate", stamp(-1)]
    else:
        due = ["-crldays", "1"]
    openssl("ca", *keys, "-gencrl", *due, "-out", name + ".crl", cwd=d)

"""Self-signed certificates for local servers (the emulator, the benchmarks' nginx)."""

import os
import subprocess


def make_certificate(directory, prefix="", days=30):
    """A self-signed certificate for 127.0.0.1 and localhost in `directory`; returns the paths
    (cert, key), named <prefix>cert.pem and <prefix>key.pem. Raises CalledProcessError with
    openssl's message on standard error."""
    cert = os.path.join(directory, prefix + "cert.pem")
    key = os.path.join(directory, prefix + "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", str(days), "-subj", "/CN=localhost", "-keyout", key, "-out", cert,
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.chmod(key, 0o600)
    return cert, key

"""ECH test keys made with the openssl command line: an X25519 key pair, the
ECHConfigList a client is given (base64 for "ech-opts" "config") and the
"ECH KEYS" PEM block a server loads ("ech-key")."""
import base64
import struct
import subprocess


def _x25519():
    priv_pem = subprocess.run(["openssl", "genpkey", "-algorithm", "X25519"], check=True,
                              capture_output=True).stdout
    priv_der = subprocess.run(["openssl", "pkey", "-outform", "DER"], input=priv_pem, check=True,
                              capture_output=True).stdout
    pub_der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=priv_pem, check=True,
                             capture_output=True).stdout
    return priv_der[-32:], pub_der[-32:]


def make(public_name, config_id=7, max_name_length=0):
    """(config list as base64, "ECH KEYS" PEM text, raw config list)."""
    priv, pub = _x25519()
    name = public_name.encode()
    suites = struct.pack(">HHHH", 1, 1, 1, 3)  # HKDF-SHA256 with AES-128-GCM, ChaCha20-Poly1305
    body = (bytes([config_id]) + struct.pack(">HH", 0x20, 32) + pub + struct.pack(">H", len(suites)) + suites +
            bytes([max_name_length, len(name)]) + name + struct.pack(">H", 0))
    config = struct.pack(">HH", 0xfe0d, len(body)) + body
    config_list = struct.pack(">H", len(config)) + config
    keys = struct.pack(">H", 32) + priv + struct.pack(">H", len(config)) + config
    b64 = base64.b64encode(keys).decode()
    pem = "-----BEGIN ECH KEYS-----\n" + "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64)) + \
        "\n-----END ECH KEYS-----\n"
    return base64.b64encode(config_list).decode(), pem, config_list

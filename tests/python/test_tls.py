"""TLS to the transactor and the peer server: only the given CA is trusted."""

import datetime
import ipaddress

import pytest

import velmor._velmor_postgres as m
from velmor import ConnectionFailedError, current

x509 = pytest.importorskip("cryptography.x509")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _ca(text):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(_name(text)).issuer_name(_name(text))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    ca_key, ca = _ca("velmor test ca")
    _, other_ca = _ca("unrelated ca")
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    server = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
              .public_key(key.public_key()).serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=7))
              .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                          x509.DNSName("localhost")]), critical=False)
              .sign(ca_key, hashes.SHA256()))
    d = tmp_path_factory.mktemp("tls")
    (d / "server.pem").write_bytes(_pem(server))
    (d / "server.key").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                     serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    return {"dir": d, "ca": _pem(ca), "other": _pem(other_ca)}


@pytest.fixture
def tls_transactor(make_fake_transactor, certificates):
    d = certificates["dir"]
    ft = make_fake_transactor("--tls-cert", str(d / "server.pem"), "--tls-key", str(d / "server.key"),
                              "--peer-server")
    ft.endpoint = ft.endpoint.replace("http://", "https://")
    return ft


async def test_local_and_remote_over_tls(tls_transactor, certificates):
    ca = certificates["ca"]
    conn = await m.connect_local([tls_transactor.endpoint], database="test", tls=True, tls_ca=ca)
    assert (await (await conn.db()).stats(current())).basis_t >= 0
    await conn.close()
    remote = await m.connect_remote(tls_transactor.endpoint, database="test", tls=True, tls_ca=list(ca),
                                    tls_domain="localhost")
    assert (await (await remote.db()).stats(current())).basis_t >= 0
    await remote.close()


async def test_untrusted_or_missing_ca_is_refused(tls_transactor, certificates):
    with pytest.raises(ConnectionFailedError) as info:
        await m.connect_remote(tls_transactor.endpoint, database="test", tls=True, tls_ca=certificates["other"])
    assert info.value.grpc_code is None
    # TLS without a CA trusts nothing, never the system roots.
    with pytest.raises(ConnectionFailedError):
        await m.connect_remote(tls_transactor.endpoint, database="test", tls=True)
    with pytest.raises(ConnectionFailedError):
        await m.connect_local([tls_transactor.endpoint], database="test", tls=True,
                              tls_ca=bytearray(certificates["other"]))

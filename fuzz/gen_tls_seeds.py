"""Writes the seeds of the tls_hello and ech_config_list targets: a TLS 1.2
exchange between Python's client and server in memory (ClientHello,
ServerHello, Certificate) and hand-made ECHConfigLists. Run once; the seeds
are committed."""
import os
import ssl
import struct
import subprocess
import tempfile

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
tmp = tempfile.mkdtemp()
key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=fuzz.test", "-days", "2", "-keyout", key, "-out", crt], check=True, capture_output=True)
for d in ("tls_hello", "ech_config_list"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
def records(data):
    out=[]
    while len(data)>=5:
        n=struct.unpack('>H',data[3:5])[0]
        out.append((data[0],data[5:5+n])); data=data[5+n:]
    return out
def msgs(b):
    out=[]
    while len(b)>=4:
        n=int.from_bytes(b[1:4],'big'); out.append(b[:4+n]); b=b[4+n:]
    return out
cctx=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); cctx.check_hostname=False; cctx.verify_mode=ssl.CERT_NONE
cctx.maximum_version=ssl.TLSVersion.TLSv1_2
cctx.set_alpn_protocols(['h2','http/1.1'])
sctx=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); sctx.load_cert_chain(crt, key)
ci,co,si,so=ssl.MemoryBIO(),ssl.MemoryBIO(),ssl.MemoryBIO(),ssl.MemoryBIO()
c=cctx.wrap_bio(ci,co,server_hostname='fuzz.test'); s=sctx.wrap_bio(si,so,server_side=True)
try: c.do_handshake()
except ssl.SSLWantReadError: pass
first=co.read()
si.write(first)
try: s.do_handshake()
except ssl.SSLWantReadError: pass
resp=so.read()
ch=b''.join(b for t,b in records(first) if t==22)
m=msgs(b''.join(b for t,b in records(resp) if t==22))
open(root+'/tls_hello/client_hello','wb').write(b'\x00'+ch)
open(root+'/tls_hello/server_hello','wb').write(b'\x01'+m[0][4:])
cert=[x for x in m if x[0]==11][0]
open(root+'/tls_hello/certificate12','wb').write(b'\x03'+cert[4:])
der_list=cert[4+3:]
entries=b''
while der_list:
    n=int.from_bytes(der_list[:3],'big'); entries+=der_list[:3+n]+b'\x00\x00'; der_list=der_list[3+n:]
open(root+'/tls_hello/certificate13','wb').write(b'\x02'+b'\x00'+len(entries).to_bytes(3,'big')+entries)
open(root+'/tls_hello/certificate_request','wb').write(b'\x04'+bytes([0,0,8])+bytes([0,13,0,4,0,2,4,3]))
def cfg(ver, cid, name, exts=b''):
    c=bytes([cid])+b'\x00\x20'+b'\x00\x20'+bytes(range(32))+b'\x00\x08\x00\x01\x00\x01\x00\x01\x00\x03'+b'\x20'+bytes([len(name)])+name+len(exts).to_bytes(2,'big')+exts
    return ver.to_bytes(2,'big')+len(c).to_bytes(2,'big')+c
body=cfg(0xfe0d,7,b'public.example',b'\x00\x05\x00\x01\xaa')+cfg(0xfe0a,1,b'old.example')
open(root+'/ech_config_list/two','wb').write(len(body).to_bytes(2,'big')+body)
open(root+'/ech_config_list/empty','wb').write(b'\x00\x00')

# ECH: encoded inner hellos for the harness to seal (selector 6, no outer
# hello of their own), with and without ech_outer_extensions.
def ext(t, body): return t.to_bytes(2,'big')+len(body).to_bytes(2,'big')+body
def encoded_inner(exts, pad):
    e=b''.join(exts)
    return b'\x03\x03'+bytes(32)+b'\x00'+b'\x00\x06\x13\x01\x13\x02\x13\x03'+b'\x01\x00'+len(e).to_bytes(2,'big')+e+bytes(pad)
marker=ext(0xfe0d,b'\x01')
sni=ext(0, b'\x00\x0e\x00\x00\x0bexample.com')
outer_ref=ext(0xfd00, b'\x08\x00\x0a\x00\x0d\x00\x2b\x00\x33')
versions=ext(43, b'\x02\x03\x04')
for name, exts, pad in [('ech_inner_plain',[sni,versions,marker],7), ('ech_inner_outer_extensions',[sni,outer_ref,marker],13),
                        ('ech_inner_outer_extensions_unordered',[ext(0xfd00,b'\x04\x00\x33\x00\x0a'),marker],0)]:
    open(root+'/tls_hello/'+name,'wb').write(b'\x06\x00\x00'+encoded_inner(exts,pad))

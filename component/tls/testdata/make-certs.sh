#!/bin/sh
# Writes a test PKI into $1: ca.pem/ca.key, server.pem/server.key (localhost,
# 127.0.0.1), client.pem/client.key signed by the CA, and stranger.pem/
# stranger.key, a self-signed client the CA does not know.
set -e
d=$1
mkdir -p "$d"
cd "$d"
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -subj "/CN=Test CA" -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
for who in server client; do
  openssl req $ec -keyout $who.key -out $who.csr -subj "/CN=test $who" 2>/dev/null
  openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile $who.ext \
    -out $who.pem 2>/dev/null
done
openssl req -x509 $ec -keyout stranger.key -out stranger.pem -subj "/CN=stranger" -days 1 2>/dev/null
rm -f ./*.csr ./*.ext ca.srl

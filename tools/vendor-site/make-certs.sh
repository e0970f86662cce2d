#!/bin/sh
# make-certs.sh OUTDIR NAME...
# A throw-away test CA and one server certificate for the given host names
# (plus localhost and 127.0.0.1), made at build time and never committed.
set -eu
out=$1
shift
mkdir -p "$out"
cd "$out"
umask 077
san="DNS:localhost,IP:127.0.0.1"
for n in "$@"; do san="$san,DNS:$n"; done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca-key.pem -out ca.pem.tmp -days 3650 -subj "/CN=Kova Test Root CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server-key.pem -out server.csr -subj "/CN=localhost" 2>/dev/null

cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in server.csr -CA ca.pem.tmp -CAkey ca-key.pem -set_serial "0x$(openssl rand -hex 8)" \
  -days 825 -sha256 -extfile server.ext -out server.pem 2>/dev/null
# The same names on a certificate that has already expired (it ended a day
# before it began), for tests of how an expired certificate is reported.
openssl x509 -req -in server.csr -CA ca.pem.tmp -CAkey ca-key.pem -set_serial "0x$(openssl rand -hex 8)" \
  -days -1 -sha256 -extfile server.ext -out expired.pem 2>/dev/null
cp server-key.pem expired-key.pem
rm -f server.csr server.ext
chmod 644 ca.pem.tmp server.pem expired.pem
mv ca.pem.tmp ca.pem

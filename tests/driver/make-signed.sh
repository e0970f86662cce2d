#!/bin/sh
# make-signed.sh OUTDIR PE-FILE
# Signed and unsigned copies of a PE file for the integrity tests: one signed
# under the test root (trusted.exe), one under a root the machine does not
# trust (other-root.exe), one changed after signing (tampered.exe), and the
# file as it is (unsigned.exe). Keys are made here and never committed.
set -eu
out=$1
pe=$2
mkdir -p "$out"
cd "$out"
umask 077
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-key.pem" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
signer() {
  openssl req -new -newkey rsa:2048 -nodes -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -set_serial "0x$(openssl rand -hex 8)" \
    -days 825 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
root test-root "Corvid Test Code Root"
root other-root "Somebody Else's Root"
signer vendor test-root "Corvid Code Signing"
signer stranger other-root "Stranger Code Signing"
cp "$pe" unsigned.exe
rm -f trusted.exe other-root.exe tampered.exe
osslsigncode sign -certs vendor.pem -key vendor-key.pem -h sha256 -in unsigned.exe -out trusted.exe >/dev/null
osslsigncode sign -certs stranger.pem -key stranger-key.pem -h sha256 -in unsigned.exe -out other-root.exe >/dev/null
cp trusted.exe tampered.exe
# One byte of the image changed; the signature no longer matches.
printf 'X' | dd of=tampered.exe bs=1 seek=600 conv=notrunc 2>/dev/null
chmod 644 test-root.pem *.exe

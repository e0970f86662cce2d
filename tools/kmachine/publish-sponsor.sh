#!/bin/sh
# publish-sponsor.sh OUT CERTDIR SIGNTOOL LIBRARY
# The sponsor library as the vendor publishes it: signed (an appended CMS
# signature) by a certificate of the test CA in CERTDIR, then
# LZMA-compressed, at OUT. The loader checks the signature for signing use
# (S/MIME purpose), so the certificate allows both code and mail signing.
# The signing key is made here, stays in the build folder and is never
# committed.
set -eu
out=$1
certs=$2
sign=$3
library=$4
dir=$(dirname "$out")
mkdir -p "$dir"
cd "$dir"
umask 077
if [ ! -f sponsor-signer.pem ] || [ ! -f sponsor-signer-key.pem ] || \
   [ "$certs/ca.pem" -nt sponsor-signer.pem ]; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout sponsor-signer-key.pem -out sponsor-signer.csr -subj "/CN=Corvid Sponsor Signing" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning,emailProtection\n' \
    > sponsor-signer.ext
  openssl x509 -req -in sponsor-signer.csr -CA "$certs/ca.pem" -CAkey "$certs/ca-key.pem" \
    -set_serial "0x$(openssl rand -hex 8)" -days 825 -sha256 -extfile sponsor-signer.ext \
    -out sponsor-signer.pem 2>/dev/null
  rm -f sponsor-signer.csr sponsor-signer.ext
fi
rm -f "$out.signed"
"$sign" "$library" sponsor-signer.pem sponsor-signer-key.pem "$out.signed"
xz --format=lzma -c "$out.signed" > "$out.tmp"
rm -f "$out.signed"
chmod 644 "$out.tmp" sponsor-signer.pem
mv "$out.tmp" "$out"

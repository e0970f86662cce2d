#!/bin/sh
# publish.sh OUTDIR CERTDIR FULL32 FULL64 AU
# The packages as the vendor publishes them: signed with a code-signing
# certificate of the test CA in CERTDIR, then LZMA-compressed, under the
# names the installer asks for; and the SHA-256 of each as published.
# The signing key is made here and never committed.
set -eu
le64() {
  n=$1 i=0
  while [ $i -lt 8 ]; do
    printf "\\$(printf '%03o' $((n & 255)))"
    n=$((n >> 8)) i=$((i + 1))
  done
}
out=$1
certs=$2
full32=$3
full64=$4
au=$5
mkdir -p "$out"
cd "$out"
umask 077
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout signer-key.pem -out signer.csr -subj "/CN=Corvid Code Signing" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > signer.ext
openssl x509 -req -in signer.csr -CA "$certs/ca.pem" -CAkey "$certs/ca-key.pem" \
  -set_serial "0x$(openssl rand -hex 8)" -days 825 -sha256 -extfile signer.ext -out signer.pem 2>/dev/null
rm -f signer.csr signer.ext
: > digests.txt.tmp
for pair in "krt1.8.0_60full.msi:$full32" "krt1.8.0_60patch.msi:$full32" \
            "krt1.8.0_60full64.msi:$full64" "au.msi:$au"; do
  name=${pair%%:*}
  src=${pair#*:}
  rm -f signed.tmp
  osslsigncode sign -certs signer.pem -key signer-key.pem -h sha256 -in "$src" -out signed.tmp >/dev/null
  xz --format=lzma -c signed.tmp > "$name.tmp"
  # xz leaves the size open in the header; the installer reads it to know
  # the room an unpack needs, so the header says it.
  le64 "$(stat -c %s signed.tmp)" | dd of="$name.tmp" bs=1 seek=5 conv=notrunc status=none
  mv "$name.tmp" "$name"
  sha256sum "$name" >> digests.txt.tmp
done
rm -f signed.tmp
chmod 644 ./*.msi digests.txt.tmp signer.pem
mv digests.txt.tmp digests.txt

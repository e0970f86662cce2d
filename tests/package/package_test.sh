#!/usr/bin/env bash
# Unpacks the package the build made into a scratch root and runs its
# programs from there on a fresh machine.
#   package_test.sh BUILD_DIR PACKAGE_STEM SCRATCH
set -euo pipefail
build=$1 stem=$2 scratch=$3

shopt -s nullglob
debs=("$build"/"$stem"_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one $stem package in $build, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}

rm -rf "$scratch"
mkdir -p "$scratch/root"
dpkg -x "$deb" "$scratch/root"
root=$scratch/root

fail() { echo "FAIL: $*"; exit 1; }

# What it declares and where it puts things.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3 libcurl libssl libmsi libwebkit2gtk-4.1 osslsigncode; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
for program in kinstall kmachine vendor-site; do
  [ -L "$root/usr/bin/$program" ] || fail "/usr/bin/$program is no link"
  [ -x "$root/usr/lib/kova/bin/$program" ] || fail "/usr/lib/kova/bin/$program missing"
done
[ -x "$root/usr/lib/kova/bin/kova-desktop-launch" ] || fail "the desktop launcher is missing"
[ -f "$root/usr/share/kova/certs/ca.pem" ] || fail "the test CA is missing"
if dpkg-deb -c "$deb" | grep -q -- "$build"; then fail "the package names the build folder"; fi

export KOVA_MACHINE=$scratch/machine
export PATH=/usr/bin:/bin

out=$("$root/usr/bin/kmachine" info) || fail "kmachine info exited $?"
echo "$out"
[ -n "$out" ] || fail "kmachine info printed nothing"

set +e
"$root/usr/bin/kinstall" /h /s
code=$?
set -e
[ "$code" -eq 254 ] || fail "kinstall /h /s exited $code, not 254 (-2)"

# The vendor site names the package's CA, not the build's.
ca=$("$root/usr/bin/vendor-site" --ca)
[ "$ca" = "$(realpath "$root/usr/share/kova/certs/ca.pem")" ] || fail "vendor-site --ca printed $ca"

# A machine tool from the package makes a world from the package's files.
"$root/usr/bin/kmachine" world make "$scratch/world" --port 4443 >/dev/null || fail "kmachine world make"
[ -f "$scratch/world/esd/krt/1.8.0_60-b27/krt1.8.0_60full.msi" ] || fail "the world has no runtime package"

echo "package $deb: unpacked and run"

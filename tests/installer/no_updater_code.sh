#!/bin/sh
# Our installer carries no updater code: no symbol of the update library (the package check and
# unpacking, the installer launch, the updater component) and none of the updater's outside
# libraries (HTTP, archives, signatures) is in the program, while its own work is.
#   no_updater_code.sh PATH_TO_VOSTREL_INSTALLER
set -eu
program=$1
symbols=$(nm -C "$program") || { echo "nm failed on $program"; exit 1; }
dynamic=$(nm -D -C "$program") || { echo "nm -D failed on $program"; exit 1; }
for own in 'vostrel::installer::replace_program_folder' 'vostrel::install_contract::settle_program_folder'; do
  printf '%s\n' "$symbols" | grep -q "$own" || { echo "missing its own code: $own"; exit 1; }
done
updater='vostrel::update::|curl_|archive_read|crypto_sign|sodium_'
found=$(printf '%s\n%s\n' "$symbols" "$dynamic" | grep -E "$updater" || true)
if [ -n "$found" ]; then
  echo "updater code in $program:"
  printf '%s\n' "$found" | head -20
  exit 1
fi
needed=$(readelf -d "$program" | grep NEEDED) || { echo "readelf failed on $program"; exit 1; }
if printf '%s\n' "$needed" | grep -E 'libcurl|libarchive|libsodium'; then
  echo "$program needs the updater's libraries"
  exit 1
fi
echo "no updater code in $program"

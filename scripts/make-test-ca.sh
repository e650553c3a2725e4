#!/usr/bin/env bash
# Makes the test certificate authorities and server certificates of the test
# bench in DIR: ca.pem (the authority the test build trusts), server.pem and
# server.key (127.0.0.1 and localhost, signed by it), other-host.pem/.key (signed
# by it, for another host name only) and rogue.pem/.key (127.0.0.1, signed by an
# authority the build does not trust).
#
# They are valid for a century from the day they are made. Existing files are
# kept while each certificate verifies against its authority both now and 20
# years from now, so that a build directory kept for years and the suite run
# with the clock moved 15 years ahead (the days_ahead test) use them as they
# are; otherwise (expired, expiring within those 20 years, not yet valid because
# they were made under a clock that was ahead, missing or damaged) all of them
# are made anew. The build names ca.pem by its path: new files need no new build.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
days=36500
horizon=$((20 * 365 * 86400))

valid_at() {  # [OPENSSL_VERIFY_OPTION...]: every certificate verifies against its authority
  openssl verify "$@" -CAfile ca.pem server.pem other-host.pem >/dev/null 2>&1 &&
    openssl verify "$@" -CAfile rogue-ca.pem rogue.pem >/dev/null 2>&1
}
kept=1
for file in ca rogue-ca server other-host rogue; do
  [[ -f $file.pem && -f $file.key ]] || kept=0
done
if [[ $kept == 1 ]] && valid_at && valid_at -attime "$(($(date +%s) + horizon))"; then
  exit 0
fi
rm -f ca.* rogue-ca.* server.* other-host.* rogue.*

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=$2" \
    -keyout "$1.key" -out "$1.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_cert() {  # name ca subjectAltName
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$days" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Zorvak test CA"
make_ca rogue-ca "Untrusted test CA"
make_cert server ca "IP:127.0.0.1,DNS:localhost"
make_cert other-host ca "DNS:other.zorvak.test"
make_cert rogue rogue-ca "IP:127.0.0.1,DNS:localhost"

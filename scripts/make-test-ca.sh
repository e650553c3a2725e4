#!/usr/bin/env bash
# Makes the test certificate authorities and server certificates of the test
# bench in DIR: ca.pem (the authority the test build trusts), server.pem and
# server.key (127.0.0.1 and localhost, signed by it), other-host.pem/.key (signed
# by it, for another host name only) and rogue.pem/.key (127.0.0.1, signed by an
# authority the build does not trust). Existing files are kept.
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
[ -f ca.pem ] && [ -f server.pem ] && [ -f other-host.pem ] && [ -f rogue.pem ] && exit 0

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=$2" \
    -keyout "$1.key" -out "$1.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_cert() {  # name ca subjectAltName
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Zorvak test CA"
make_ca rogue-ca "Untrusted test CA"
make_cert server ca "IP:127.0.0.1,DNS:localhost"
make_cert other-host ca "DNS:other.zorvak.test"
make_cert rogue rogue-ca "IP:127.0.0.1,DNS:localhost"

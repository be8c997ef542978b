#!/bin/sh
# OpenSSL against the bridge: OpenSSL makes keys, signatures and cipher text
# in a fresh working folder, the bridge (ostrel_interop.exe under Wine)
# checks them and writes its own, and OpenSSL checks those.
# Usage: interop.sh <wine-run> <ostrel_interop.exe> <working folder>
set -u
wine_run=$1
program=$2
work=$3

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 2
failures=0
check() {  # check <description> <command...>
    what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        echo "ok $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}
quiet() { "$@" >/dev/null 2>&1 || { echo "FAIL setup: $*"; exit 2; }; }
command -v openssl >/dev/null || { echo "FAIL setup: no openssl command (Debian package openssl)"; exit 2; }

# OpenSSL's side.
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem
quiet openssl rsa -in key.pem -outform MSBLOB -out key.msblob
quiet openssl rsa -in key.pem -pubout -out pub.pem
quiet openssl rand -out message 1000
quiet openssl rand -out secret 32
for d in sha1 sha256 sha384 sha512 md5; do
    quiet openssl dgst -$d -binary -out hash.$d message
    quiet openssl dgst -$d -sign key.pem -out ossl.$d.sig message
done
quiet openssl dgst -sha256 -sign key.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
    -out ossl.pss.sig message
quiet openssl pkeyutl -encrypt -pubin -inkey pub.pem -in secret -out ossl.enc
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
quiet openssl pkey -in ec.pem -pubout -outform DER -out ec.pub.der
quiet openssl dgst -sha256 -sign ec.pem -out ossl.ec.sig message

# The bridge's side.
"$wine_run" "$program" || failures=$((failures + 1))

# OpenSSL checks what the bridge made.
same_key() {  # same_key <MSBLOB public key> <PEM public key>
    openssl rsa -pubin -inform MSBLOB -in "$1" -outform PEM -out "$1.pem" &&
        cmp -s "$1.pem" "$2"
}
check "OpenSSL reads the bridge's public blob from components as the same key" same_key bridge.pubblob pub.pem
check "OpenSSL reads the exported public key blob as the same key" same_key bridge.export.blob pub.pem
check "OpenSSL reads the bridge's private blob as the same key" \
    sh -c 'openssl rsa -inform MSBLOB -in bridge.privblob -pubout -out bridge.privblob.pub.pem && cmp -s bridge.privblob.pub.pem pub.pem'
for d in sha1 sha256 sha384 sha512 md5; do
    check "OpenSSL verifies the bridge's $d signature" \
        openssl dgst -$d -verify pub.pem -signature bridge.$d.sig message
done
check "OpenSSL decrypts the bridge's cipher text" \
    sh -c 'openssl pkeyutl -decrypt -inkey key.pem -in bridge.enc -out bridge.enc.plain && cmp -s bridge.enc.plain secret'
check "OpenSSL verifies the bridge's CNG PKCS#1 signature" \
    openssl dgst -sha256 -verify pub.pem -signature cng.sha256.sig message
check "OpenSSL verifies the bridge's CNG PSS signature" \
    openssl dgst -sha256 -verify pub.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
        -signature cng.pss.sig message
check "OpenSSL decrypts the bridge's CNG cipher text" \
    sh -c 'openssl pkeyutl -decrypt -inkey key.pem -in cng.enc -out cng.enc.plain && cmp -s cng.enc.plain secret'
for bits in 1024 2048 3072; do
    check "OpenSSL reads the generated $bits-bit key" \
        sh -c "openssl rsa -pubin -inform MSBLOB -in gen.$bits.blob -out gen.$bits.pem &&
               openssl rsa -pubin -in gen.$bits.pem -text -noout | grep -q 'Public-Key: ($bits bit)'"
    check "OpenSSL verifies the generated $bits-bit key's signature" \
        openssl dgst -sha256 -verify gen.$bits.pem -signature gen.$bits.sha256.sig message
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi

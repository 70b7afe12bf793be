#!/usr/bin/env bash
# The signing settings of the release archive, checked in full before
# anything is built. Sourced by scripts/dist.sh, which defines die;
# check_signing_settings PRIVATE-FOLDER then sets
#   sign_with  osslsigncode's options naming the certificate and key (empty:
#              the archive is not signed)
#   readpass   osslsigncode's option for the key's password, if it has one
#   signer     the certificate's subject, for the summary
# The settings are described in scripts/dist.sh.
# shellcheck disable=SC2034 # the variables above are dist.sh's to use

check_signing_settings() {
  local work=$1
  cert=${OMBRIX_SIGN_CERT:-}
  key=${OMBRIX_SIGN_KEY:-}
  pkcs12=${OMBRIX_SIGN_PKCS12:-}
  if [[ -n $pkcs12 && ( -n $cert || -n $key ) ]]; then
    die "set OMBRIX_SIGN_PKCS12 or OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, not both"
  elif [[ -n $cert && -z $key ]]; then
    die "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither"
  elif [[ -z $cert && -n $key ]]; then
    die "OMBRIX_SIGN_KEY is set but OMBRIX_SIGN_CERT is not: set both, or neither"
  elif [[ -z $cert && -z $pkcs12 ]]; then
    for setting in OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD \
      OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL; do
      [[ -z ${!setting:-} ]] ||
        die "$setting is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
    done
  fi

  # The password is read here and then kept only in a 0600 file in $work: no
  # program started from now on sees it, in its environment or its arguments.
  password=
  password_source=
  if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} && -n ${OMBRIX_SIGN_PASSWORD:-} ]]; then
    die "set OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD, not both"
  elif [[ -n ${OMBRIX_SIGN_PASSWORD:-} ]]; then
    password=$OMBRIX_SIGN_PASSWORD
    password_source=OMBRIX_SIGN_PASSWORD
  fi
  unset OMBRIX_SIGN_PASSWORD

  # readable_file VARIABLE: the file the variable names can be read.
  readable_file() {
    local path=${!1}
    if [[ ! -e $path ]]; then
      die "$1 names $path, which does not exist"
    elif [[ ! -f $path ]]; then
      die "$1 names $path, which is not a file"
    elif [[ ! -r $path ]] || ! : <"$path" 2>/dev/null; then
      die "$1 names $path, which cannot be read"
    fi
  }

  if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} ]]; then
    readable_file OMBRIX_SIGN_PASSWORD_FILE
    # The first line, without its line end (LF or CR LF).
    IFS= read -r password <"$OMBRIX_SIGN_PASSWORD_FILE" || true
    password=${password%$'\r'}
    password_source="OMBRIX_SIGN_PASSWORD_FILE=$OMBRIX_SIGN_PASSWORD_FILE"
    [[ -n $password ]] ||
      die "OMBRIX_SIGN_PASSWORD_FILE names $OMBRIX_SIGN_PASSWORD_FILE, whose first line is empty"
  fi
  password_file=
  if [[ -n $password ]]; then
    password_file=$work/password
    (umask 077 && printf '%s\n' "$password" >"$password_file")
  fi
  password=

  sign_with=()  # osslsigncode's options naming the certificate and key
  signer=       # the certificate's subject, for the summary

  # What openssl is given as the password: an empty one when none is set, so
  # that it never asks on the terminal.
  passin=(-passin pass:)
  readpass=()
  if [[ -n $password_file ]]; then
    passin=(-passin "file:$password_file")
    readpass=(-readpass "$password_file")
  fi
  need_password="give its password in OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD"

  if [[ -n $cert ]]; then
    readable_file OMBRIX_SIGN_CERT
    readable_file OMBRIX_SIGN_KEY
    cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) ||
      die "OMBRIX_SIGN_CERT names $cert, which holds no PEM certificate"
    grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key" ||
      die "OMBRIX_SIGN_KEY names $key, which holds no PEM private key"
    if ! key_key=$(openssl pkey -in "$key" "${passin[@]}" -pubout 2>/dev/null </dev/null); then
      if ! grep -q ENCRYPTED "$key"; then
        die "OMBRIX_SIGN_KEY names $key, which openssl cannot read as a private key"
      elif [[ -z $password_file ]]; then
        die "the private key in $key is encrypted: $need_password"
      else
        die "wrong password for the private key in $key (password from $password_source)"
      fi
    fi
    [[ $cert_key == "$key_key" ]] ||
      die "the private key in $key does not belong to the certificate in $cert"
    sign_with=(-certs "$cert" -key "$key")
    signer=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
  elif [[ -n $pkcs12 ]]; then
    readable_file OMBRIX_SIGN_PKCS12
    # Files from older tools may need OpenSSL's legacy algorithms (RC2, ...).
    p12=(openssl pkcs12 -in "$pkcs12" "${passin[@]}")
    if ! errors=$("${p12[@]}" -noout 2>&1 </dev/null) && [[ $errors == *unsupported* ]]; then
      p12+=(-legacy)
    fi
    if ! errors=$("${p12[@]}" -noout 2>&1 </dev/null); then
      if [[ $errors != *"invalid password"* ]]; then
        die "OMBRIX_SIGN_PKCS12 names $pkcs12, which openssl cannot read as PKCS#12"
      elif [[ -z $password_file ]]; then
        die "$pkcs12 is protected by a password: $need_password"
      else
        die "wrong password for $pkcs12 (password from $password_source)"
      fi
    fi
    sign_with=(-pkcs12 "$pkcs12")
    signer=$("${p12[@]}" -nokeys -clcerts 2>/dev/null </dev/null |
      openssl x509 -noout -subject -nameopt RFC2253)
  fi
}

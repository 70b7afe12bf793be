#!/usr/bin/env bash
# The signing settings of the release archive, checked in full before
# anything is built. Sourced by release/dist/dist.sh, which defines die and warn
# and has already taken the password out of the environment, into
# $password. check_signing_settings PRIVATE-FOLDER then sets
#   sign_with           osslsigncode's options naming the certificate and
#                       key (empty: the archive is not signed)
#   signer              the certificate's subject, for the summary
#   signer_not_before   when the certificate starts, in seconds since 1970
#   signer_not_after    when it ends, as openssl says it
# and keeps the password in $password, for with_password.
# The settings are described in release/dist/dist.sh. No message names a
# setting's value (a password put in the wrong setting would show), only
# the setting.
# shellcheck disable=SC2034 # the variables above are dist.sh's to use

# with_password COMMAND...: runs COMMAND with the password readable on file
# descriptor 3, a pipe: never in a file, an argument or an environment.
# (printf is the shell's own, so no program sees it on a command line.)
with_password() {
  "$@" 3< <(printf '%s' "$password")
}

# What openssl is given: the password on descriptor 3, or an empty one when
# there is none, so that it never asks on a terminal.
passin() {
  if [[ -n $password ]]; then
    printf '%s\n' -passin fd:3
  else
    printf '%s\n' -passin pass:
  fi
}

# without_setting_values: copies its input with the value of every signing
# setting, and the password, replaced by the setting's name.
without_setting_values() {
  local line name
  while IFS= read -r line; do
    for name in OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS12 \
      OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL \
      password; do
      [[ -z ${!name:-} ]] || line=${line//"${!name}"/"<$name>"}
    done
    printf '%s\n' "$line"
  done
}

# in_dev_or_proc PATH: the path, or a link on the way to what it names,
# lies in /dev or /proc, whose files (/dev/stdin, /proc/self/fd/0) give
# something else each time they are read.
in_dev_or_proc() {
  local hop=$1 folder links=0
  while :; do
    folder=$(realpath -m -- "$(dirname -- "$hop")")/
    [[ $folder != /dev/* && $folder != /proc/* ]] || return 0
    [[ -L $hop && $links -lt 40 ]] || return 1
    links=$((links + 1))
    local target
    target=$(readlink -- "$hop")
    [[ $target == /* ]] || target=$folder$target
    hop=$target
  done
}

# readable_file VARIABLE: the file the variable names is a regular file
# that can be read; the variable then holds its real path, so that every
# later read opens that same file.
readable_file() {
  local name=$1 path=${!1} real
  if [[ ! -e $path ]]; then
    die "$name names a file that does not exist"
  elif in_dev_or_proc "$path" || ! real=$(realpath -e -- "$path" 2>/dev/null) ||
    [[ ! -f $real ]]; then
    die "$name names something that is not a regular file"
  elif [[ ! -r $real ]] || ! : <"$real" 2>/dev/null; then
    die "$name names a file that cannot be read"
  fi
  printf -v "$name" '%s' "$real"
}

# certificate_extension CERT.pem NAME: the extension's values, on one line
# (empty: the certificate has none).
certificate_extension() {
  openssl x509 -in "$1" -noout -ext "$2" 2>/dev/null | sed -n '2,$s/^ *//p' | paste -sd ' '
}

# check_signer CERT.pem WHERE: the signing certificate can sign code now,
# and is an end entity's, not a certificate authority's.
check_signer() {
  local cert=$1 where=$2 not_before extension
  not_before=$(openssl x509 -in "$cert" -noout -startdate | sed 's/^notBefore=//')
  signer_not_before=$(date -d "$not_before" +%s)
  signer_not_after=$(openssl x509 -in "$cert" -noout -enddate)
  if [[ $signer_not_before -gt $(date +%s) ]]; then
    die "the certificate in $where is not valid yet: it starts on $not_before"
  fi
  if ! openssl x509 -in "$cert" -noout -checkend 0 >/dev/null; then
    die "the certificate in $where has expired: $signer_not_after"
  fi
  if ! openssl x509 -in "$cert" -noout -checkend $((30 * 24 * 3600)) >/dev/null; then
    warn "the certificate in $where expires within 30 days: $signer_not_after"
  fi
  if [[ $(certificate_extension "$cert" basicConstraints) == *CA:TRUE* ]]; then
    die "the certificate in $where is a certificate authority's (CA:TRUE): sign with an end-entity code-signing certificate"
  fi
  extension=$(certificate_extension "$cert" keyUsage)
  if [[ $extension != *"Digital Signature"* ]]; then
    die "the certificate in $where may not make signatures: its key usage is ${extension:-not given}, without Digital Signature"
  fi
  extension=$(certificate_extension "$cert" extendedKeyUsage)
  if [[ -z $extension ]]; then
    [[ ${OMBRIX_SIGN_ALLOW_NO_EKU:-} == 1 ]] ||
      die "the certificate in $where names no extended key usage; a code-signing certificate names Code Signing (OMBRIX_SIGN_ALLOW_NO_EKU=1 accepts it)"
    warn "the certificate in $where names no extended key usage; accepted, as OMBRIX_SIGN_ALLOW_NO_EKU=1 asks"
  elif [[ $extension != *"Code Signing"* ]]; then
    die "the certificate in $where is not for code signing: its extended key usage is $extension"
  fi
}

# check_chain CERTS.pem PRIVATE-FOLDER: a certificate followed by its chain
# comes in order, each certificate issued by the next.
check_chain() {
  local file=$1 folder=$2/chain count i
  mkdir "$folder"
  awk -v folder="$folder" '/-----BEGIN CERTIFICATE-----/ { n++ }
    n { print > (folder "/" n ".pem") }' "$file"
  count=$(find "$folder" -name '*.pem' | wc -l)
  for ((i = 1; i < count; i++)); do
    if [[ $(openssl x509 -in "$folder/$i.pem" -noout -issuer -nameopt RFC2253 | sed 's/^issuer=//') != \
      "$(openssl x509 -in "$folder/$((i + 1)).pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')" ]]; then
      die "the certificates in OMBRIX_SIGN_CERT are out of order: certificate $((i + 1)) did not issue certificate $i (the signer's comes first, then each issuer)"
    fi
  done
}

check_signing_settings() {
  local work=$1 password_source='' errors setting
  cert=${OMBRIX_SIGN_CERT:-}
  key=${OMBRIX_SIGN_KEY:-}
  pkcs12=${OMBRIX_SIGN_PKCS12:-}
  sign_with=()
  signer=
  if [[ -n $pkcs12 && ( -n $cert || -n $key ) ]]; then
    die "set OMBRIX_SIGN_PKCS12 or OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, not both"
  elif [[ -n $cert && -z $key ]]; then
    die "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither"
  elif [[ -z $cert && -n $key ]]; then
    die "OMBRIX_SIGN_KEY is set but OMBRIX_SIGN_CERT is not: set both, or neither"
  elif [[ -z $cert && -z $pkcs12 ]]; then
    if [[ -n $password ]]; then
      die "OMBRIX_SIGN_PASSWORD is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
    fi
    for setting in OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL \
      OMBRIX_SIGN_ALLOW_NO_EKU; do
      [[ -z ${!setting:-} ]] ||
        die "$setting is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
    done
    return 0
  fi

  for setting in OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS12; do
    [[ -z ${!setting:-} ]] || readable_file "$setting"
  done
  cert=${OMBRIX_SIGN_CERT:-}
  key=${OMBRIX_SIGN_KEY:-}
  pkcs12=${OMBRIX_SIGN_PKCS12:-}

  if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} && -n $password ]]; then
    die "set OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD, not both"
  elif [[ -n $password ]]; then
    password_source=OMBRIX_SIGN_PASSWORD
    # The tools read the password up to its first line break.
    if [[ $password == *$'\n'* || $password == *$'\r'* ]]; then
      die "OMBRIX_SIGN_PASSWORD holds a line break, which the signing tools would cut it at"
    fi
  elif [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} ]]; then
    readable_file OMBRIX_SIGN_PASSWORD_FILE
    # The first line, without its line end (LF or CR LF).
    IFS= read -r password <"$OMBRIX_SIGN_PASSWORD_FILE" || true
    password=${password%$'\r'}
    password_source=OMBRIX_SIGN_PASSWORD_FILE
    [[ -n $password ]] ||
      die "OMBRIX_SIGN_PASSWORD_FILE names a file whose first line is empty"
  fi
  local need_password="give its password in OMBRIX_SIGN_PASSWORD_FILE or OMBRIX_SIGN_PASSWORD"
  local -a passin_options
  mapfile -t passin_options < <(passin)

  if [[ -n $cert ]]; then
    local cert_key key_key
    cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) ||
      die "OMBRIX_SIGN_CERT names a file that holds no PEM certificate"
    grep -q -- '-----BEGIN .*PRIVATE KEY-----' "$key" ||
      die "OMBRIX_SIGN_KEY names a file that holds no PEM private key"
    if ! key_key=$(with_password openssl pkey -in "$key" "${passin_options[@]}" -pubout 2>/dev/null </dev/null); then
      if ! grep -q ENCRYPTED "$key"; then
        die "OMBRIX_SIGN_KEY names a file that openssl cannot read as a private key"
      elif [[ -z $password ]]; then
        die "the private key in OMBRIX_SIGN_KEY is encrypted: $need_password"
      else
        die "wrong password for the private key in OMBRIX_SIGN_KEY (password from $password_source)"
      fi
    fi
    [[ $cert_key == "$key_key" ]] ||
      die "the private key in OMBRIX_SIGN_KEY does not belong to the certificate in OMBRIX_SIGN_CERT"
    check_signer "$cert" OMBRIX_SIGN_CERT
    check_chain "$cert" "$work"
    sign_with=(-certs "$cert" -key "$key")
    signer=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
  else
    # Files from older tools may need OpenSSL's legacy algorithms (RC2, ...).
    local -a p12=(openssl pkcs12 -in "$pkcs12" "${passin_options[@]}")
    if ! errors=$(with_password "${p12[@]}" -noout 2>&1 </dev/null) &&
      [[ $errors == *unsupported* ]]; then
      p12+=(-legacy)
    fi
    if ! errors=$(with_password "${p12[@]}" -noout 2>&1 </dev/null); then
      if [[ $errors != *"invalid password"* ]]; then
        die "OMBRIX_SIGN_PKCS12 names a file that openssl cannot read as PKCS#12"
      elif [[ -z $password ]]; then
        die "the PKCS#12 file in OMBRIX_SIGN_PKCS12 is protected by a password: $need_password"
      else
        die "wrong password for the PKCS#12 file in OMBRIX_SIGN_PKCS12 (password from $password_source)"
      fi
    fi
    # The certificate alone, which is not secret.
    with_password "${p12[@]}" -nokeys -clcerts 2>/dev/null </dev/null |
      openssl x509 -out "$work/signer.pem"
    check_signer "$work/signer.pem" OMBRIX_SIGN_PKCS12
    sign_with=(-pkcs12 "$pkcs12")
    signer=$(openssl x509 -in "$work/signer.pem" -noout -subject -nameopt RFC2253)
  fi
}

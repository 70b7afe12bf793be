#!/usr/bin/env bash
# The signing settings of the release archive, checked in full before
# anything is built. Sourced by release/dist/dist.sh, which defines die and warn
# and has already taken the password and the PIN out of the environment,
# into $password and $pin. check_signing_settings PRIVATE-FOLDER then sets
#   sign_with           osslsigncode's options naming the certificate and
#                       key (empty: the archive is not signed)
#   cert, key, pkcs12   the certificate (a file: one in a token is copied
#                       to PRIVATE-FOLDER/signer.pem), the key (a file or a
#                       pkcs11: URI) and the PKCS#12 file, whichever are used
#   token_key           the key's pkcs11: URI when it is in a token (empty:
#                       a file), with module, the token's PKCS#11 module
#   signer              the certificate's subject, for the summary
#   signer_not_before   when the certificate starts, in seconds since 1970
#   signer_not_after    when it ends, as openssl says it
# and keeps the password (for a key file) or the PIN (for a token), never
# both, for with_password.
# The settings are described in release/dist/dist.sh. No message names a
# setting's value (a password put in the wrong setting would show), only
# the setting.
# shellcheck disable=SC2034 # the variables above are dist.sh's to use

# with_password COMMAND...: runs COMMAND with the password, or the token's
# PIN (the settings never let both be set), readable on file descriptor 3,
# a pipe: never in a file, an argument or an environment. (printf is the
# shell's own, so no program sees it on a command line.)
with_password() {
  "$@" 3< <(printf '%s' "$password$pin")
}

# What openssl is given: the password (or the PIN) on descriptor 3, or an
# empty one when there is none, so that it never asks on a terminal.
passin() {
  if [[ -n $password$pin ]]; then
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
      OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PIN_FILE OMBRIX_SIGN_PKCS11_MODULE \
      OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL password pin; do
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

# take_secret FILE-SETTING VALUE-SETTING VARIABLE: the secret from the first
# line of the file that FILE-SETTING names, or as VALUE-SETTING gave it
# (dist.sh has already moved that into VARIABLE), never both; secret_source
# then names the setting it came from.
take_secret() {
  local file_setting=$1 value_setting=$2 variable=$3 value
  if [[ -n ${!file_setting:-} && -n ${!variable} ]]; then
    die "set $file_setting or $value_setting, not both"
  elif [[ -n ${!variable} ]]; then
    secret_source=$value_setting
    # The tools read the secret up to its first line break.
    if [[ ${!variable} == *$'\n'* || ${!variable} == *$'\r'* ]]; then
      die "$value_setting holds a line break, which the signing tools would cut it at"
    fi
  elif [[ -n ${!file_setting:-} ]]; then
    readable_file "$file_setting"
    # The first line, without its line end (LF or CR LF).
    IFS= read -r value <"${!file_setting}" || true
    printf -v "$variable" '%s' "${value%$'\r'}"
    value=
    secret_source=$file_setting
    [[ -n ${!variable} ]] || die "$file_setting names a file whose first line is empty"
  fi
}

# token_labels: the labels of the tokens that the module sees, quoted and
# separated by commas ("none" when it sees none).
token_labels() {
  local labels
  labels=$(p11tool --provider "$module" --list-tokens 2>/dev/null </dev/null |
    sed -n 's/^[[:space:]]*Label: \(.*\)$/"\1"/p' | paste -sd ',' | sed 's/,/, /g')
  echo "${labels:-none}"
}

# with_token COMMAND...: runs openssl COMMAND with its PKCS#11 engine
# loading the token's module, from a configuration on descriptor 4 (no
# file, so no build can read it), and no core dump if it crashes (libp11's
# engine does, on its way out, after a failed login).
with_token() {
  local quoted=${module//\\/\\\\}
  quoted=${quoted//\"/\\\"}
  (
    ulimit -c 0
    OPENSSL_CONF=/dev/fd/4 "$@" 4< <(printf '%s\n' 'openssl_conf = init' '[init]' \
      'engines = engines' '[engines]' 'pkcs11 = pkcs11' '[pkcs11]' \
      "dynamic_path = \"$engine\"" "MODULE_PATH = \"$quoted\"" 'init = 0')
  )
}

# check_token_key PRIVATE-FOLDER: the key that OMBRIX_SIGN_KEY names in a
# token, and its certificate (a file, or in the token too): the module
# loads, the token and the key are there, the PIN opens it (tried once:
# tokens lock after a few wrong PINs) and the key signs what the
# certificate's key verifies.
check_token_key() {
  local work=$1 uri_attribute errors
  # A PIN or a module in the URI would put them on command lines, or
  # beside the setting that names the module.
  for uri_attribute in pin-value pin-source module-path module-name; do
    [[ $key$cert != *[?\&]"$uri_attribute="* ]] ||
      die "a pkcs11: URI in OMBRIX_SIGN_KEY or OMBRIX_SIGN_CERT gives $uri_attribute: leave it out, and give the PIN in OMBRIX_SIGN_PIN_FILE and the module in OMBRIX_SIGN_PKCS11_MODULE"
  done
  [[ -n ${OMBRIX_SIGN_PKCS11_MODULE:-} ]] ||
    die "OMBRIX_SIGN_KEY names a key in a token: set OMBRIX_SIGN_PKCS11_MODULE to the token's PKCS#11 module (.so)"
  if [[ -n ${OMBRIX_SIGN_PASSWORD_FILE:-} || -n $password ]]; then
    die "OMBRIX_SIGN_KEY names a key in a token, which has a PIN, not a password: give it in OMBRIX_SIGN_PIN_FILE, and leave OMBRIX_SIGN_PASSWORD_FILE and OMBRIX_SIGN_PASSWORD unset"
  fi
  [[ -n $pin ]] ||
    die "OMBRIX_SIGN_KEY names a key in a token: give the token's PIN in OMBRIX_SIGN_PIN_FILE (or OMBRIX_SIGN_PIN)"
  readable_file OMBRIX_SIGN_PKCS11_MODULE
  module=$OMBRIX_SIGN_PKCS11_MODULE
  engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
  [[ -f $engine ]] ||
    die "openssl has no PKCS#11 engine ($engine): install the Debian package libengine-pkcs11-openssl"
  p11tool --provider "$module" --list-tokens >/dev/null 2>&1 </dev/null ||
    die "OMBRIX_SIGN_PKCS11_MODULE names a file that does not load as a PKCS#11 module"

  # The certificate, from the token when a URI names it there (reading it
  # needs no PIN).
  if [[ $cert == pkcs11:* ]]; then
    p11tool --provider "$module" --export "$cert" >"$work/signer.pem" 2>/dev/null </dev/null || :
    [[ -s $work/signer.pem ]] ||
      die "no certificate in the tokens matches OMBRIX_SIGN_CERT (the tokens the module sees: $(token_labels))"
    cert=$work/signer.pem
  fi
  local cert_key
  cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) ||
    die "OMBRIX_SIGN_CERT names a file that holds no PEM certificate"

  # One signature by the key, which logs in once, verified with the
  # certificate's key.
  printf 'ombrix release signing check %s\n' "$(date +%s%N)" >"$work/challenge"
  if ! errors=$(with_password with_token openssl dgst -sha256 -engine pkcs11 -keyform engine \
    -sign "$key" -passin fd:3 -out "$work/challenge.sig" "$work/challenge" 2>&1 </dev/null); then
    if [[ $errors == *"PIN incorrect"* ]]; then
      die "wrong PIN for the token (PIN from $secret_source): not tried again, since a token locks after a few wrong PINs"
    elif [[ $errors == *"PIN locked"* ]]; then
      die "the token's PIN is locked: unlock it with the token's own tools (its security officer's PIN)"
    elif [[ $errors == *"No matching initialized token"* ]]; then
      die "no token that the module sees matches OMBRIX_SIGN_KEY (the tokens it sees: $(token_labels))"
    elif [[ $errors == *"private key was not found"* ]]; then
      die "no private key in the tokens matches OMBRIX_SIGN_KEY (the tokens the module sees: $(token_labels))"
    fi
    die "the key that OMBRIX_SIGN_KEY names could not sign: $(grep -m 1 -o 'ERR_[A-Z_]*error:[^:]*' <<<"$errors" || echo "openssl's PKCS#11 engine gave no reason")"
  fi
  openssl dgst -sha256 -verify <(printf '%s\n' "$cert_key") -signature "$work/challenge.sig" \
    "$work/challenge" >/dev/null 2>&1 </dev/null ||
    die "the private key in OMBRIX_SIGN_KEY does not belong to the certificate in OMBRIX_SIGN_CERT"
  rm -f "$work/challenge" "$work/challenge.sig"
  check_signer "$cert" OMBRIX_SIGN_CERT
  check_chain "$cert" "$work"
  token_key=$key
  sign_with=(-pkcs11engine "$engine" -pkcs11module "$module" -certs "$cert" -key "$key")
  signer=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253)
}

check_signing_settings() {
  local work=$1 secret_source='' errors setting
  cert=${OMBRIX_SIGN_CERT:-}
  key=${OMBRIX_SIGN_KEY:-}
  pkcs12=${OMBRIX_SIGN_PKCS12:-}
  token_key=
  module=
  sign_with=()
  signer=
  if [[ -n $pkcs12 && ( -n $cert || -n $key ) ]]; then
    die "set OMBRIX_SIGN_PKCS12 or OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, not both"
  elif [[ -n $cert && -z $key ]]; then
    die "OMBRIX_SIGN_CERT is set but OMBRIX_SIGN_KEY is not: set both, or neither"
  elif [[ -z $cert && -n $key ]]; then
    die "OMBRIX_SIGN_KEY is set but OMBRIX_SIGN_CERT is not: set both, or neither"
  elif [[ -z $cert && -z $pkcs12 ]]; then
    local -A secret_settings=([password]=OMBRIX_SIGN_PASSWORD [pin]=OMBRIX_SIGN_PIN)
    for setting in password pin; do
      [[ -z ${!setting} ]] ||
        die "${secret_settings[$setting]} is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
    done
    for setting in OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PIN_FILE OMBRIX_SIGN_PKCS11_MODULE \
      OMBRIX_SIGN_URL OMBRIX_SIGN_TIMESTAMP_URL OMBRIX_SIGN_ALLOW_NO_EKU; do
      [[ -z ${!setting:-} ]] ||
        die "$setting is set, but no certificate: set OMBRIX_SIGN_CERT and OMBRIX_SIGN_KEY, or OMBRIX_SIGN_PKCS12"
    done
    return 0
  fi

  for setting in OMBRIX_SIGN_CERT OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS12; do
    [[ -z ${!setting:-} || ${!setting} == pkcs11:* ]] || readable_file "$setting"
  done
  cert=${OMBRIX_SIGN_CERT:-}
  key=${OMBRIX_SIGN_KEY:-}
  pkcs12=${OMBRIX_SIGN_PKCS12:-}

  take_secret OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PASSWORD password
  local password_source=$secret_source
  take_secret OMBRIX_SIGN_PIN_FILE OMBRIX_SIGN_PIN pin
  if [[ $key == pkcs11:* ]]; then
    check_token_key "$work"
    return 0
  elif [[ $cert == pkcs11:* ]]; then
    die "OMBRIX_SIGN_CERT names a certificate in a token, and OMBRIX_SIGN_KEY a key file: name the key in the token too (a pkcs11: URI), or the certificate's file"
  fi
  for setting in OMBRIX_SIGN_PIN_FILE OMBRIX_SIGN_PKCS11_MODULE; do
    [[ -z ${!setting:-} ]] ||
      die "$setting is set, but no key in a token: OMBRIX_SIGN_KEY names a key file (a key in a token is named by a pkcs11: URI)"
  done
  [[ -z $pin ]] ||
    die "OMBRIX_SIGN_PIN is set, but no key in a token: OMBRIX_SIGN_KEY names a key file (a key in a token is named by a pkcs11: URI)"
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

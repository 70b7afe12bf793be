#!/usr/bin/env bash
# Builds ombrix_vpn_service.exe from clean and packs the release archive
#   <dist>/ombrix_vpn_service-<version>-windows-x64.zip
# holding ombrix_vpn_service.exe, ombrix_vpn_service.pdb, the exe's SBOM
# as ombrix_vpn_service.cdx.json (CycloneDX 1.6) and
# ombrix_vpn_service.spdx.json (SPDX 2.3), both from the linker's record of
# what it linked in, THIRD-PARTY-NOTICES.txt, the release's record of its
# identity and files (ombrix_vpn_service.release.json) and SHA256SUMS, and
# writes <zip>.sha256 beside it, and the same exe and PDB laid out as a
# symbol store in ...-windows-x64-symbols.zip. The version and the product name come from
# the build (its product-identity.env, which CMake writes from
# src/product_identity.h). The same commit gives the same archive, byte for
# byte, unsigned or signed with an RSA key and no time-stamp server.
#
# Settings, all from the environment (empty counts as unset):
#   OMBRIX_DIST_DIR            folder for the archive (default: dist/ in the
#                              source tree)
#   OMBRIX_DIST_UNCOMMITTED    1: build from a tree with uncommitted changes;
#                              the archive is then named ...-uncommitted-...
#   OMBRIX_DIST_SOURCE_URL     the repository the SBOM names as the source,
#                              its public URL (https, http, ssh, git or
#                              user@host:path; never a local path or a
#                              file: URL, which is refused). Default: the
#                              URL of the remote "origin", without any
#                              http user name or password in it; an origin
#                              that is a local repository is not named
#                              (dist warns), so that no release holds the
#                              builder's folders and every clone of a
#                              commit gives the same one
#   OMBRIX_SIGN_CERT           PEM code-signing certificate (optionally
#                              followed by its chain, each certificate
#                              followed by its issuer), with
#   OMBRIX_SIGN_KEY            its PEM private key, or a pkcs11: URI (RFC
#                              7512) naming the key in a token or HSM; the
#                              certificate may then be a pkcs11: URI too
#   OMBRIX_SIGN_PKCS11_MODULE  the token's PKCS#11 module (.so), for a key
#                              named by a pkcs11: URI
#   OMBRIX_SIGN_PIN_FILE       file whose first line is the token's PIN, or
#   OMBRIX_SIGN_PIN            the PIN itself
#   OMBRIX_SIGN_PKCS12         a PKCS#12 file (.p12/.pfx) holding both
#   OMBRIX_SIGN_PASSWORD_FILE  file whose first line is the key's password
#                              (recommended), or
#   OMBRIX_SIGN_PASSWORD       the password itself
#   OMBRIX_SIGN_URL            URL in the signature's description (optional)
#   OMBRIX_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server for the exe's
#                              and SHA256SUMS's signatures (optional, and
#                              recommended: without one the signing time is
#                              the commit's date, or the certificate's start
#                              if that is later, and the signatures stop
#                              verifying when the certificate expires)
#   OMBRIX_SIGN_ALLOW_NO_EKU   1: accept a certificate that names no
#                              extended key usage
# With a certificate and key the exe is signed (Authenticode, SHA-256) before
# the checksums are made; the PDB is not signed. Without them it is not.
# Everything is checked before anything is built. The exe is built from the
# commit (git archive HEAD), in an environment that holds none of the
# caller's compilers, flags or settings. The password is never printed,
# traced, written to a file or put on a command line; no program that this
# script starts, nor this script once it has started again, holds it or the
# signing files' names in its environment; and no message names a signing
# setting's value, only the setting. The same holds for the token's PIN.
# A signing build runs where it can reach no process outside it, so that
# no code it runs can read the password or the PIN in the memory of this
# script, make or the shell that started them.

# Never traced, whatever the caller asked: the password passes through here.
{ set +x; } 2>/dev/null
set -euo pipefail

# The signing settings leave the environment before any program starts:
# they go onto a pipe (a here-string, which bash writes itself), and the
# script starts again without them, so that not even its own
# /proc/PID/environ holds them.
if [[ ${OMBRIX_DIST_SIGNING_ON_FD-} != 9 ]]; then
  signing=
  for name in "${!OMBRIX_SIGN_@}"; do
    printf -v signing '%s%s=%q\n' "$signing" "$name" "${!name}"
    unset "$name"
  done
  export OMBRIX_DIST_SIGNING_ON_FD=9
  exec "$BASH" "$0" "$@" 9<<<"$signing"
fi
unset OMBRIX_DIST_SIGNING_ON_FD
# Back as shell variables that no child inherits; each value was quoted
# with %q above, for the shell to read back as it was.
while IFS= read -r line; do
  name=${line%%=*}
  [[ $name =~ ^OMBRIX_SIGN_[A-Z0-9_]+$ ]] || continue
  eval "$name=${line#*=}"
done <&9
exec 9<&-
unset line name
password=${OMBRIX_SIGN_PASSWORD-}
pin=${OMBRIX_SIGN_PIN-}
unset OMBRIX_SIGN_PASSWORD OMBRIX_SIGN_PIN

if [[ $# -gt 0 ]]; then
  if [[ $1 == -h || $1 == --help ]]; then
    sed -n '2,/^$/{s/^# \{0,1\}//p}' "$0"
    exit 0
  fi
  sed -n '2,/^$/{s/^# \{0,1\}//p}' "$0" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
# release_tool DIR MODULE ARG...: runs release.MODULE of the release tools
# in DIR (-B: nothing byte-compiled is written; -P: the working folder is
# not searched for modules).
release_tool() {
  local dir=$1 module=$2
  shift 2
  PYTHONPATH=$dir /usr/bin/python3 -B -P -m "release.$module" "$@"
}

die() {
  echo "dist: $*" >&2
  exit 1
}
warn() {
  echo "dist: warning: $*" >&2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-dist.XXXXXX")
partial=
cleanup() {
  rm -rf "$work"
  if [[ -n $partial ]]; then rm -f "$partial"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"$root/scripts/ensure-deps.sh"
# The SBOM's validator, which checks the SBOM before it is packed.
"$root/scripts/ensure-npm-deps.sh"

# --- Everything that can be checked before the build ----------------------

# shellcheck source=release/dist/signing_settings.sh
source "$root/release/dist/signing_settings.sh"
check_signing_settings "$work"

# A signing build runs in a PID namespace of its own, with a /proc of its
# own and no capabilities: it sees and reaches (by /proc/<pid>/mem, ptrace
# or process_vm_readv) only its own processes, not this script, make or
# the shell, which hold the password or the PIN in their memory; and the
# signing files that are secret cannot be read there. An unsigned build has
# no secret to keep from it, and so runs as it is, where no namespace can
# be made too (as in verify's rebuild, whose sandbox allows none).
contained_build=()
if [[ ${#sign_with[@]} -gt 0 ]]; then
  contained_build=(bwrap --dev-bind / / --unshare-pid --proc /proc --cap-drop ALL
    --new-session --die-with-parent)
  for setting in OMBRIX_SIGN_KEY OMBRIX_SIGN_PKCS12 OMBRIX_SIGN_PASSWORD_FILE OMBRIX_SIGN_PIN_FILE; do
    [[ -z ${!setting:-} || ${!setting} == pkcs11:* ]] ||
      contained_build+=(--ro-bind /dev/null "${!setting}")
  done
  errors=$("${contained_build[@]}" /bin/true 2>&1 </dev/null) ||
    die "the build cannot be contained here (bwrap: ${errors##*bwrap: })"
fi

out_dir=${OMBRIX_DIST_DIR:-$root/dist}
if ! errors=$(mkdir -p -- "$out_dir" 2>&1); then
  die "cannot make the output folder $out_dir (OMBRIX_DIST_DIR): ${errors##*: }"
fi
# Absolute from here on, so that no program takes a folder named -x for an
# option.
out_dir=$(cd -- "$out_dir" && pwd)
if ! probe=$(mktemp "$out_dir/.dist-probe.XXXXXX" 2>/dev/null); then
  die "cannot write to the output folder $out_dir (OMBRIX_DIST_DIR)"
fi
rm -f "$probe"

# A release comes from a commit: its name and its signing time are the
# commit's. A tree with changes (or no history) gives an archive only when
# asked, and one whose name says so.
suffix=
commit=
commit_time=
if commit=$(git -C "$root" rev-parse --verify -q HEAD 2>/dev/null); then
  commit_time=$(git -C "$root" log -1 --format=%ct "$commit")
fi
# What git counts as a change counts here: files it ignores do not.
changed=()
if [[ -n $commit_time ]]; then
  mapfile -t changed < <(git -C "$root" status --porcelain 2>/dev/null | cut -c4-)
fi
if [[ -z $commit_time || ${#changed[@]} -gt 0 ]]; then
  if [[ ${OMBRIX_DIST_UNCOMMITTED:-} != 1 ]]; then
    [[ -n $commit_time ]] ||
      die "the source tree has no git history: commit it, or set OMBRIX_DIST_UNCOMMITTED=1 for an archive named as uncommitted"
    shown=$(printf '%s, ' "${changed[@]:0:10}")
    [[ ${#changed[@]} -le 10 ]] || shown+="and $((${#changed[@]} - 10)) more, "
    die "the source tree has uncommitted changes (${shown%, }): commit them, or set OMBRIX_DIST_UNCOMMITTED=1 for an archive named as uncommitted"
  fi
  suffix=-uncommitted
  echo "note: the source tree has uncommitted changes; they are in this build, and the archive is named as uncommitted" >&2
fi

# The repository the SBOM names as the commit's, as a URL fit to publish.
# A local repository is the builder's own folder, which would make every
# clone's release another: asked for, it is refused; as the origin (a clone
# of a folder), the SBOM names no repository.
source_url=
if [[ -z $suffix ]]; then
  source_url=${OMBRIX_DIST_SOURCE_URL:-}
  vcs_options=()
  if [[ -z $source_url ]]; then
    source_url=$(git -C "$root" remote get-url origin 2>/dev/null || true)
    vcs_options=(--local-unnamed)
  fi
  if [[ -n $source_url ]]; then
    # vcs's reason never repeats what the URL holds before its host, nor a
    # local repository's path.
    source_url=$(release_tool "$root" dist.vcs "${vcs_options[@]}" "$source_url" 2>"$work/vcs.log") ||
      die "the SBOM cannot name the source repository: $(sed 's/^vcs: //' "$work/vcs.log"); set OMBRIX_DIST_SOURCE_URL to a URL it can name"
    [[ -n $source_url ]] ||
      warn "the remote origin is $(sed 's/^vcs: //' "$work/vcs.log"): the SBOM names no repository; set OMBRIX_DIST_SOURCE_URL to name one"
  else
    warn "the repository has no remote named origin and OMBRIX_DIST_SOURCE_URL is unset: the SBOM names no repository"
  fi
fi

# --- Build, sign, pack ----------------------------------------------------

# The commit's own files, not what the working tree or the index holds;
# only an archive named as uncommitted is built from the tree on disk.
source_dir=$root
if [[ -z $suffix ]]; then
  source_dir=$work/source
  mkdir "$source_dir"
  git -C "$root" archive --format=tar "$commit" | tar -C "$source_dir" -xf -
fi
build=$work/build
stage=$work/stage
mkdir "$stage"
# clean_build STEP: configures or builds from clean (clean-build.sh works
# in an environment of its own, cleared of the caller's compilers, flags
# and settings), contained as above.
clean_build() {
  if ! TMPDIR=$work "${contained_build[@]}" "$source_dir/scripts/clean-build.sh" \
    "$source_dir" "$build" "$1" >>"$work/build.log" 2>&1 </dev/null; then
    tail -n 40 "$work/build.log" >&2
    die "the build failed (its last lines are above)"
  fi
}
# Configured first: the archive's name needs the version, which the build
# reads from the sources, and a refusal should come before the compile.
clean_build configure

# identity KEY: a value of the product's identity, as the build has it.
identity() {
  release_tool "$source_dir" build_env "$build/product-identity.env" "$1" ||
    die "the build's product-identity.env names no $1"
}
version=$(identity OMBRIX_VERSION)
display_name=$(identity OMBRIX_DISPLAY_NAME)
{ read -r zip_name && read -r symbols_name; } < <(
  release_tool "$source_dir" dist.package name "$version" ${suffix:+--uncommitted})
zip_path=$(cd "$out_dir" && pwd)/$zip_name
symbols_path=$(cd "$out_dir" && pwd)/$symbols_name

# A signed archive is not replaced by an unsigned one without a word.
if [[ ${#sign_with[@]} -eq 0 && -f $zip_path ]] &&
  release_tool "$source_dir" dist.package is-signed "$zip_path" 2>/dev/null </dev/null; then
  die "$zip_path is signed and this run is not: remove it first to replace it with an unsigned one"
fi

echo "building from clean..."
clean_build build

# The release's files, by the names its layout gives them.
declare -A name
while IFS='=' read -r layout_key layout_name; do
  name[$layout_key]=$layout_name
done < <(release_tool "$source_dir" dist.package names)

cp "$build/${name[pdb]}" "$stage/"
if [[ ${#sign_with[@]} -gt 0 ]]; then
  options=(-h sha256 -n "$display_name")
  [[ -z ${OMBRIX_SIGN_URL:-} ]] || options+=(-i "$OMBRIX_SIGN_URL")
  if [[ -n ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]]; then
    options+=(-ts "$OMBRIX_SIGN_TIMESTAMP_URL")
  else
    # The commit's date, so that the same commit gives the same bytes; but
    # never before the certificate's start, when it could not have signed.
    signing_time=${commit_time:-$signer_not_before}
    [[ $signing_time -ge $signer_not_before ]] || signing_time=$signer_not_before
    options+=(-time "$signing_time")
  fi
  readpass=()
  [[ -z $password$pin ]] || readpass=(-readpass /dev/fd/3)
  sign_tool=$(release_tool "$source_dir" tools signer)
  if ! with_password "$sign_tool" sign "${sign_with[@]}" "${readpass[@]}" \
    "${options[@]}" -in "$build/${name[exe]}" \
    -out "$stage/${name[exe]}" >"$work/sign.log" 2>&1 </dev/null; then
    tail -n 8 "$work/sign.log" | without_setting_values | sed "s/^/  $sign_tool: /" >&2
    if [[ -n ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]]; then
      die "signing failed; is the time-stamp server that OMBRIX_SIGN_TIMESTAMP_URL names reachable?"
    fi
    die "signing failed ($sign_tool's last lines are above)"
  fi
else
  cp "$build/${name[exe]}" "$stage/"
fi

# The bills of materials and the notices, from one reading of this build's
# link map and PDB, and the exe as released (its hash is the signed
# file's). The SBOM names the commit, its time and the repository, so that
# the release can be built again and compared; an archive of uncommitted
# changes has none to name.
built_from=()
if [[ -z $suffix ]]; then
  built_from=(--commit "$commit" --commit-time "$commit_time")
  [[ -z $source_url ]] || built_from+=(--vcs-url "$source_url")
fi
release_tool "$source_dir" dist.records "$build" --exe "$stage/${name[exe]}" \
  "${built_from[@]}" --sbom "$stage/${name[sbom]}" --spdx "$stage/${name[spdx]}" \
  --notices "$stage/${name[notices]}" ||
  die "the SBOMs and the notices could not be made (records said why above)"
# validate VALIDATOR FILE FORMAT
validate() {
  node "$root/release/sbom_validator/$1" "$2" >"$work/validate.log" 2>&1 || {
    tail -n 20 "$work/validate.log" >&2
    die "$(basename "$2") is not valid $3 (the validator's last lines are above)"
  }
}
validate validate.mjs "$stage/${name[sbom]}" "CycloneDX 1.6"
validate validate_spdx.mjs "$stage/${name[spdx]}" "SPDX 2.3"
# The release's record of itself, which verify judges it by: the identity,
# notice and exit statuses as this build read them, and the files.
release_tool "$source_dir" record "$build/product-identity.env" "$stage/${name[record]}" ||
  die "the release's record could not be made (record said why above)"
mapfile -t files < <(release_tool "$source_dir" dist.package listed)
(cd "$stage" && sha256sum "${files[@]}" >"${name[sums]}")
# A signed release signs its checksums too, and so the PDB, the SBOM and
# the notices: a detached CMS signature by the same key, with no signed
# attributes (their signing time would differ each run).
if [[ ${#sign_with[@]} -gt 0 ]]; then
  mapfile -t passin_options < <(passin)
  cms=(openssl cms -sign -binary -noattr -nosmimecap -md sha256 -outform DER
    -in "$stage/${name[sums]}" -out "$stage/${name[sums_signature]}" "${passin_options[@]}")
  cms_through=()
  if [[ -n $cert ]]; then
    if [[ -n $token_key ]]; then
      cms+=(-signer "$cert" -engine pkcs11 -keyform engine -inkey "$token_key")
      cms_through=(with_token)
    else
      cms+=(-signer "$cert" -inkey "$key")
    fi
    # The chain after the signer's own certificate goes with it.
    awk '/-----BEGIN CERTIFICATE-----/ { n++ } n > 1' "$cert" >"$work/chain.pem"
    [[ ! -s $work/chain.pem ]] || cms+=(-certfile "$work/chain.pem")
  else
    cms+=(-signer "$work/signer.pem" -inkey "$pkcs12" -keyform P12)
  fi
  with_password "${cms_through[@]}" "${cms[@]}" >"$work/cms.log" 2>&1 </dev/null || {
    tail -n 8 "$work/cms.log" | without_setting_values | sed 's/^/  openssl: /' >&2
    die "signing ${name[sums]} failed (openssl's last lines are above)"
  }
  # Time-stamped as the exe is, so that it too outlives the certificate.
  if [[ -n ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]]; then
    release_tool "$source_dir" dist.cms_timestamp "$OMBRIX_SIGN_TIMESTAMP_URL" \
      "$stage/${name[sums_signature]}" "$work/stamped.p7s" \
      >"$work/cms_timestamp.log" 2>&1 </dev/null || {
      tail -n 8 "$work/cms_timestamp.log" | without_setting_values | sed 's/^/  /' >&2
      die "time-stamping ${name[sums_signature]} at the server that OMBRIX_SIGN_TIMESTAMP_URL names failed (the reason is above)"
    }
    mv -f "$work/stamped.p7s" "$stage/${name[sums_signature]}"
  fi
fi
password=
pin=

# Each output is written under a new temporary name in the output folder,
# then renamed into place: whatever was at its name, a link included, is
# replaced, never followed.
new_output() {
  partial=$(mktemp "$out_dir/.$zip_name.XXXXXX")
}
into_place() {
  chmod 644 "$partial"
  mv -fT -- "$partial" "$1"
  partial=
}
new_output
release_tool "$source_dir" symbol_store "$partial" \
  "$stage/${name[exe]}" "$stage/${name[pdb]}" ||
  die "the symbols zip could not be made (symbol_store said why above)"
into_place "$symbols_path"
new_output
release_tool "$source_dir" dist.package pack "$partial" "$stage" ||
  die "the archive could not be packed (package said why above)"
# From standard input: sha256sum escapes a file name with a backslash or a
# line break, and marks the hash so.
zip_sha256=$(sha256sum <"$partial" | cut -d ' ' -f 1)
into_place "$zip_path"
new_output
printf '%s  %s\n' "$zip_sha256" "$zip_name" >"$partial"
into_place "$zip_path.sha256"

echo "archive: $zip_path"
echo "symbols: $symbols_path"
echo "sha256:  $zip_sha256 (also in $zip_name.sha256)"
if [[ -n $signer ]]; then
  echo "signed:  yes, by ${signer#subject=}"
  [[ -n ${OMBRIX_SIGN_TIMESTAMP_URL:-} ]] ||
    echo "note: no time stamp: the signature stops verifying when the certificate expires ($signer_not_after); set OMBRIX_SIGN_TIMESTAMP_URL to time-stamp it"
else
  echo "signed:  no"
fi

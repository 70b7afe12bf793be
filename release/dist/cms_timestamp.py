"""Time-stamps a detached CMS signature as CAdES-T does: asks an RFC 3161
server for a token over the SHA-256 of the SignerInfo's signature value,
and adds it as the signer's one unsigned attribute, signatureTimeStampToken.

    python3 -m release.dist.cms_timestamp URL IN.p7s OUT.p7s

IN.p7s must have one signer and no unsigned attributes. The reply is
refused unless it is granted and its token stamps that signature with the
nonce asked for; the token's signature and the TSA's chain are proved where
the release is verified (release.verify.authenticode.prove_detached). OUT.p7s is
written only when all went well; otherwise the one line
"cms_timestamp: REASON" goes to stderr and the exit status is 1.
"""

import hashlib
import http.client
import secrets
import sys
import urllib.parse
import urllib.request

from asn1crypto import cms, core, tsp

from ..oids import SIGNATURE_TIME_STAMP_TOKEN, TST_INFO
from ..text import escaped

# A server that has not answered by then will not; a reply is a few KB.
REQUEST_TIMEOUT = 60
MAX_REPLY = 256 * 1024


class Refused(Exception):
    """The signature cannot be stamped; str() is why."""


class TimeStampResp(core.Sequence):
    """RFC 3161's reply: a refusal has no token (asn1crypto's own class
    requires one)."""
    _fields = [("status", tsp.PKIStatusInfo),
               ("time_stamp_token", cms.ContentInfo, {"optional": True})]


def _first_line(error):
    return escaped(str(error).splitlines()[0] if str(error) else repr(error))


def query(digest, nonce):
    """The TimeStampReq's DER: SHA-256 imprint, nonce, the TSA's certificate
    asked for (the verifier needs it)."""
    return tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {"hash_algorithm": {"algorithm": "sha256"},
                            "hashed_message": digest},
        "nonce": nonce,
        "cert_req": True,
    }).dump()


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    """A TSA answers where it is asked: a redirect is an error."""

    def redirect_request(self, *args, **kwargs):
        return None


def ask(url, request):
    """POSTs the request to the server; its reply's bytes."""
    if urllib.parse.urlsplit(url).scheme not in ("http", "https"):
        raise Refused("the time-stamp server's URL is not http:// or https://")
    opener = urllib.request.build_opener(_NoRedirects)
    post = urllib.request.Request(
        url, data=request, method="POST",
        headers={"Content-Type": "application/timestamp-query"})
    try:
        with opener.open(post, timeout=REQUEST_TIMEOUT) as response:
            reply = response.read(MAX_REPLY + 1)
    except (OSError, http.client.HTTPException, ValueError) as error:
        raise Refused(f"the time-stamp server did not answer "
                      f"({_first_line(error)})") from None
    if len(reply) > MAX_REPLY:
        raise Refused(f"the time-stamp server's reply is over {MAX_REPLY} "
                      "bytes")
    return reply


def token_from(reply, digest, nonce):
    """The reply's token, once it is granted and stamps the digest with the
    nonce: a token for another request is refused."""
    try:
        response = TimeStampResp.load(reply, strict=True)
        status = response["status"]
        granted = status["status"].native
        if granted != "granted":
            said = "; ".join(status["status_string"].native or [])
            failure = status["fail_info"].native
            raise Refused(f"the time-stamp server did not grant the stamp: "
                          f"{escaped(granted)}"
                          f"{f' ({escaped(said)})' if said else ''}"
                          f"{', ' + ', '.join(sorted(map(str, failure))) if failure else ''}")
        token = response["time_stamp_token"]
        if not token:
            raise Refused("the time-stamp server granted the stamp but sent "
                          "no token")
        if token["content_type"].native != "signed_data" or \
                token["content"]["encap_content_info"]["content_type"] \
                .dotted != TST_INFO:
            raise Refused("the time-stamp server's token is not a signed "
                          "TSTInfo")
        tst_info = token["content"]["encap_content_info"]["content"] \
            .parse(tsp.TSTInfo)
        tst_info.native
    except (ValueError, TypeError, KeyError) as error:
        raise Refused(f"the time-stamp server's reply cannot be read "
                      f"({_first_line(error)})") from None
    imprint = tst_info["message_imprint"]
    if imprint["hash_algorithm"]["algorithm"].native != "sha256" or \
            imprint["hashed_message"].native != digest:
        raise Refused("the time-stamp server stamped another digest than "
                      "the one asked for")
    if tst_info["nonce"].native != nonce:
        raise Refused("the time-stamp server's reply has another nonce than "
                      "the one asked for")
    return token


def signer_of(p7s):
    """The detached signature, parsed, and its one SignerInfo."""
    try:
        info = cms.ContentInfo.load(p7s, strict=True)
        if info["content_type"].native != "signed_data":
            raise Refused("the input is not a CMS SignedData")
        signers = info["content"]["signer_infos"]
        if len(signers) != 1:
            raise Refused(f"the signature has {len(signers)} signers, not one")
        signer = signers[0]
        signer["signature"].native
        if signer["unsigned_attrs"].native:
            raise Refused("the signature already has unsigned attributes")
    except (ValueError, TypeError) as error:
        raise Refused(f"the signature cannot be read "
                      f"({_first_line(error)})") from None
    return info, signer


def with_token(info, signer, token):
    """The signature's DER with the token as the signer's unsigned
    attribute: nothing else changes, so the signature still verifies."""
    signer["unsigned_attrs"] = [cms.CMSAttribute({
        "type": SIGNATURE_TIME_STAMP_TOKEN, "values": [token]})]
    return info.dump()


def time_stamped(url, p7s):
    """The detached signature's DER, time-stamped by the server at url."""
    info, signer = signer_of(p7s)
    digest = hashlib.sha256(signer["signature"].native).digest()
    nonce = secrets.randbits(63)
    token = token_from(ask(url, query(digest, nonce)), digest, nonce)
    return with_token(info, signer, token)


def main(argv):
    if len(argv) != 4:
        print("usage: python3 -m release.dist.cms_timestamp URL IN.p7s OUT.p7s",
              file=sys.stderr)
        return 2
    url, source, target = argv[1:]
    try:
        with open(source, "rb") as file:
            p7s = file.read()
        stamped = time_stamped(url, p7s)
        with open(target, "wb") as file:
            file.write(stamped)
    except Refused as refusal:
        print(f"cms_timestamp: {refusal}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"cms_timestamp: {_first_line(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

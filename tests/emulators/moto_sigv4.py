"""Signature Version 4 checks of the AWS test peer, as AWS makes them.

Every AWS request is checked from the bytes received: the Authorization
header's form, the credential scope (date, aws4_request), the time skew of
X-Amz-Date, that every signed header was sent, S3's payload hash, the
session token of temporary keys and their expiry, and the signature itself
over the canonical request. A refused request gets the service's own error.

The peer knows the secret of:
- the static test keys ("testing" / "testing", and any registered through
  POST /_trelmark/keys),
- every key moto issued (AssumeRole; looked up in moto's IAM backends, the
  session token and expiry in its STS backends),
- every key the peer's instance metadata service handed out.
"""

import datetime
import hashlib
import hmac
import re
import urllib.parse

MAX_SKEW = datetime.timedelta(minutes=15)
AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/]+)/([^/]+)/([^,\s]+),\s*"
    r"SignedHeaders=([^,\s]+),\s*Signature=([0-9a-f]{64})$")
# The test keys, and the key of the test process's own reads (CHECKER_KEY).
STATIC_KEYS = {"testing": "testing", "checking": "testing"}


class Refusal(Exception):
    def __init__(self, code, message, status):
        super().__init__(message)
        self.code, self.message, self.status = code, message, status


def _refuse_signature(service):
    if service == "ec2":
        return Refusal("AuthFailure", "AWS was not able to validate the provided access credentials", 401)
    if service == "s3":
        return Refusal("SignatureDoesNotMatch", "The request signature we calculated does not match the signature "
                       "you provided. Check your key and signing method.", 403)
    return Refusal("SignatureDoesNotMatch", "The request signature we calculated does not match the signature you "
                   "provided. Check your AWS Secret Access Key and signing method. Consult the service "
                   "documentation for details.", 403)


def _refuse_unknown_key(service):
    if service == "ec2":
        return Refusal("AuthFailure", "AWS was not able to validate the provided access credentials", 401)
    if service == "s3":
        return Refusal("InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.", 403)
    return Refusal("InvalidClientTokenId", "The security token included in the request is invalid.", 403)


def _refuse_bad_token(service):
    if service == "s3":
        return Refusal("InvalidToken", "The provided token is malformed or otherwise invalid.", 400)
    if service == "ec2":
        return Refusal("AuthFailure", "AWS was not able to validate the provided access credentials", 401)
    return Refusal("InvalidClientTokenId", "The security token included in the request is invalid.", 403)


def _refuse_expired(service):
    if service == "ec2":
        return Refusal("RequestExpired", "Request has expired.", 400)
    if service == "s3":
        return Refusal("ExpiredToken", "The provided token has expired.", 400)
    return Refusal("ExpiredToken", "The security token included in the request is expired", 403)


def _refuse_skew(service, amz_date, now):
    if service == "ec2":
        return Refusal("RequestExpired", "Request has expired.", 400)
    if service == "s3":
        return Refusal("RequestTimeTooSkewed",
                       "The difference between the request time and the current time is too large.", 403)
    return Refusal("SignatureDoesNotMatch",
                   f"Signature expired: {amz_date} is now earlier than "
                   f"{(now - MAX_SKEW).strftime('%Y%m%dT%H%M%SZ')} ({now.strftime('%Y%m%dT%H%M%SZ')} - 15 min.)",
                   403)


def _incomplete(service, what):
    if service == "s3":
        return Refusal("AuthorizationHeaderMalformed", f"The authorization header is malformed; {what}", 400)
    return Refusal("IncompleteSignature", what, 400)


def _uri_encode(text, keep_slash):
    return urllib.parse.quote(text, safe="/~" if keep_slash else "~")


def _header_value(environ, name):
    """The value of a header as received, None when it was not sent."""
    if name == "content-type":
        return environ.get("CONTENT_TYPE")
    if name == "content-length":
        return environ.get("trelmark.content_length")
    return environ.get("HTTP_" + name.upper().replace("-", "_"))


def _canonical_value(value):
    return re.sub(r"\s+", " ", value.strip())


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _aware(moment):
    return moment if moment.tzinfo else moment.replace(tzinfo=datetime.timezone.utc)


class KeyBook:
    """Secrets, session tokens and expiry of the keys the peer accepts."""

    def __init__(self):
        self.clear()

    def clear(self):
        self.extra = {}  # access key id -> {"secret", "token", "expiry"}

    def add(self, key_id, secret, token=None, expiry=None):
        self.extra[key_id] = {"secret": secret, "token": token, "expiry": expiry}

    def lookup(self, key_id):
        if key_id in self.extra:
            return self.extra[key_id]
        if key_id in STATIC_KEYS:
            return {"secret": STATIC_KEYS[key_id], "token": None, "expiry": None}
        return _moto_key(key_id)


def _moto_key(key_id):
    from moto.iam.models import iam_backends
    from moto.sts.models import sts_backends
    from moto.utilities.utils import PARTITION_NAMES

    for account_id, account in list(iam_backends.items()):
        for partition in PARTITION_NAMES:
            key = account[partition].access_keys.get(key_id)
            if key is None:
                continue
            found = {"secret": key.secret_access_key, "token": None, "expiry": None}
            sts = sts_backends[account_id][partition]
            role = sts.get_assumed_role_from_access_key(key_id)
            if role is not None:
                found["token"], found["expiry"] = role.session_token, _aware(role.expiration)
            return found
    return None


def _sha256(data):
    return hashlib.sha256(data).hexdigest()


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def check(environ, body, keys):
    """Raises Refusal unless the request carries a valid signature."""
    auth = environ.get("HTTP_AUTHORIZATION")
    if not auth:
        raise Refusal("MissingAuthenticationToken", "Request is missing Authentication Token", 403)
    m = AUTH_RE.match(auth.strip())
    service = None
    if m:
        service = m.group(4)
    if not m or m.group(5) != "aws4_request":
        raise _incomplete(service, "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' "
                                   "parameters, and a scope ending in aws4_request.")
    key_id, scope_date, region, service, _, signed, signature = m.groups()
    amz_date = environ.get("HTTP_X_AMZ_DATE", "")
    try:
        moment = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        raise _incomplete(service, "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' "
                                   "header.") from None
    if scope_date != amz_date[:8]:
        raise _incomplete(service, f"Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date "
                                   f"from HTTP: '{scope_date}' != '{amz_date[:8]}', from '{amz_date}'.")
    now = _now()
    if abs(now - moment) > MAX_SKEW:
        raise _refuse_skew(service, amz_date, now)
    names = signed.split(";")
    if names != sorted(names) or "host" not in names:
        raise _refuse_signature(service)
    for name in names:
        if _header_value(environ, name) is None:
            raise _refuse_signature(service)  # signed but never sent
    if "x-amz-date" not in names:
        raise _refuse_signature(service)

    key = keys.lookup(key_id)
    if key is None:
        raise _refuse_unknown_key(service)
    token = environ.get("HTTP_X_AMZ_SECURITY_TOKEN")
    if key["token"] is not None or token is not None:
        if token != key["token"] or "x-amz-security-token" not in names:
            raise _refuse_bad_token(service)
    if key["expiry"] is not None and now >= key["expiry"]:
        raise _refuse_expired(service)

    payload_hash = _sha256(body)
    if service == "s3":
        declared = environ.get("HTTP_X_AMZ_CONTENT_SHA256")
        if declared is None or "x-amz-content-sha256" not in names:
            raise Refusal("InvalidRequest", "Missing required header for this request: x-amz-content-sha256", 400)
        if declared != "UNSIGNED-PAYLOAD":
            if declared != payload_hash:
                raise Refusal("XAmzContentSHA256Mismatch",
                              "The provided 'x-amz-content-sha256' header does not match what was computed.", 400)
        payload_hash = declared

    raw = environ.get("RAW_URI", "/")
    raw_path, _, raw_query = raw.partition("?")
    if service == "s3":
        canonical_uri = _uri_encode(urllib.parse.unquote(raw_path), True)
    else:
        canonical_uri = _uri_encode(raw_path, True)
    pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
    canonical_query = "&".join(f"{k}={v}" for k, v in sorted(
        (_uri_encode(k, False), _uri_encode(v, False)) for k, v in pairs))
    canonical_headers = "".join(f"{n}:{_canonical_value(_header_value(environ, n))}\n" for n in names)
    canonical = "\n".join([environ.get("REQUEST_METHOD", "GET"), canonical_uri, canonical_query, canonical_headers,
                           signed, payload_hash])
    scope = f"{scope_date}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, _sha256(canonical.encode())])
    k = _hmac(("AWS4" + key["secret"]).encode(), scope_date)
    for part in (region, service, "aws4_request"):
        k = _hmac(k, part)
    expected = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        raise _refuse_signature(service)

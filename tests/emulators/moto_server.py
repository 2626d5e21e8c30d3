"""AWS test peer: the moto server plus what the tests need beside it.

Usage: moto_server.py [--host 127.0.0.1] [--port N] [--read-timeout S]
                      [--exit-with-parent]
Port 0 picks a free port. Once the socket listens, one line
"listening on HOST:PORT" goes to stdout. HTTP/1.1 with kept-alive
connections, as the AWS endpoints have them. It serves until stopped
(SIGTERM, SIGINT); with --exit-with-parent it also ends once the process
that started it is gone, so that a test that crashes leaves no server
behind.

Each connection has its own thread, so a client that stalls holds up
nobody else; a connection that sends nothing for the read timeout
(default 60 s, or TRELMARK_MOTO_READ_TIMEOUT) is closed, and request
bodies above 256 MiB are refused with 413.

Additions to moto, all in the middleware below:
- EnableVgwRoutePropagation / DisableVgwRoutePropagation on route tables
  (moto lacks both); DescribeRouteTables then shows PropagatingVgws.
- A conditional PutObject (If-None-Match: *, If-Match) checks and writes in
  one step, as S3 does (moto checks, then writes); any other If-None-Match
  value is refused with 501 NotImplemented, as S3 refuses it. A conditional
  DeleteObject (If-Match) checks and deletes in one step the same way.
- DeleteObjects as S3 serves it (moto takes it as it comes): a request
  without Content-MD5 or an x-amz-checksum-* header is refused
  (InvalidRequest), one whose checksum does not match its body too
  (BadDigest), and one of more than 1,000 keys is MalformedXML. Keys under a
  prefix set with POST /_trelmark/s3-deny-delete {"prefix"} are refused as a
  bucket policy refuses them: DeleteObject with 403 AccessDenied,
  DeleteObjects with an <Error> entry for each such key beside the deletion
  of the others (until the next reset).
- DeleteNatGateway frees the gateway's Elastic IPs, as AWS does (moto keeps
  them associated, so no new NAT gateway could take them).
- ReleaseAddress of an address that a NAT gateway (a deleting one too), a
  network interface or an instance holds is refused with
  InvalidIPAddress.InUse, as AWS refuses it (moto disassociates it on the
  quiet): it must be disassociated, or its holder deleted, first.
- CreateNatGateway honours SecondaryAllocationIds, as AWS does (moto ignores
  them): each secondary address is associated with the gateway's interface
  and listed among its NatGatewayAddresses with IsPrimary false (the first
  address with IsPrimary true), and freed with the others on deletion. An
  address that is unknown, associated already, named twice or given to a
  private gateway is refused before anything is made.
- CreateRoute and ReplaceRoute to a NAT gateway that does not exist, or is
  deleting, deleted or failed, are refused with InvalidNatGatewayID.NotFound,
  as AWS refuses them (moto makes a route with no target).
- AssociateRouteTable refuses a subnet that has an explicit association
  already with Resource.AlreadyAssociated, as AWS does (moto answers the
  existing association).
- EC2 requests that carry a ClientToken (CreateNatGateway, CreateRouteTable)
  are idempotent, as on AWS (moto ignores the token): a request whose token
  an earlier successful request of the same account and region carried is
  answered with that request's reply and makes nothing, when its operation
  and parameters are the same (a retry after a lost reply gets the resource
  the first attempt made); with other parameters it is refused with
  IdempotentParameterMismatch. A refused request leaves its token unused.
- An instance metadata service under /latest/ (token, identity document,
  role credentials), configured through POST /_trelmark/imds.
- Fault injection for the next N requests of one operation
  (POST /_trelmark/fault): "throttle", "http500", "drop", "hang",
  "reply" (a canned status and body), and "lose" (the request is carried
  out and the connection closed before its reply, as when a reply is lost
  on the way); "after": k lets the first k requests of the operation pass;
  POST /_trelmark/faults-clear forgets the faults not yet met.
- Paged EC2 listings (moto ignores MaxResults and NextToken): for every
  EC2 listing the project sends (the keys of PAGED) the peer answers at most
  MaxResults items with a nextToken for the rest, and refuses a token it did
  not give for the same request. AWS may answer fewer items than asked, and
  pages without MaxResults too: by default every page holds at most
  DEFAULT_PAGE_SIZE items, so that no caller passes on a first page.
  POST /_trelmark/paging {"operation", "pageSize"} sets that operation's
  largest page ("*": every paged operation; pageSize null: only MaxResults
  and the operation's own limit), until the next reset.
- NAT gateways that take their time (POST /_trelmark/nat-linger
  {"seconds": S}): from then on a created NAT gateway stays "pending" and a
  deleted one "deleting" for S seconds, as on AWS (moto switches at once);
  0 switches at once again. With "now": true, the gateways pending or
  deleting then reach their state at once too. A deleting gateway keeps its Elastic IPs until
  it is "deleted", so that a new NAT gateway on one of them is refused
  (Resource.AlreadyAssociated) as on AWS.
- A settable Elastic IP quota (POST /_trelmark/eip-quota {"limit"}, null
  for moto's own): DescribeAccountAttributes answers it, and AllocateAddress
  beyond it is refused with AddressLimitExceeded, as AWS refuses it. Without
  one, moto answers a quota of five and allocates without bound.
- A log of every AWS and metadata request: the access key id that signed
  it, the account moto serves it from, the query parameters, a
  DeleteObjects request's keys (GET /_trelmark/requests).
- Interruption of a run at its k-th state-changing request (see the
  "interruption" section): POST /_trelmark/interrupt, GET
  /_trelmark/changes, POST /_trelmark/release.
- Hand changes made at a given request, as an operator (or a Terraform
  apply) makes them while a run goes on, so that a test needs no timing
  (POST /_trelmark/hand-at {"operation", "after": k, "path", "change"}):
  the first request of the operation after k of them makes the change
  before it is answered; once. With "path", only requests whose path ends
  with it count (an S3 key: the PutObject of one backup). A change is one of
  {"kind": "route", "RouteTableId", "DestinationCidrBlock", "NatGatewayId"}
  (the table's route to the destination moved onto that NAT gateway, or
  added where it has none), {"kind": "disassociate", "public_ip"} (the
  Elastic IP taken off what holds it; a NAT gateway's is refused, as AWS
  refuses it), {"kind": "release", "public_ip"} (taken off and released) and
  {"kind": "to-interface", "public_ip", "vpc_id"[, "subnet_id"]} (taken off
  and associated with a new network interface of the operator's in the VPC,
  in that subnet or its first). POST /_trelmark/hand-change {"change",
  "region"} makes one at once (the test controller's trigger, before its
  k-th request of an action). GET /_trelmark/hand-changes lists those made:
  {"change", "operation", "request" (the index in the request log of the
  last request before it: the triggering one), "time" (seconds since the
  epoch), "done", "result" ({"eni"} for an interface) or "error" (a change
  the state no longer allowed: the request goes on as usual)}. POST
  /_trelmark/route-at {"operation", "after", "route": {"RouteTableId",
  "DestinationCidrBlock", "NatGatewayId"}, "path"} is hand-at with a route.
- A NAT gateway that fails (POST /_trelmark/nat-fail {"code", "message"}):
  the next NAT gateway created ends "failed" instead of "available" (after
  the linger, if any), with that FailureCode and FailureMessage, and its
  Elastic IP freed, as AWS leaves a gateway that could not come up.
- ETags that are no MD5 of the object's content, as S3 gives objects
  encrypted with SSE-KMS or SSE-C (POST /_trelmark/etags {"md5": false}):
  every object written from then on, until the next reset, gets one (a new
  one at each write), in every reply and every If-Match check; the objects
  written before keep their MD5 ETags, as when a bucket's default encryption
  changes midway ({"md5": true} switches back for later writes).
- Elastic IPs held by the test controller's gateways, as the controller's
  instances hold theirs (POST /_trelmark/hold-address {"public_ip",
  "region", "vpc_id", "subnet_cidr", "holder", "private_ip"}): an address of
  the VPC's account that nothing holds is associated with a network
  interface of the gateway's subnet (made in the VPC when the test did not
  make it; on the gateway's private IP, when given, as AWS lists an
  instance's address on its private IP), so that
  a NAT gateway on it is refused (Resource.AlreadyAssociated) as on AWS;
  without "public_ip" a new address is allocated for it first, within the
  quota, and named after the gateway (its Name tag). The reply is {"held": true, "public_ip"}, or {"held": false,
  "reason"} for an address the account does not hold or something holds
  already (a NAT gateway, a deleting one included, another gateway), an
  unknown VPC, or a quota reached. POST /_trelmark/release-address
  {"public_ip", "region", "release"} disassociates it and deletes that
  interface, and with "release": true releases the address too.
- POST /_trelmark/reset: fresh moto state, no faults, default metadata,
  empty request log. GET /_trelmark/ping answers "ok".
- Snapshots (POST /_trelmark/snapshot {"name"}, POST /_trelmark/restore
  {"name"}): the whole AWS state (every service's backends in every account
  and region) with what a test set the peer (page sizes, Elastic IP quota,
  NAT gateway linger, ETags, keys, metadata, ClientTokens) taken under a
  name, and given back as it was, as often as asked; a restore clears the
  faults, hand-change triggers and log, interruption and request log as a
  reset does.
  Restoring an unknown name answers 404.
- The test process's own reads (signed with CHECKER_KEY, "checking") get
  whole pages: only MaxResults and the operation's own limit rule them, so
  that a test's state checks cost one request per listing; every other
  caller keeps the pages set above.
- Every AWS request's SigV4 signature is checked as AWS checks it
  (moto_sigv4.py); a bad one gets the service's own error and never reaches
  moto. POST /_trelmark/credentials {"keys": {ID: SECRET}, "lifetime": S}
  adds static keys the peer accepts, and makes the keys AssumeRole and the
  metadata service issue from then on expire after S seconds (null: as
  issued).
"""

import argparse
import base64
import copy
import datetime
import email.parser
import functools
import hashlib
import http.client
import io
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import fork_server
import moto_sigv4

CONTROL_PREFIX = "/_trelmark/"
MAX_BODY = 256 * 1024 * 1024
MAX_LINE = 64 * 1024  # a chunk-size or trailer line
MAX_TRAILERS = 100
DEFAULT_READ_TIMEOUT = 60.0
FAULT_KINDS = ("throttle", "http500", "drop", "hang", "reply", "lose")
EC2_NS = "http://ec2.amazonaws.com/doc/2016-11-15/"
# EC2 listings the peer pages: the item list in the reply, the same list in
# moto's result, and the largest page.
PAGED = {
    "DescribeNatGateways": ("natGatewaySet", "NatGateways", 1000),
    "DescribeRouteTables": ("routeTableSet", "RouteTables", 100),
    "DescribeSubnets": ("subnetSet", "Subnets", 1000),
    "DescribeVpcEndpoints": ("vpcEndpointSet", "VpcEndpoints", 1000),
    "DescribeVpcs": ("vpcSet", "Vpcs", 1000),
    "DescribeInternetGateways": ("internetGatewaySet", "InternetGateways", 1000),
}
# The page of a paged listing whose reply this thread is making (_paged), so
# that moto serializes only that page's items (_paged_results).
_PAGE = threading.local()
# The page the peer answers when a test sets none: one item, the smallest page
# AWS may give.
DEFAULT_PAGE_SIZE = 1
CREDENTIAL_RE = re.compile(r"Credential=([^/,\s]+)/\d{8}/([^/]+)/([^/]+)/aws4_request")


def _default_imds():
    return {
        "identity": None,  # instance-identity document; None answers 404
        "role": None,  # instance role name; None answers 404
        "credentials": None,  # role credentials; None makes fake ones
        "token_supported": True,  # False: PUT /latest/api/token answers 404
        "token_required": False,  # True: a GET without token answers 401
    }


class PeerState:
    def __init__(self):
        self.lock = threading.Lock()
        self.clear()

    def clear(self):
        self.faults = []  # [operation, kind, remaining, options]
        self.hand_triggers = []  # {"operation", "after", "path", "change"}, each fired once
        self.hand_changes = []  # the hand changes made, oldest first (GET /_trelmark/hand-changes)
        # (account, region, ClientToken) -> {"request", "reply"} of the
        # successful request that carried it
        self.client_tokens = {}
        self.imds = _default_imds()
        self.tokens = {}  # token -> expiry (monotonic)
        # operation -> largest page the peer answers (None: MaxResults only)
        self.page_sizes = {operation: DEFAULT_PAGE_SIZE for operation in PAGED}
        EIP_QUOTA["limit"] = None  # moto's own five, not enforced
        NAT_LINGER["seconds"] = 0
        ETAGS["md5"] = True
        NAT_LINGER["until"].clear()
        NAT_LINGER["fail"] = None
        self.requests = []
        if getattr(self, "interrupt", None) is not None:
            self.interrupt.release()
        self.interrupt = Interruption()
        self.keys = moto_sigv4.KeyBook()
        self.credential_lifetime = None  # seconds, for keys issued from now on
        self.deny_delete_prefix = None  # S3 keys whose deletion is refused


def _request_info(environ, body):
    """Service, region, operation and signer of one AWS request."""
    path = environ.get("PATH_INFO", "")
    method = environ.get("REQUEST_METHOD", "GET")
    query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
    auth = environ.get("HTTP_AUTHORIZATION", "")
    access_key, region, service = None, None, None
    m = CREDENTIAL_RE.search(auth)
    if m:
        access_key, region, service = m.group(1), m.group(2), m.group(3)
    operation, params = None, None
    if service == "s3":
        operation = _s3_operation(method, path, query, environ)
    else:
        form = {}
        if body:
            form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        action = form.get("Action") or query.get("Action")
        operation = action[0] if action else None
        params = {k: v[0] for k, v in (form or query).items() if k not in ("Action", "Version")}
    return {
        "service": service,
        "region": region,
        "operation": operation,
        "access_key_id": access_key,
        "security_token": bool(environ.get("HTTP_X_AMZ_SECURITY_TOKEN")),
        "method": method,
        "path": path,
        "params": params,
        "account": _account_for(access_key, environ) if access_key else None,
    }


def _s3_operation(method, path, query, environ):
    parts = [p for p in path.split("/") if p]
    if not parts:
        return "ListBuckets"
    if len(parts) == 1:
        if method == "PUT":
            return "CreateBucket"
        if method == "DELETE":
            return "DeleteBucket"
        if method == "HEAD":
            return "HeadBucket"
        if method == "POST" and "delete" in query:
            return "DeleteObjects"
        if method == "GET":
            return "ListObjectsV2" if query.get("list-type") == ["2"] else "ListObjects"
        return None
    if method == "PUT":
        return "CopyObject" if environ.get("HTTP_X_AMZ_COPY_SOURCE") else "PutObject"
    return {"GET": "GetObject", "DELETE": "DeleteObject", "HEAD": "HeadObject"}.get(method)


def _delete_keys(body):
    """The keys of a DeleteObjects body, in order (the request log's "keys")."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return []
    return [key.text or "" for key in root.iter() if key.tag.rsplit("}", 1)[-1] == "Key"]


def _account_for(access_key, environ):
    # Same order as moto's own choice of account for a request.
    if "MOTO_ACCOUNT_ID" in os.environ:
        return os.environ["MOTO_ACCOUNT_ID"]
    if environ.get("HTTP_X_MOTO_ACCOUNT_ID"):
        return environ["HTTP_X_MOTO_ACCOUNT_ID"]
    from moto.iam.models import get_account_id_from

    return get_account_id_from(access_key or "AKIAEXAMPLE")


# Headers that change from call to call or carry secrets; the rest are logged.
_UNLOGGED_HEADERS = ("HTTP_AUTHORIZATION", "HTTP_X_AMZ_DATE", "HTTP_X_AMZ_SECURITY_TOKEN", "HTTP_USER_AGENT",
                     "HTTP_AMZ_SDK_INVOCATION_ID", "HTTP_AMZ_SDK_REQUEST", "HTTP_HOST", "HTTP_ACCEPT_ENCODING",
                     "HTTP_CONNECTION", "HTTP_X_AMZ_CONTENT_SHA256")


def _logged_headers(environ):
    headers = {}
    for key, value in environ.items():
        if key.startswith("HTTP_") and key not in _UNLOGGED_HEADERS:
            headers[key[5:].lower().replace("_", "-")] = value
    if "CONTENT_TYPE" in environ:
        headers["content-type"] = environ["CONTENT_TYPE"]
    return headers


def _xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def _error_reply(service, code, message, status):
    request_id = str(uuid.uuid4())
    code, message = _xml_escape(code), _xml_escape(message)
    if service == "ec2" or service is None:
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error><Code>{code}</Code>'
                f"<Message>{message}</Message></Error></Errors><RequestID>{request_id}</RequestID></Response>")
    elif service == "s3":
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
                f"<RequestId>{request_id}</RequestId></Error>")
    else:
        kind = "Receiver" if status >= 500 else "Sender"
        body = (f"<ErrorResponse><Error><Type>{kind}</Type><Code>{code}</Code><Message>{message}</Message>"
                f"</Error><RequestId>{request_id}</RequestId></ErrorResponse>")
    return status, "text/xml", body.encode()


# The service's own throttling error, as the SDKs' retry logic knows them.
THROTTLE = {
    "ec2": ("RequestLimitExceeded", "Request limit exceeded.", 503),
    "s3": ("SlowDown", "Please reduce your request rate.", 503),
    "sts": ("Throttling", "Rate exceeded", 400),
    "monitoring": ("Throttling", "Rate exceeded", 400),
}


class PeerMiddleware:
    def __init__(self, app, state):
        self.conditional_writes = threading.Lock()
        self.idempotent_calls = threading.Lock()
        self.app = app
        self.state = state

    # --- plumbing -----------------------------------------------------------
    @staticmethod
    def _read_body(environ):
        # Read every request body whole, so that a kept-alive connection is
        # always at the next request line.
        if "trelmark.body" in environ:
            return environ["trelmark.body"]
        try:
            length = int(environ.get("CONTENT_LENGTH") or 0)
        except ValueError:
            length = 0
        if length > 0:
            body = environ["wsgi.input"].read(length)
        elif environ.get("wsgi.input_terminated"):
            body = environ["wsgi.input"].read()
        else:
            body = b""
        environ["wsgi.input"] = io.BytesIO(body)
        environ["CONTENT_LENGTH"] = str(len(body))
        environ["trelmark.body"] = body
        return body

    @staticmethod
    def _send(start_response, status, content_type, body, headers=()):
        reason = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
                  500: "Internal Server Error", 503: "Service Unavailable"}.get(status, "Error")
        start_response(f"{status} {reason}",
                       [("Content-Type", content_type), ("Content-Length", str(len(body)))] + list(headers))
        return [body]

    @staticmethod
    def _drop(environ):
        sock = environ.get("trelmark.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        # the server takes this as a connection gone and sends nothing
        raise ConnectionResetError("connection dropped on purpose")

    def _take_fault(self, operation):
        if not operation:
            return None
        with self.state.lock:
            for fault in self.state.faults:
                if fault[2] > 0 and fault[0] in (operation, "*"):
                    if fault[3]["after"] > 0:
                        fault[3]["after"] -= 1
                        continue
                    fault[2] -= 1
                    return fault[1], fault[3]
        return None

    def _apply_fault(self, fault, service, environ, start_response):
        kind, options = fault
        if kind == "drop":
            self._drop(environ)
        if kind == "hang":
            time.sleep(options["seconds"])
            self._drop(environ)
        if kind == "reply":
            return self._send(start_response, options["status"], "text/xml", options["body"].encode())
        if kind == "throttle":
            if service == "imds":
                return self._send(start_response, 429, "text/plain", b"Too Many Requests")
            code, message, status = THROTTLE.get(service, THROTTLE["sts"])
            return self._send(start_response, *_error_reply(service, code, message, status))
        if service == "imds":
            return self._send(start_response, 500, "text/plain", b"Internal Server Error")
        return self._send(start_response, *_error_reply(service, "InternalError",
                                                       "We encountered an internal error. Please try again.", 500))

    # --- entry --------------------------------------------------------------
    def __call__(self, environ, start_response):
        self._read_body(environ)
        environ["trelmark.start_response"] = start_response
        path = environ.get("PATH_INFO", "")
        if path.startswith(CONTROL_PREFIX):
            return self._control(environ, start_response, path[len(CONTROL_PREFIX):])
        if path.startswith("/moto-api"):
            return self.app(environ, start_response)
        if path.startswith("/latest/"):
            return self._imds(environ, start_response, path)

        body = b""
        if environ.get("CONTENT_TYPE", "").startswith("application/x-www-form-urlencoded"):
            body = self._read_body(environ)
        info = _request_info(environ, body)
        info["headers"] = _logged_headers(environ)
        if info["operation"] == "DeleteObjects" and info["service"] == "s3":
            info["keys"] = _delete_keys(self._read_body(environ))
        with self.state.lock:
            self.state.requests.append(info)
        refused = self._check_signature(environ, info)
        if refused:
            return refused
        self._hand_change_at(environ, info)
        fault = self._take_fault(info["operation"])
        if fault and fault[0] == "lose":
            # The change is made, but its reply never reaches the caller.
            list(self._dispatch(environ, start_response, info, body))
            self._drop(environ)
        if fault:
            return self._apply_fault(fault, info["service"], environ, start_response)
        if is_state_changing(info):
            with self.state.lock:
                interrupt = self.state.interrupt
            action = interrupt.count(info)
            if action == "refuse":
                return self._send(start_response, *_error_reply(info["service"], "InterruptedByTest",
                                                                "refused by the interruption harness", 400))
            if action == "hang":
                # The change is made, but the caller never hears of it.
                list(self._dispatch(environ, start_response, info, body))
                interrupt.hang()
                self._drop(environ)
        return self._dispatch(environ, start_response, info, body)

    def _dispatch(self, environ, start_response, info, body):
        token = (info["params"] or {}).get("ClientToken") if info["service"] == "ec2" else None
        if token:
            return self._idempotent(environ, start_response, info, body, token)
        return self._carry_out(environ, start_response, info, body)

    def _carry_out(self, environ, start_response, info, body):
        if info["service"] == "s3" and info["operation"] == "DeleteObjects":
            return self._delete_objects(environ, start_response)
        if info["service"] == "s3" and info["operation"] == "DeleteObject" and self._delete_denied(
                urllib.parse.unquote(environ.get("PATH_INFO", "")).split("/", 2)[-1]):
            return self._send(start_response, *_error_reply("s3", "AccessDenied", "Access Denied", 403))
        if info["service"] == "s3" and info["operation"] in ("PutObject", "DeleteObject") and (
                "HTTP_IF_NONE_MATCH" in environ or "HTTP_IF_MATCH" in environ):
            return self._conditional_put(environ, start_response)
        if info["service"] == "ec2" and info["operation"] in ("EnableVgwRoutePropagation",
                                                               "DisableVgwRoutePropagation"):
            return self._vgw_propagation(environ, start_response, info, body)
        if info["service"] == "ec2" and info["operation"] in PAGED:
            return self._paged(environ, start_response, info)
        # What EC2 refuses that moto would take: each check answers the
        # refusal's reply, or None.
        check = {
            "AllocateAddress": lambda: self._over_eip_quota(environ, info),
            "AssociateRouteTable": lambda: self._subnet_associated(environ, info, body),
            "CreateRoute": lambda: self._nat_gateway_gone(environ, info, body),
            "ReplaceRoute": lambda: self._nat_gateway_gone(environ, info, body),
            "CreateNatGateway": lambda: self._secondary_addresses_refused(environ, info, body),
            "ReleaseAddress": lambda: self._address_in_use(environ, info, body),
            "ModifyVpcEndpoint": lambda: self._endpoint_tables_refused(environ, info, body),
            "DeleteRouteTable": lambda: self._table_of_endpoint(environ, info, body),
        }.get(info["operation"]) if info["service"] == "ec2" else None
        refused = check() if check else None
        if refused:
            return self._send(start_response, *refused)
        if info["service"] == "ec2" and info["operation"] == "DeleteNatGateway":
            return self._then(environ, start_response, lambda: self._release_nat_addresses(environ, info, body))
        if info["service"] == "ec2" and info["operation"] == "ModifyVpcEndpoint":
            return self._then(environ, start_response, self._endpoint_routes(environ, info, body))
        return self.app(environ, start_response)

    def _delete_denied(self, key):
        with self.state.lock:
            prefix = self.state.deny_delete_prefix
        return prefix is not None and key.startswith(prefix)

    def _delete_objects(self, environ, start_response):
        """DeleteObjects as S3 serves it: the checksum it requires checked
        against the body, at most 1,000 keys, and a refused key answered as
        an <Error> entry while the others are deleted."""
        body = self._read_body(environ)
        md5, crc32 = environ.get("HTTP_CONTENT_MD5"), environ.get("HTTP_X_AMZ_CHECKSUM_CRC32")
        other = [k for k in environ if k.startswith("HTTP_X_AMZ_CHECKSUM_") and k != "HTTP_X_AMZ_CHECKSUM_CRC32"]
        if md5 is None and crc32 is None and not other:
            return self._send(start_response, *_error_reply(
                "s3", "InvalidRequest", "Missing required header for this request: Content-MD5", 400))
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            return self._send(start_response, *_error_reply(
                "s3", "BadDigest", "The Content-MD5 you specified did not match what we received.", 400))
        if crc32 is not None and crc32 != base64.b64encode(zlib.crc32(body).to_bytes(4, "big")).decode():
            return self._send(start_response, *_error_reply(
                "s3", "BadDigest", "The CRC32 you specified did not match the calculated checksum.", 400))
        malformed = _error_reply("s3", "MalformedXML", "The XML you provided was not well-formed or did not "
                                 "validate against our published schema", 400)
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            return self._send(start_response, *malformed)
        ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
        objects = root.findall(ns + "Object") or root.findall("Object")
        if not objects or len(objects) > 1000:
            return self._send(start_response, *malformed)
        refused = []
        for o in list(objects):
            key = o.find(ns + "Key")
            key = key if key is not None else o.find("Key")
            if key is not None and self._delete_denied(key.text or ""):
                refused.append(key.text)
                root.remove(o)
        errors = "".join(f"<Error><Key>{_xml_escape(k)}</Key><Code>AccessDenied</Code>"
                         f"<Message>Access Denied</Message></Error>" for k in refused)
        if len(refused) == len(objects):
            reply = ('<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult '
                     'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' + errors + "</DeleteResult>")
            return self._send(start_response, 200, "application/xml", reply.encode())
        if refused:
            body = ET.tostring(root, default_namespace=ns[1:-1] if root.tag.startswith(ns) else None)
            environ["wsgi.input"] = io.BytesIO(body)
            environ["CONTENT_LENGTH"] = str(len(body))
            environ["trelmark.body"] = body
        seen = {}

        def capture(status, headers, exc_info=None):
            seen["status"], seen["headers"] = status, headers
            return lambda data: None

        reply = b"".join(self.app(environ, capture))
        if refused and seen.get("status", "").startswith("200"):
            reply = reply.replace(b"</DeleteResult>", errors.encode() + b"</DeleteResult>")
        headers = [(k, v) for k, v in seen.get("headers", []) if k.lower() != "content-length"]
        start_response(seen.get("status", "500 Internal Server Error"),
                       headers + [("Content-Length", str(len(reply)))])
        return [reply]

    def _conditional_put(self, environ, start_response):
        """A conditional PutObject or DeleteObject as S3 serves it:
        "If-None-Match" takes "*" alone (501 NotImplemented otherwise), and the
        check and the write are one step, so of two writers racing for one key
        only one gets through (moto checks, then writes)."""
        if environ.get("HTTP_IF_NONE_MATCH", "*") != "*":
            return self._send(start_response, *_error_reply(
                "s3", "NotImplemented", "A header you provided implies functionality that is not implemented", 501))
        with self.conditional_writes:
            return list(self.app(environ, start_response))

    def _then(self, environ, start_response, after_success):
        """moto's reply, and `after_success` once moto has done the action."""
        seen = {}

        def capture(status, headers, exc_info=None):
            seen["status"] = status
            return start_response(status, headers, exc_info)

        result = list(self.app(environ, capture))
        if seen.get("status", "").startswith("200"):
            after_success()
        return result

    # --- client tokens ---------------------------------------------------------
    def _idempotent(self, environ, start_response, info, body, token):
        """An EC2 request with a ClientToken, as EC2 serves it: the token's
        first successful request is carried out and its reply kept; a later
        one with the same operation and parameters gets that reply and makes
        nothing, one with others is refused. Requests with a token go one at
        a time, so that two attempts racing with one token make one resource."""
        key = (info["account"], info["region"] or "us-east-1", token)
        request = [info["operation"], sorted(info["params"].items())]
        with self.idempotent_calls:
            with self.state.lock:
                earlier = self.state.client_tokens.get(key)
            if earlier is not None:
                if earlier["request"] != request:
                    return self._send(start_response, *_error_reply(
                        "ec2", "IdempotentParameterMismatch",
                        "Arguments on this idempotent request are inconsistent with arguments used in previous "
                        "request(s).", 400))
                status, headers, reply = earlier["reply"]
                start_response(status, headers)
                return [reply]
            seen = {}

            def capture(status, headers, exc_info=None):
                seen["status"], seen["headers"] = status, headers
                return lambda data: seen.setdefault("written", []).append(data)

            result = self._carry_out(environ, capture, info, body)
            try:
                reply = b"".join(seen.get("written", [])) + b"".join(result)
            finally:
                if hasattr(result, "close"):
                    result.close()
            status, headers = seen.get("status", "500 Internal Server Error"), seen.get("headers", [])
            if status.startswith("200"):
                with self.state.lock:
                    self.state.client_tokens[key] = {"request": request, "reply": (status, headers, reply)}
        start_response(status, headers)
        return [reply]

    # --- signatures and issued keys ----------------------------------------------
    def _check_signature(self, environ, info):
        try:
            moto_sigv4.check(environ, environ.get("trelmark.body", b""), self.state.keys)
        except moto_sigv4.Refusal as r:
            info["refused"] = r.code
            return self._send(environ["trelmark.start_response"],
                              *_error_reply(info["service"], r.code, r.message, r.status))
        if info["service"] == "sts" and info["operation"] == "AssumeRole":
            self._limit_assumed_role_lifetime(environ)
        return None

    def _limit_assumed_role_lifetime(self, environ):
        with self.state.lock:
            lifetime = self.state.credential_lifetime
        if lifetime is None:
            return
        form = urllib.parse.parse_qsl(environ["trelmark.body"].decode("utf-8", "replace"), keep_blank_values=True)
        form = [(k, v) for k, v in form if k != "DurationSeconds"] + [("DurationSeconds", str(lifetime))]
        body = urllib.parse.urlencode(form).encode()
        environ["wsgi.input"] = io.BytesIO(body)
        environ["CONTENT_LENGTH"] = str(len(body))

    def _issued_credentials(self, credentials):
        """Remembers keys the metadata service hands out, so requests signed with them pass."""
        expiry = None
        try:
            expiry = datetime.datetime.strptime(credentials.get("Expiration", ""), "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=datetime.timezone.utc)
        except ValueError:
            pass
        if credentials.get("AccessKeyId") and credentials.get("SecretAccessKey"):
            self.state.keys.add(credentials["AccessKeyId"], credentials["SecretAccessKey"],
                                credentials.get("Token"), expiry)

    # --- Elastic IP quota -------------------------------------------------------
    def _over_eip_quota(self, environ, info):
        """The refusal of an allocation beyond the account's quota in the region, or None."""
        from moto.ec2.models import ec2_backends

        with self.state.lock:
            limit = EIP_QUOTA["limit"]
        if limit is None:
            return None
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        if len(backend.addresses) < limit:
            return None
        return _error_reply("ec2", "AddressLimitExceeded", "The maximum number of addresses has been reached.", 400)

    # --- hand changes made at a request -------------------------------------------
    def _hand_change_at(self, environ, info):
        with self.state.lock:
            due = None
            for trigger in self.state.hand_triggers:
                if trigger["operation"] != info["operation"]:
                    continue
                if trigger["path"] and not (info.get("path") or "").endswith(trigger["path"]):
                    continue
                if trigger["after"] > 0:
                    trigger["after"] -= 1
                    continue
                due = trigger
                break
            if due is None:
                return
            self.state.hand_triggers.remove(due)
            self._make_hand_change(due["change"], info["region"] or "us-east-1", info["operation"])

    def _make_hand_change(self, change, region, operation):
        """Carries out one hand change (state lock held) and logs it with the
        place in the request log it came at: the request that triggered it
        (None when the test controller asked) is the last one logged."""
        record = {"change": change, "operation": operation, "request": len(self.state.requests) - 1,
                  "time": time.time()}
        try:
            record["result"] = _hand_change(change, region)
            record["done"] = True
        except Exception as error:  # a change the state no longer allows: logged, the request goes on
            record["done"], record["error"] = False, str(error)
        self.state.hand_changes.append(record)
        return record

    # --- route table associations ----------------------------------------------
    def _subnet_associated(self, environ, info, body):
        """AWS refuses to associate a subnet that has an explicit association
        already, even with the same table (moto answers the old association)."""
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        subnet_id = (form.get("SubnetId") or [""])[0]
        if not subnet_id:
            return None
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        for table in list(backend.route_tables.values()):
            if subnet_id in table._associations.values():
                return _error_reply("ec2", "Resource.AlreadyAssociated",
                                    f"the specified association for route table {table.id} conflicts with an "
                                    "existing association", 400)
        return None

    # --- routes to NAT gateways ---------------------------------------------------
    def _nat_gateway_gone(self, environ, info, body):
        """AWS refuses a route to a NAT gateway that is not there or on its
        way out; moto would make a route with no target."""
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        nat_id = (form.get("NatGatewayId") or [""])[0]
        if not nat_id:
            return None
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        with self.state.lock:
            _settle_nat_gateways(backend)
            nat = backend.nat_gateways.get(nat_id)
            if nat is not None and nat.state not in ("deleting", "deleted", "failed"):
                return None
        return _error_reply("ec2", "InvalidNatGatewayID.NotFound", f"The natGateway ID '{nat_id}' does not exist",
                            400)

    # --- secondary Elastic IPs of a NAT gateway ------------------------------------
    def _secondary_addresses_refused(self, environ, info, body):
        """The refusal AWS gives to the secondary addresses of a CreateNatGateway,
        or None; checked before moto makes anything, so that a refused request
        leaves nothing behind."""
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        secondary = _secondary_allocation_ids(form)
        if not secondary:
            return None
        if (form.get("ConnectivityType") or ["public"])[0] == "private":
            return _error_reply("ec2", "InvalidParameterCombination",
                                "SecondaryAllocationIds can only be given to a public NAT gateway", 400)
        primary = (form.get("AllocationId") or [""])[0]
        if len(set(secondary)) != len(secondary) or primary in secondary:
            return _error_reply("ec2", "InvalidParameterValue",
                                "An allocation ID is given more than once", 400)
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        with self.state.lock:
            _settle_nat_gateways(backend)
            by_id = {a.allocation_id: a for a in backend.addresses}
            for allocation_id in secondary:
                address = by_id.get(allocation_id)
                if address is None:
                    return _error_reply("ec2", "InvalidAllocationID.NotFound",
                                        f"The allocation ID '{allocation_id}' does not exist", 400)
                if address.eni is not None or address.instance is not None:
                    return _error_reply("ec2", "Resource.AlreadyAssociated",
                                        f"Elastic IP address [{allocation_id}] is already associated", 400)
        return None

    # --- Elastic IPs in use ---------------------------------------------------------
    def _address_in_use(self, environ, info, body):
        """AWS refuses to release an address that a NAT gateway (one still
        deleting included), a network interface or an instance holds: it
        must be disassociated, or its holder gone, first. moto would
        disassociate it on the quiet."""
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        allocation_id = (form.get("AllocationId") or [""])[0]
        ip = (form.get("PublicIp") or [""])[0]
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        with self.state.lock:
            _settle_nat_gateways(backend)
            address = next((a for a in backend.addresses
                            if (allocation_id and a.allocation_id == allocation_id) or (ip and a.public_ip == ip)),
                           None)
            if address is None or (address.eni is None and address.instance is None):
                return None  # moto answers an unknown address itself
            return _error_reply("ec2", "InvalidIPAddress.InUse", f"Address {address.public_ip} is in use.", 400)

    # --- gateway endpoints and their route tables ----------------------------------
    def _endpoint_form(self, environ, info, body):
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        listed = lambda prefix: [v[0] for k, v in sorted(form.items()) if k.startswith(prefix + ".")]
        return (form.get("VpcEndpointId") or [""])[0], listed("AddRouteTableId"), listed("RemoveRouteTableId"), backend

    def _endpoint_tables_refused(self, environ, info, body):
        """EC2 adds only route tables of the endpoint's own VPC to it; moto
        takes any id."""
        endpoint_id, added, removed, backend = self._endpoint_form(environ, info, body)
        endpoint = backend.vpc_end_points.get(endpoint_id)
        if endpoint is None:
            return _error_reply("ec2", "InvalidVpcEndpointId.NotFound",
                                f"The Vpc Endpoint Id '{endpoint_id}' does not exist", 400)
        for table_id in added + removed:
            table = backend.route_tables.get(table_id)
            if table is None or table.vpc_id != endpoint.vpc_id:
                return _error_reply("ec2", "InvalidRouteTableId.NotFound",
                                    f"The routeTable ID '{table_id}' does not exist", 400)
        return None

    def _endpoint_routes(self, environ, info, body):
        """What EC2 does to the tables a gateway endpoint takes or lets go:
        each table taken gets the endpoint's prefix-list route, each let go
        loses it (moto only keeps the list). Taking a table twice changes
        nothing."""
        endpoint_id, added, removed, backend = self._endpoint_form(environ, info, body)
        endpoint = backend.vpc_end_points.get(endpoint_id)
        before = list(endpoint.route_table_ids or []) if endpoint is not None else []

        def after():
            prefix_list = getattr(endpoint, "destination_prefix_list_id", None)
            if endpoint is None or (endpoint.vpc_endpoint_type or "Gateway").lower() != "gateway" or not prefix_list:
                return
            with self.state.lock:
                for table_id in added:
                    if table_id not in before:
                        backend.create_route(table_id, None, gateway_id=endpoint_id,
                                             destination_prefix_list_id=prefix_list)
                for table_id in removed:
                    if table_id in before and table_id not in added:
                        backend.delete_route(table_id, None, destination_prefix_list_id=prefix_list)
        return after

    def _table_of_endpoint(self, environ, info, body):
        """EC2 keeps a route table that an endpoint lists from being deleted."""
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        table_id = (form.get("RouteTableId") or [""])[0]
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        for endpoint in backend.vpc_end_points.values():
            if endpoint.state != "deleted" and table_id in (endpoint.route_table_ids or []):
                return _error_reply("ec2", "DependencyViolation",
                                    f"The routeTable '{table_id}' has dependencies and cannot be deleted.", 400)
        return None

    # --- NAT gateway deletion ---------------------------------------------------
    def _release_nat_addresses(self, environ, info, body):
        # AWS frees a deleted NAT gateway's Elastic IPs (they can back a new
        # one); moto leaves them associated with the gone gateway. A gateway
        # still "deleting" keeps them until it reaches "deleted", as on AWS.
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        nat_id = (form.get("NatGatewayId") or [""])[0]
        backend = ec2_backends[_account_for(info["access_key_id"], environ)][info["region"] or "us-east-1"]
        nat = backend.nat_gateways.get(nat_id)
        if nat is None or nat.state == "deleting":
            return
        with self.state.lock:
            _free_nat_addresses(backend, nat)

    # --- control paths ------------------------------------------------------
    def _control(self, environ, start_response, name):
        method = environ.get("REQUEST_METHOD")
        try:
            payload = json.loads(self._read_body(environ) or b"{}")
        except ValueError:
            return self._send(start_response, 400, "text/plain", b"body is not JSON")
        if name == "ping":
            return self._send(start_response, 200, "text/plain", b"ok")
        if name == "changes" and method == "GET":
            return self._interruption_control(start_response, name, method, payload)
        if name in ("requests", "hand-changes") and method == "GET":
            with self.state.lock:
                text = json.dumps(self.state.requests if name == "requests" else self.state.hand_changes)
            return self._send(start_response, 200, "application/json", text.encode())
        if method != "POST":
            return self._send(start_response, 400, "text/plain", b"POST expected")
        if name == "reset":
            from moto.moto_api._internal.models import moto_api_backend

            moto_api_backend.reset()
            with self.state.lock:
                self.state.clear()
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "s3-deny-delete":
            prefix = payload.get("prefix")
            if prefix is not None and (not isinstance(prefix, str) or not prefix):
                return self._send(start_response, 400, "text/plain", b"want prefix: a non-empty text, or null")
            with self.state.lock:
                self.state.deny_delete_prefix = prefix
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "faults-clear":
            with self.state.lock:
                self.state.faults.clear()
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "fault":
            operation, kind = payload.get("operation"), payload.get("kind")
            count = payload.get("count", 1)
            options = {"seconds": payload.get("seconds", 30), "status": payload.get("status", 200),
                       "body": payload.get("body", ""), "after": payload.get("after", 0)}
            if not isinstance(operation, str) or not operation or kind not in FAULT_KINDS or \
                    not isinstance(count, int) or count < 0 or not isinstance(options["seconds"], (int, float)) or \
                    not isinstance(options["status"], int) or not isinstance(options["body"], str) or \
                    not isinstance(options["after"], int) or options["after"] < 0:
                return self._send(start_response, 400, "text/plain",
                                  f"want operation, kind in {FAULT_KINDS}, count >= 0, after >= 0".encode())
            with self.state.lock:
                self.state.faults.append([operation, kind, count, options])
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name in ("interrupt", "changes", "release"):
            return self._interruption_control(start_response, name, method, payload)
        if name in ("snapshot", "restore"):
            return self._snapshot_control(start_response, name, payload)
        if name in ("route-at", "hand-at"):
            operation, after, path = payload.get("operation"), payload.get("after", 0), payload.get("path", "")
            change = {"kind": "route", **payload["route"]} if name == "route-at" and isinstance(
                payload.get("route"), dict) else payload.get("change")
            wrong = _hand_change_refused(change)
            if not isinstance(operation, str) or not operation or not isinstance(after, int) or \
                    isinstance(after, bool) or after < 0 or not isinstance(path, str) or wrong:
                return self._send(start_response, 400, "text/plain",
                                  f"want operation, after >= 0, path text and a change: {wrong}".encode())
            with self.state.lock:
                self.state.hand_triggers.append({"operation": operation, "after": after, "path": path,
                                                 "change": change})
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "hand-change":
            change, region = payload.get("change"), payload.get("region") or "us-east-1"
            wrong = _hand_change_refused(change)
            if wrong or not isinstance(region, str):
                return self._send(start_response, 400, "text/plain", f"want a change and region: {wrong}".encode())
            with self.state.lock:
                record = self._make_hand_change(change, region, payload.get("operation"))
            return self._send(start_response, 200, "application/json", json.dumps(record).encode())
        if name == "paging":
            operation, size = payload.get("operation"), payload.get("pageSize")
            if (operation != "*" and operation not in PAGED) or \
                    not (size is None or (isinstance(size, int) and not isinstance(size, bool) and size >= 1)):
                return self._send(start_response, 400, "text/plain",
                                  f"want operation '*' or in {sorted(PAGED)}, pageSize >= 1 or null".encode())
            with self.state.lock:
                for name in (PAGED if operation == "*" else [operation]):
                    self.state.page_sizes[name] = size
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "credentials":
            keys, lifetime = payload.get("keys", {}), payload.get("lifetime")
            if not isinstance(keys, dict) or not all(isinstance(v, str) for v in keys.values()) or \
                    not (lifetime is None or (isinstance(lifetime, int) and lifetime > 0)):
                return self._send(start_response, 400, "text/plain",
                                  b"want keys {id: secret} and lifetime (seconds > 0 or null)")
            with self.state.lock:
                for key_id, secret in keys.items():
                    self.state.keys.add(key_id, secret)
                if "lifetime" in payload:
                    self.state.credential_lifetime = lifetime
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "nat-linger":
            seconds = payload.get("seconds")
            if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 0:
                return self._send(start_response, 400, "text/plain", b"want seconds >= 0")
            with self.state.lock:
                NAT_LINGER["seconds"] = seconds
                if payload.get("now"):
                    _end_lingers()
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "nat-fail":
            code, message = payload.get("code"), payload.get("message")
            if not isinstance(code, str) or not code or not isinstance(message, str):
                return self._send(start_response, 400, "text/plain", b"want code and message texts")
            with self.state.lock:
                NAT_LINGER["fail"] = (code, message)
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "etags":
            md5 = payload.get("md5")
            if not isinstance(md5, bool):
                return self._send(start_response, 400, "text/plain", b"want md5 true or false")
            with self.state.lock:
                ETAGS["md5"] = md5
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name == "eip-quota":
            limit = payload.get("limit")
            if limit is not None and (not isinstance(limit, int) or isinstance(limit, bool) or limit < 0):
                return self._send(start_response, 400, "text/plain", b"want limit >= 0 or null")
            with self.state.lock:
                EIP_QUOTA["limit"] = limit
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        if name in ("hold-address", "release-address"):
            ip, region = payload.get("public_ip"), payload.get("region") or "us-east-1"
            allocate = name == "hold-address" and ip in (None, "")
            if not (allocate or (isinstance(ip, str) and ip)) or not isinstance(region, str):
                return self._send(start_response, 400, "text/plain", b"want public_ip and region texts")
            with self.state.lock:
                if name == "hold-address":
                    reply = _hold_address(payload, ip, region)
                else:
                    reply = {"held": _release_address(ip, region, payload.get("release") is True)}
            return self._send(start_response, 200, "application/json", json.dumps(reply).encode())
        if name == "imds":
            unknown = set(payload) - set(_default_imds())
            if unknown:
                return self._send(start_response, 400, "text/plain",
                                  f"unknown metadata settings: {sorted(unknown)}".encode())
            with self.state.lock:
                self.state.imds.update(payload)
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        return self._send(start_response, 404, "text/plain", b"unknown control path")

    def _snapshot_control(self, start_response, name, payload):
        snapshot = payload.get("name")
        if not isinstance(snapshot, str) or not snapshot:
            return self._send(start_response, 400, "text/plain", b"want name")
        with self.state.lock:
            if name == "snapshot":
                SNAPSHOTS[snapshot] = _take_snapshot(self.state)
            elif snapshot not in SNAPSHOTS:
                return self._send(start_response, 404, "text/plain", b"no snapshot of that name")
            else:
                _give_back(self.state, SNAPSHOTS[snapshot])
        return self._send(start_response, 200, "application/json", b'{"status": "ok"}')

    def _interruption_control(self, start_response, name, method, payload):
        with self.state.lock:
            interrupt = self.state.interrupt
        if name == "changes":
            return self._send(start_response, 200, "application/json", json.dumps(interrupt.report()).encode())
        if name == "release":
            interrupt.release()
            return self._send(start_response, 200, "application/json", b'{"status": "ok"}')
        at, kind = payload.get("at", 0), payload.get("kind", "refuse")
        if not isinstance(at, int) or at < 0 or kind not in Interruption.KINDS:
            return self._send(start_response, 400, "text/plain",
                              f"want at >= 0 and kind in {Interruption.KINDS}".encode())
        interrupt.arm(at, kind)
        return self._send(start_response, 200, "application/json", b'{"status": "ok"}')

    # --- instance metadata service --------------------------------------------
    def _imds(self, environ, start_response, path):
        method = environ.get("REQUEST_METHOD")
        operation = "ImdsToken" if path == "/latest/api/token" else "ImdsGet"
        token = environ.get("HTTP_X_AWS_EC2_METADATA_TOKEN")
        with self.state.lock:
            self.state.requests.append({"service": "imds", "operation": operation, "method": method,
                                        "path": path, "token": bool(token)})
            imds = dict(self.state.imds)
        fault = self._take_fault(operation)
        if fault:
            return self._apply_fault(fault, "imds", environ, start_response)

        if operation == "ImdsToken":
            if method != "PUT":
                return self._send(start_response, 405, "text/plain", b"Method Not Allowed")
            if not imds["token_supported"]:
                return self._send(start_response, 404, "text/plain", b"Not Found")
            try:
                ttl = int(environ.get("HTTP_X_AWS_EC2_METADATA_TOKEN_TTL_SECONDS", ""))
            except ValueError:
                ttl = 0
            if not 1 <= ttl <= 21600:
                return self._send(start_response, 400, "text/plain", b"Bad Request")
            new_token = secrets.token_urlsafe(32)
            with self.state.lock:
                self.state.tokens[new_token] = time.monotonic() + ttl
            return self._send(start_response, 200, "text/plain", new_token.encode(),
                              [("X-aws-ec2-metadata-token-ttl-seconds", str(ttl))])

        if method != "GET":
            return self._send(start_response, 405, "text/plain", b"Method Not Allowed")
        if token is not None:
            with self.state.lock:
                expiry = self.state.tokens.get(token)
            if expiry is None or expiry < time.monotonic():
                return self._send(start_response, 401, "text/plain", b"Unauthorized")
        elif imds["token_required"]:
            return self._send(start_response, 401, "text/plain", b"Unauthorized")

        body = None
        if path == "/latest/dynamic/instance-identity/document" and imds["identity"] is not None:
            body = json.dumps(imds["identity"], indent=2)
        elif path.rstrip("/") == "/latest/meta-data/iam/security-credentials" and imds["role"]:
            body = imds["role"]
        elif imds["role"] and path == "/latest/meta-data/iam/security-credentials/" + imds["role"]:
            with self.state.lock:
                lifetime = self.state.credential_lifetime
            credentials = imds["credentials"] or _fake_role_credentials(lifetime)
            with self.state.lock:
                self._issued_credentials(credentials)
            body = json.dumps(credentials, indent=2)
        if body is None:
            return self._send(start_response, 404, "text/plain", b"Not Found")
        return self._send(start_response, 200, "text/plain", body.encode())

    # --- paged listings -------------------------------------------------------
    @staticmethod
    def _page_token(operation, params, offset):
        # Bound to the request it continues: the same operation and the same
        # parameters but the page size and the token.
        rest = {k: v for k, v in params.items() if k not in ("MaxResults", "NextToken")}
        digest = hashlib.sha256(json.dumps([operation, rest], sort_keys=True).encode()).hexdigest()[:16]
        return base64.urlsafe_b64encode(f"{offset}:{digest}".encode()).decode()

    def _paged(self, environ, start_response, info):
        operation, params = info["operation"], info["params"] or {}
        list_name, result_key, high = PAGED[operation]
        limit = None
        if "MaxResults" in params:
            # The SDKs check the range before sending; a larger value gets the
            # largest page, as DescribeVpcEndpoints documents.
            try:
                limit = min(max(int(params["MaxResults"]), 1), high)
            except ValueError:
                return self._send(start_response, *_error_reply(
                    "ec2", "InvalidParameterValue", f"Invalid value '{params['MaxResults']}' for maxResults", 400))
        with self.state.lock:
            cap = self.state.page_sizes.get(operation)
        if info["access_key_id"] == CHECKER_KEY:
            cap = None
        if cap is not None:
            limit = cap if limit is None else min(limit, cap)
        offset = 0
        if params.get("NextToken"):
            try:
                text = base64.urlsafe_b64decode(params["NextToken"].encode()).decode()
                offset = int(text.split(":", 1)[0])
                valid = self._page_token(operation, params, offset) == params["NextToken"]
            except (ValueError, UnicodeDecodeError):
                valid = False
            if not valid:
                return self._send(start_response, *_error_reply(
                    "ec2", "InvalidPaginationToken", "The specified pagination token is not valid or is expired.",
                    400))
        if limit is None and offset == 0:
            return self.app(environ, start_response)

        seen = {}

        def capture(status, headers, exc_info=None):
            seen["status"], seen["headers"] = status, headers
            return lambda data: None

        page = {"key": result_key, "offset": offset, "limit": limit, "made": False,
                "token": lambda end: self._page_token(operation, params, end)}
        _PAGE.window = page
        try:
            body = b"".join(self.app(environ, capture))
        finally:
            _PAGE.window = None
        if page["made"] or not seen.get("status", "").startswith("200"):
            start_response(seen.get("status", "500 Internal Server Error"), seen.get("headers", []))
            return [body]
        # A reply moto made another way: cut the page out of the whole list.
        root = ET.fromstring(body)
        ns = root.tag[1:].split("}")[0] if root.tag.startswith("{") else ""
        qualified = (lambda tag: f"{{{ns}}}{tag}") if ns else (lambda tag: tag)
        if ns:
            ET.register_namespace("", ns)
        container = root.find(qualified(list_name))
        items = list(container) if container is not None else []
        end = len(items) if limit is None else offset + limit
        for item in items[:offset] + items[end:]:
            container.remove(item)
        for old in root.findall(qualified("nextToken")):
            root.remove(old)
        if end < len(items):
            ET.SubElement(root, qualified("nextToken")).text = self._page_token(operation, params, end)
        text = ET.tostring(root, encoding="utf-8", xml_declaration=True)
        headers = [(k, v) for k, v in seen["headers"] if k.lower() != "content-length"]
        start_response(seen["status"], headers + [("Content-Length", str(len(text)))])
        return [text]

    # --- VGW route propagation ------------------------------------------------
    def _vgw_propagation(self, environ, start_response, info, body):
        from moto.ec2.models import ec2_backends

        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
        route_table_id = (form.get("RouteTableId") or [""])[0]
        gateway_id = (form.get("GatewayId") or [""])[0]
        if not route_table_id or not gateway_id:
            return self._send(start_response, *_error_reply(
                "ec2", "MissingParameter", "The request must contain the parameters RouteTableId and GatewayId",
                400))
        account = _account_for(info["access_key_id"], environ)
        backend = ec2_backends[account][info["region"] or "us-east-1"]
        table = backend.route_tables.get(route_table_id)
        if table is None:
            return self._send(start_response, *_error_reply(
                "ec2", "InvalidRouteTableID.NotFound", f"The routeTable ID '{route_table_id}' does not exist", 400))
        gateway = backend.vpn_gateways.get(gateway_id)
        if gateway is None:
            return self._send(start_response, *_error_reply(
                "ec2", "InvalidVpnGatewayID.NotFound",
                f"The virtual private gateway ID '{gateway_id}' does not exist", 400))
        attachment = getattr(gateway, "attachments", {}).get(table.vpc_id)
        if attachment is None or getattr(attachment, "state", "attached") != "attached":
            return self._send(start_response, *_error_reply(
                "ec2", "Gateway.NotAttached", f"resource {gateway_id} is not attached to network {table.vpc_id}",
                400))
        with self.state.lock:
            current = [g for g in getattr(table, "propagating_vgws", []) if g["GatewayId"] != gateway_id]
            if info["operation"] == "EnableVgwRoutePropagation":
                current.append({"GatewayId": gateway_id})
            table.propagating_vgws = current
        action = info["operation"]
        reply = (f'<?xml version="1.0" encoding="UTF-8"?>\n<{action}Response xmlns="{EC2_NS}">'
                 f"<requestId>{uuid.uuid4()}</requestId><return>true</return></{action}Response>")
        return self._send(start_response, 200, "text/xml", reply.encode())


# --- interruption ----------------------------------------------------------------
# The interruption harness stops a run at its k-th state-changing request:
# POST /_trelmark/interrupt {"at": k, "kind": "refuse" | "hang"} starts a new
# count (at 0 only counts). "refuse" answers the k-th with a client error
# that no SDK retries; "hang" lets moto make the change and then holds the
# reply until POST /_trelmark/release (or 120 s), so the test can kill the
# caller while the request is in flight. GET /_trelmark/changes gives
# {"count", "hanging", "operations"}.

READ_PREFIXES = ("Describe", "Get", "List", "Head")
S3_CHANGES = ("PutObject", "DeleteObject", "DeleteObjects", "CopyObject", "CreateBucket", "DeleteBucket")


def is_state_changing(info):
    operation, service = info.get("operation"), info.get("service")
    if not operation or service in (None, "imds", "sts"):
        return False
    if service == "s3":
        return operation in S3_CHANGES
    return not operation.startswith(READ_PREFIXES)


class Interruption:
    KINDS = ("refuse", "hang")
    HANG_LIMIT = 120.0

    def __init__(self):
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.at, self.kind, self.seen, self.hanging = 0, "refuse", [], False

    def arm(self, at, kind):
        with self.lock:
            self.released.set()  # a request still held from before goes
            self.released = threading.Event()
            self.at, self.kind, self.seen, self.hanging = at, kind, [], False

    def count(self, info):
        """What to do with this state-changing request: None, "refuse" or "hang"."""
        with self.lock:
            self.seen.append(info["operation"])
            return self.kind if len(self.seen) == self.at else None

    def hang(self):
        with self.lock:
            self.hanging = True
            released = self.released
        released.wait(self.HANG_LIMIT)

    def release(self):
        with self.lock:
            self.released.set()

    def report(self):
        with self.lock:
            return {"count": len(self.seen), "hanging": self.hanging, "operations": list(self.seen)}


def _fake_role_credentials(lifetime=None):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    expiry = now + (datetime.timedelta(seconds=lifetime) if lifetime else datetime.timedelta(hours=6))
    return {
        "Code": "Success",
        "LastUpdated": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "Type": "AWS-HMAC",
        "AccessKeyId": "ASIAIMDS" + secrets.token_hex(6).upper(),
        "SecretAccessKey": secrets.token_urlsafe(30),
        "Token": secrets.token_urlsafe(60),
        "Expiration": expiry.strftime("%Y-%m-%dT%H:%M:%SZ"),
    }


class _BadRequest(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status, self.reason = status, reason


class PeerHeaders(http.client.HTTPMessage):
    """A request's headers as the peer's handler reads them (the plain
    HTTPMessage, parsed the quicker way of _quicker_request_headers)."""


# A header line the email parser takes as one plain "Name: value" line: a
# name of printable characters but ":" and space, no line break but its end.
PLAIN_HEADER_LINE = re.compile(r"[\041-\071\073-\176]+:[^\r\n]*\r?\n")


class KeepAliveWsgiHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections, as the AWS endpoints keep them
    (werkzeug's development server closes every connection after one reply,
    which would hide whether a client reuses its connection)."""

    protocol_version = "HTTP/1.1"
    MessageClass = PeerHeaders
    disable_nagle_algorithm = True  # a reply's write goes out at once
    timeout = DEFAULT_READ_TIMEOUT  # per socket read or write; idle kept-alive connections too
    app = None

    def log_message(self, format, *args):
        pass

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)

    def _read_exactly(self, size):
        data = self.rfile.read(size)
        if len(data) < size:
            # The client closed (or half-closed) before its body was complete.
            raise ConnectionAbortedError("request body cut short")
        return data

    def _read_line(self):
        line = self.rfile.readline(MAX_LINE + 1)
        if not line:
            raise ConnectionAbortedError("request body cut short")
        if len(line) > MAX_LINE:
            raise _BadRequest(400, "line too long")
        return line

    def _read_request_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts, total = [], 0
            while True:
                try:
                    size = int(self._read_line().split(b";")[0].strip() or b"0", 16)
                except ValueError:
                    raise _BadRequest(400, "bad chunk size") from None
                if size < 0:
                    raise _BadRequest(400, "bad chunk size")
                if size == 0:
                    for _ in range(MAX_TRAILERS):
                        if self._read_line() in (b"\r\n", b"\n"):
                            return b"".join(parts)
                    raise _BadRequest(400, "too many trailers")
                total += size
                if total > MAX_BODY:
                    raise _BadRequest(413, "request body too large")
                parts.append(self._read_exactly(size))
                self._read_line()
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise _BadRequest(400, "bad Content-Length") from None
        if length < 0:
            raise _BadRequest(400, "bad Content-Length")
        if length > MAX_BODY:
            raise _BadRequest(413, "request body too large")
        return self._read_exactly(length) if length > 0 else b""

    def _environ(self, body):
        # The environment werkzeug's server gives (moto reads RAW_URI for S3
        # keys), with the body already read whole.
        def dance(text):
            return text.encode("utf-8").decode("latin-1")

        url = urllib.parse.urlsplit(self.path)
        path = f"/{url.netloc}{url.path}" if not url.scheme and url.netloc else url.path
        environ = {
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": "http",
            "wsgi.input": io.BytesIO(body),
            "wsgi.input_terminated": True,
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": True,
            "wsgi.multiprocess": False,
            "wsgi.run_once": False,
            "trelmark.socket": self.connection,
            "SERVER_SOFTWARE": "trelmark-moto-peer",
            "REQUEST_METHOD": self.command,
            "SCRIPT_NAME": "",
            "PATH_INFO": dance(urllib.parse.unquote(path)),
            "QUERY_STRING": dance(url.query),
            "REQUEST_URI": dance(self.path),
            "RAW_URI": dance(self.path),
            "REMOTE_ADDR": self.client_address[0],
            "REMOTE_PORT": self.client_address[1],
            "SERVER_NAME": self.server.server_address[0],
            "SERVER_PORT": str(self.server.server_address[1]),
            "SERVER_PROTOCOL": self.request_version,
            "CONTENT_LENGTH": str(len(body)),
        }
        for key, value in self.headers.items():
            if "_" in key:
                continue
            key = key.upper().replace("-", "_")
            value = value.replace("\r\n", "")
            if key == "CONTENT_LENGTH":
                environ["trelmark.content_length"] = value  # as sent, for the signature check
                continue
            if key != "CONTENT_TYPE":
                key = "HTTP_" + key
                if key in environ:
                    value = f"{environ[key]},{value}"
            environ[key] = value
        if url.scheme and url.netloc:
            environ["HTTP_HOST"] = url.netloc
        return environ

    def _handle(self):
        try:
            body = self._read_request_body()
        except _BadRequest as e:
            self.close_connection = True  # the rest of the body is not read
            self.send_error(e.status, e.reason)
            return
        except OSError:
            # timed out or cut short: nobody is waiting for a reply
            self.close_connection = True
            return
        try:
            environ = self._environ(body)
            reply = {}

            def start_response(status, headers, exc_info=None):
                reply["status"], reply["headers"] = status, headers
                return lambda data: reply.setdefault("written", []).append(data)

            result = self.app(environ, start_response)
            try:
                body = b"".join(reply.get("written", [])) + b"".join(result)
            finally:
                if hasattr(result, "close"):
                    result.close()
        except ConnectionError:
            self.close_connection = True  # a fault that drops the connection
            return
        except Exception:
            traceback.print_exc()
            self.send_error(500)
            self.close_connection = True
            return
        code, _, reason = reply["status"].partition(" ")
        self.send_response(int(code), reason)
        length = str(len(body))
        for name, value in reply["headers"]:
            lower = name.lower()
            if lower in ("connection", "transfer-encoding", "date", "server"):
                continue
            if lower == "content-length":
                if self.command == "HEAD":
                    length = value  # the size the GET would have
                continue
            self.send_header(name, value)
        if int(code) != 204:
            self.send_header("Content-Length", length)
        with_body = self.command != "HEAD" and int(code) not in (204, 304)
        if with_body and self.request_version != "HTTP/0.9":
            # end_headers() and the body in one write: one send instead of
            # two, and one wake-up of the client.
            self._headers_buffer.append(b"\r\n")
            self._headers_buffer.append(body)
            self.flush_headers()
            return
        self.end_headers()
        if with_body:
            self.wfile.write(body)


def _watch_parent(parent):
    # The peer must not outlive the test process that started it.
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.5)


def _quicker_moto():
    # Work moto repeats for every request or reset that no test needs: the
    # default AMIs (thousands of images and volumes per EC2 backend), a scan
    # of moto's folder to route each request, and the action names of each
    # response class. The AMIs are asked for by setting, not by environment: a
    # forked peer takes its requester's environment.
    from moto import backends, settings
    from moto.core import responses

    settings.ec2_load_default_amis = lambda: os.environ.get("MOTO_EC2_LOAD_DEFAULT_AMIS", "false").lower() != "false"

    modules = tuple(backends.list_of_moto_modules())
    backends.list_of_moto_modules = lambda: modules
    names = {}
    plain = responses.method_names_from_class

    def method_names(clazz):
        if clazz not in names:
            names[clazz] = plain(clazz)
        return names[clazz]

    responses.method_names_from_class = method_names
    # Every error reply would list botocore's services anew to find which
    # one its exception's package stands for.
    from moto.core import utils

    services = functools.cache(
        lambda: {name.replace("-", ""): name for name in utils.Session().get_available_services()})
    utils.service_name_from_moto_package_name = lambda package: services().get(package, package)
    _quicker_serializer()
    _quicker_replies()
    _paged_results()
    _remembered_answers()
    _quicker_xml()
    _quicker_request_headers()


def _quicker_serializer():
    # Serializing a reply asks, for every member of every item, which
    # attribute names may hold it and which reply transformer applies: the
    # same answers for the same kind of object, member and place in the
    # reply, worked out anew each time (about a fifth of the peer's CPU over the
    # suite). Both are remembered; the transformer is looked up by its
    # path, so one that a response replaces is taken as it is now.
    from moto.core import serialize
    from moto.core.utils import get_value

    missing = serialize.MISSING
    keys_seen = {}
    paths_seen = {}

    def pick(self, context):
        obj = context.obj
        at = (type(self), tuple(self.alias_providers), type(obj), context.key, context.shape)
        keys = keys_seen.get(at)
        if keys is None:
            keys = keys_seen[at] = tuple(self.get_possible_keys(context))
        value = None
        # get_value's own steps for a plain key, without its two calls
        # per key tried (most keys tried are missing).
        subscript = hasattr(obj, "__getitem__")
        for key in keys:
            if type(key) is not str or "." in key:
                found = get_value(obj, key, missing)
            elif subscript:
                try:
                    found = obj[key]
                except (KeyError, IndexError, TypeError, AttributeError):
                    found = missing
            else:
                found = getattr(obj, key, missing)
            if found is not missing:
                value = found
                break
        transformers = self.response_transformers
        if transformers:
            key_path = f"{context.key_path}.{context.key}"
            at = (id(transformers), len(transformers), key_path)
            path = paths_seen.get(at, missing)
            if path is missing:
                path = paths_seen[at] = next((p for p in transformers if key_path.endswith(p)), None)
            if path is not None:
                value = transformers[path](value)
        return value

    serialize.AttributePicker.__call__ = pick


def _quicker_replies():
    # Two more repeats of every reply: xmltodict checks each element name of
    # the reply's XML anew (a name found valid once stays valid; a name it
    # refuses is checked, and refused, every time), and the reply's request
    # id draws its characters one call each (one call draws them all, from
    # the same characters).
    import string

    import xmltodict
    from moto.moto_api._internal.moto_random import MotoRandom

    check_name = getattr(xmltodict, "_validate_name", None)
    if check_name is not None:
        valid = set()

        def validate_name(value, kind):
            if type(value) is str and (value, kind) in valid:
                return
            check_name(value, kind)
            if type(value) is str and len(valid) < 100000:
                valid.add((value, kind))

        xmltodict._validate_name = validate_name

    def random_string(self, length=20, include_digits=True, lower_case=False):
        pool = string.ascii_letters + (string.digits if include_digits else "")
        text = "".join(self.choices(pool, k=length))
        return text.lower() if lower_case else text

    MotoRandom.get_random_string = random_string


def _remembered_answers():
    # Pure functions moto calls anew with the same few arguments at every
    # request: the host a signed request's service stands for (a scan of
    # every service's URL patterns, twice a request), the method name of an
    # action, the pattern of an EC2 filter value, and the text of a
    # timestamp that the model keeps as text (parsed by dateutil, each item
    # of each listing). Each answer is remembered, up to a bound.
    from moto.core import responses, serialize, utils
    from moto.ec2 import utils as ec2_utils
    from moto.ec2.models import tags
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication

    def remembered(function, size=4096):
        return functools.lru_cache(maxsize=size)(function)

    plain_host = DomainDispatcherApplication.get_backend_for_host
    hosts = {}

    def backend_for_host(self, host):
        key = (id(self), host)
        backend = hosts.get(key)
        if backend is None:
            backend = plain_host(self, host)
            # a host no service takes is said so each time
            if backend is not None and len(hosts) < 4096:
                hosts[key] = backend
        return backend

    DomainDispatcherApplication.get_backend_for_host = backend_for_host
    responses.camelcase_to_underscores = remembered(utils.camelcase_to_underscores)
    to_re = remembered(ec2_utils.simple_aws_filter_to_re)
    ec2_utils.simple_aws_filter_to_re = tags.simple_aws_filter_to_re = to_re

    plain_timestamp = serialize.TimestampSerializer._convert_timestamp_to_str
    texts = {}

    def timestamp(self, value, timestamp_format):
        if type(value) is not str:
            return plain_timestamp(self, value, timestamp_format)
        key = (type(self), value, timestamp_format)
        text = texts.get(key)
        if text is None:
            text = plain_timestamp(self, value, timestamp_format)
            if len(texts) < 100000:
                texts[key] = text
        return text

    serialize.TimestampSerializer._convert_timestamp_to_str = timestamp


def _quicker_xml():
    # moto writes every XML reply through xmltodict.unparse, an event per
    # element to a SAX writer that takes each call through its generic
    # steps (about 8% of the peer's CPU per request). The same writing for the
    # reply's plain case (a dict and text, no pretty print, comment,
    # namespaces or output file): the same text, element by element; any
    # other document, and any one it would refuse, goes the plain way.
    from xml.sax.saxutils import escape, quoteattr

    import xmltodict

    plain_unparse = xmltodict.unparse
    to_text = xmltodict._convert_value_to_string

    class Unusual(Exception):
        pass

    def emit(key, value, out, pending, depth, full_document, short):
        if key == "#comment":
            raise Unusual()
        xmltodict._validate_name(key, "element")
        if not hasattr(value, "__iter__") or isinstance(value, (str, bytes, bytearray, memoryview, dict)):
            value = [value]
        for index, v in enumerate(value):
            if full_document and depth == 0 and index > 0:
                raise Unusual()
            if v is None:
                v = {}
            elif not isinstance(v, (dict, str)):
                v = to_text(v)
            if isinstance(v, str):
                v = {"#text": v}
            cdata = None
            attrs = {}
            children = []
            for ik, iv in v.items():
                if ik == "#text":
                    cdata = None if iv is None else to_text(iv)
                    continue
                if isinstance(ik, str) and ik.startswith("@"):
                    if ik == "@xmlns" and isinstance(iv, dict):
                        raise Unusual()
                    if iv is None:
                        iv = ""
                    elif not isinstance(iv, str):
                        iv = to_text(iv)
                    name = ik[1:]
                    xmltodict._validate_name(name, "attribute")
                    attrs[name] = iv
                    continue
                if isinstance(iv, list) and not iv:
                    continue
                children.append((ik, iv))
            if pending[0]:
                out.append(">")
                pending[0] = False
            out.append("<" + key)
            for name, text in attrs.items():
                out.append(" %s=%s" % (name, quoteattr(text)))
            if short:
                pending[0] = True
            else:
                out.append(">")
            for child_key, child_value in children:
                emit(child_key, child_value, out, pending, depth + 1, full_document, short)
            if cdata:
                if pending[0]:
                    out.append(">")
                    pending[0] = False
                out.append(escape(cdata))
            if pending[0]:
                out.append("/>")
                pending[0] = False
            else:
                out.append("</%s>" % key)

    def quick(input_dict, full_document, short):
        out = ['<?xml version="1.0" encoding="utf-8"?>\n'] if full_document else []
        pending = [False]
        roots = 0
        for key, value in input_dict.items():
            if full_document and roots:
                raise Unusual()
            emit(key, value, out, pending, 0, full_document, short)
            roots += 1
        if full_document and not roots:
            raise Unusual()
        return "".join(out)

    def unparse(input_dict, output=None, encoding="utf-8", full_document=True, short_empty_elements=False,
                comment_key="#comment", **kwargs):
        if output is None and encoding == "utf-8" and comment_key == "#comment" and \
                not (kwargs.keys() - {"pretty"}) and not kwargs.get("pretty") and type(input_dict) is dict:
            try:
                return quick(input_dict, full_document, bool(short_empty_elements))
            except Exception:
                pass  # the plain way raises what it raises
        return plain_unparse(input_dict, output, encoding, full_document, short_empty_elements, comment_key,
                             **kwargs)

    xmltodict.unparse = unparse


def _quicker_request_headers():
    # Each request's headers go through the email package's general parser
    # (about 6% of the peer's CPU per request). Headers of plain lines alone, the
    # SDKs' kind, make the same message when split line by line as that
    # parser splits them (name up to the colon, value without its leading
    # blanks and line end); anything else (folded lines, a line it would
    # take for the body, a multipart or message body) goes the plain way.
    plain = http.client.parse_headers

    def parse_headers(fp, _class=http.client.HTTPMessage):
        if _class is not PeerHeaders:
            return plain(fp, _class)
        lines = http.client._read_headers(fp)
        text = b"".join(lines).decode("iso-8859-1")
        headers = []
        for line in lines[:-1]:
            line = line.decode("iso-8859-1")
            if not PLAIN_HEADER_LINE.fullmatch(line):
                headers = None
                break
            name, value = line.split(":", 1)
            lower = name.lower()
            if lower == "content-type" and ("multipart" in value.lower() or "message" in value.lower()):
                headers = None
                break
            headers.append((name, value.lstrip(" \t").rstrip("\r\n")))
        if headers is None or lines[-1] not in (b"\r\n", b"\n"):
            return email.parser.Parser(_class=_class).parsestr(text)
        message = _class()
        message._headers = headers
        message.set_payload("")
        return message

    http.client.parse_headers = parse_headers


def _paged_results():
    # A listing of n items read one a page would otherwise serialize all n
    # items n times.
    from moto.core.responses import ActionResult

    plain = ActionResult.execute_result

    def execute_result(self, context):
        page = getattr(_PAGE, "window", None)
        result = self.result
        if page is None or type(self) is not ActionResult or not isinstance(result, dict) \
                or page["key"] not in result:
            return plain(self, context)
        items = list(result[page["key"]])
        end = len(items) if page["limit"] is None else page["offset"] + page["limit"]
        trimmed = {k: v for k, v in result.items() if k != "NextToken"}
        trimmed[page["key"]] = items[page["offset"]:end]
        if end < len(items):
            trimmed["NextToken"] = page["token"](end)
        page["made"] = True
        return plain(ActionResult(trimmed), context)

    ActionResult.execute_result = execute_result


# --- snapshots -------------------------------------------------------------
# name -> what _take_snapshot took
SNAPSHOTS = {}
# The key the test process signs its own reads with (checkerClient):
# its listings get whole pages.
CHECKER_KEY = "checking"


def _shared_defaults():
    # The images and their EBS snapshots that moto loads into every EC2
    # region: nothing the peer serves changes them, and copying them would
    # cost a snapshot nearly all its time; copies keep the same objects.
    from moto.core.base_backend import BackendDict

    shared = {}
    for backends in BackendDict._instances:
        if backends.service_name != "ec2":
            continue
        for _, _, backend in backends.iter_backends():
            for item in list(backend.amis.values()) + list(backend.snapshots.values()):
                shared[id(item)] = item
    return shared


def _copy_backends(backends):
    # {BackendDict: its accounts}: the accounts copied deep, under the same
    # BackendDicts (moto's module-level tables, refilled in place).
    shared = _shared_defaults()
    shared.update({id(b): b for b in backends})
    return copy.deepcopy(backends, shared)


def _take_snapshot(state):
    from moto.core.base_backend import BackendDict

    live = {backends: dict(backends) for backends in dict.fromkeys(BackendDict._instances)}
    return {
        "backends": _copy_backends(live),
        "peer": copy.deepcopy({"client_tokens": state.client_tokens, "imds": state.imds, "tokens": state.tokens,
                               "page_sizes": state.page_sizes, "keys": state.keys,
                               "credential_lifetime": state.credential_lifetime}),
        "globals": copy.deepcopy({"eip_quota": EIP_QUOTA, "nat_linger": NAT_LINGER, "etags": ETAGS}),
    }


def _give_back(state, snapshot):
    from moto.core.base_backend import BackendDict, backend_lock

    state.clear()
    with backend_lock:
        restored = _copy_backends(snapshot["backends"])
        for backends in dict.fromkeys(BackendDict._instances):
            if backends not in restored:
                backends.clear()
        for backends, accounts in restored.items():
            backends.clear()
            backends.update(accounts)
        BackendDict._instances[:] = list(restored)
    peer = copy.deepcopy(snapshot["peer"])
    for name, value in peer.items():
        setattr(state, name, value)
    kept = copy.deepcopy(snapshot["globals"])
    EIP_QUOTA.update(kept["eip_quota"])
    NAT_LINGER.update(kept["nat_linger"])
    ETAGS.update(kept["etags"])


# The Elastic IP quota of every account and region; None leaves moto's.
EIP_QUOTA = {"limit": None}


def _settable_eip_quota():
    from moto.ec2.responses.account_attributes import AccountAttributes

    plain = AccountAttributes.describe_account_attributes

    def describe(self):
        reply = plain(self)
        limit = EIP_QUOTA["limit"]
        if limit is not None:
            for attribute in reply.result["AccountAttributes"]:
                if attribute["AttributeName"] in ("max-elastic-ips", "vpc-max-elastic-ips"):
                    attribute["AttributeValues"] = [{"AttributeValue": str(limit)}]
        return reply

    AccountAttributes.describe_account_attributes = describe


# Whether the objects written from now on get the MD5 of their content as
# their ETag (S3's plain objects) or not (SSE-KMS, SSE-C).
ETAGS = {"md5": True}


def _settable_etags():
    """An object keeps the kind of ETag it was written with, as in a bucket
    whose default encryption changes: the objects written before the change
    keep their MD5 ETags. An ETag that is no MD5 differs at each write, even
    of the same content, so that nothing can be made of the bytes sent."""
    from moto.s3.models import FakeKey

    plain = FakeKey.etag.fget
    plain_init = FakeKey.__init__

    def init(self, *args, **kwargs):
        plain_init(self, *args, **kwargs)
        self._trelmark_etag_salt = None if ETAGS["md5"] else secrets.token_hex(8)

    def etag(self):
        md5 = plain(self)
        salt = getattr(self, "_trelmark_etag_salt", None)
        return md5 if salt is None else '"' + hashlib.md5(("sse-kms " + salt + md5).encode()).hexdigest() + '"'

    FakeKey.__init__ = init
    FakeKey.etag = property(etag)


# NAT gateway id -> (monotonic time, state it reaches then); the failure
# (code, message) the next created gateway ends with, or None.
NAT_LINGER = {"seconds": 0, "until": {}, "fail": None}


def _free_nat_addresses(backend, nat):
    eni = getattr(nat, "_eni", None)
    if eni is None:
        return
    for address in backend.addresses:
        if address.eni is eni:
            address.eni = None
            address.instance = None
            address.association_id = None
    eni.public_ip = None


HOLDER_PREFIX = "test controller gateway "


def _address_in(ip, region):
    from moto.ec2.models import ec2_backends

    for account in list(ec2_backends.keys()):
        backend = ec2_backends[account][region]
        for address in backend.addresses:
            if address.public_ip == ip:
                return backend, address
    return None, None


def _backend_of_vpc(vpc_id, region):
    from moto.ec2.models import ec2_backends

    if not isinstance(vpc_id, str):
        return None
    for account in list(ec2_backends.keys()):
        backend = ec2_backends[account][region]
        if vpc_id in backend.vpcs:
            return backend
    return None


def _holder_of(backend, address):
    """What holds an address, as a controller names it; None: it is free."""
    eni = address.eni
    if eni is None:
        return None if address.instance is None else "instance " + address.instance.id
    for nat in backend.nat_gateways.values():
        if getattr(nat, "_eni", None) is eni:
            return "NAT gateway " + nat.id
    description = eni.description or ""
    if description.startswith(HOLDER_PREFIX):
        return "gateway " + description[len(HOLDER_PREFIX):]
    return "network interface " + eni.id


def _hold_address(payload, ip, region):
    """Associates an address of the VPC's account with an interface of the
    gateway's subnet, as a gateway instance holds it; without an address, a
    new one is allocated first (within the quota). {"held": True,
    "public_ip"} or {"held": False, "reason"}, the reason as a controller
    gives it."""
    vpc_id, cidr = payload.get("vpc_id"), payload.get("subnet_cidr")
    backend = _backend_of_vpc(vpc_id, region)
    if backend is None:
        return {"held": False, "reason": f"VPC {vpc_id} not found in {region}"}
    _settle_nat_gateways(backend)
    if ip:
        address = next((a for a in backend.addresses if a.public_ip == ip), None)
        if address is None:
            return {"held": False, "reason": f"Elastic IP {ip} is not allocated in the account of {vpc_id}"}
        holder = _holder_of(backend, address)
        if holder is not None:
            return {"held": False, "reason": f"Elastic IP {ip} is already associated with {holder}"}
    elif EIP_QUOTA["limit"] is not None and len(backend.addresses) >= EIP_QUOTA["limit"]:
        return {"held": False, "reason": "AddressLimitExceeded: The maximum number of addresses has been reached."}
    subnets = [s for s in backend.describe_subnets(filters={"vpc-id": [vpc_id]})]
    subnet = next((s for s in subnets if s.cidr_block == cidr), None)
    if subnet is None and isinstance(cidr, str):
        try:
            subnet = backend.create_subnet(vpc_id, cidr, availability_zone=payload.get("zone") or region + "a")
        except Exception:  # a CIDR the VPC cannot take: any subnet of it
            subnet = None
    if subnet is None and subnets:
        subnet = subnets[0]
    if subnet is None:
        return {"held": False, "reason": f"VPC {vpc_id} has no subnet {cidr}"}
    if not ip:  # named after the gateway it was allocated for
        ip = backend.allocate_address(domain="vpc", tags={"Name": str(payload.get("holder", ""))}).public_ip
    from moto.ec2.utils import random_private_ip

    # On the gateway's own private IP, as AWS lists an instance's address.
    private_ip = payload.get("private_ip")
    if not isinstance(private_ip, str) or not private_ip:
        private_ip = random_private_ip(subnet.cidr_block)
    eni = backend.create_network_interface(subnet, private_ip,
                                           description=HOLDER_PREFIX + str(payload.get("holder", "")))
    backend.associate_address(eni=eni, address=ip)
    return {"held": True, "public_ip": ip}


def _release_address(ip, region, release):
    """Disassociates an address a gateway holds and deletes its interface;
    `release`: the address itself is released too (one allocated for the
    gateway). False when no gateway holds it."""
    backend, address = _address_in(ip, region)
    eni = getattr(address, "eni", None)
    if eni is None or not (eni.description or "").startswith(HOLDER_PREFIX):
        return False
    backend.disassociate_address(address=ip)
    backend.delete_network_interface(eni.id)
    if release:
        backend.release_address(address=ip)
    return True


# What an operator changes by hand while a run goes on (see _hand_change).
HAND_CHANGES = {
    "route": ("RouteTableId", "DestinationCidrBlock", "NatGatewayId"),
    "disassociate": ("public_ip",),
    "release": ("public_ip",),
    "to-interface": ("public_ip", "vpc_id"),
}
OPERATOR_INTERFACE = "the operator's own interface"


def _hand_change_refused(change):
    """Why a hand change is malformed; "" when it is well formed."""
    if not isinstance(change, dict) or change.get("kind") not in HAND_CHANGES:
        return f"change with kind in {sorted(HAND_CHANGES)}"
    members = set(HAND_CHANGES[change["kind"]])
    optional = {"subnet_id"} if change["kind"] == "to-interface" else set()
    given = set(change) - {"kind"}
    if not members <= given or given - members - optional or \
            not all(isinstance(change[m], str) and change[m] for m in given):
        return f"{change['kind']} with exactly {sorted(members)} (and {sorted(optional)}) as texts"
    return ""


def _table_backend(table_id, region):
    from moto.ec2.models import ec2_backends

    for account in list(ec2_backends.keys()):
        backend = ec2_backends[account][region]
        if table_id in backend.route_tables:
            return backend
    raise ValueError(f"no route table {table_id} in {region}")


def _hand_change(change, region):
    """One hand change, as the operator makes it with the EC2 API; what it
    made ({"eni"} for an interface), or ValueError when the state no longer
    allows it (AWS would refuse the operator's request).
    - route: the table's route to the destination moved onto the NAT gateway
      (ReplaceRoute), or added (CreateRoute) where the table has none;
    - disassociate: the address taken off what holds it (DisassociateAddress;
      a NAT gateway's is refused, as AWS refuses it);
    - release: taken off, then released (ReleaseAddress);
    - to-interface: taken off and associated with a new network interface of
      the operator's in the VPC (subnet_id, or its first subnet)."""
    kind = change["kind"]
    if kind == "route":
        backend = _table_backend(change["RouteTableId"], region)
        table = backend.route_tables[change["RouteTableId"]]
        destination, nat = change["DestinationCidrBlock"], change["NatGatewayId"]
        if nat not in backend.nat_gateways:
            raise ValueError(f"no NAT gateway {nat}")
        routes = table.routes  # a list in moto 5, a dict by id before
        if any(r.destination_cidr_block == destination for r in (routes.values() if isinstance(routes, dict) else routes)):
            backend.replace_route(table.id, destination, nat_gateway_id=nat)
        else:
            backend.create_route(table.id, destination, nat_gateway_id=nat)
        return {}
    ip = change["public_ip"]
    backend, address = _address_in(ip, region)
    if address is None:
        raise ValueError(f"no Elastic IP {ip} in {region}")
    _settle_nat_gateways(backend)
    holder = _holder_of(backend, address)
    if holder is not None and holder.startswith("NAT gateway "):
        raise ValueError(f"Elastic IP {ip} is held by {holder}, which AWS does not let go of it")
    if holder is not None:
        backend.disassociate_address(address=ip)
    if kind == "release":
        backend.release_address(address=ip)
    if kind != "to-interface":
        return {}
    vpc_id = change["vpc_id"]
    subnets = backend.describe_subnets(filters={"vpc-id": [vpc_id]})
    subnet = next((s for s in subnets if s.id == change.get("subnet_id", s.id)), None)
    if subnet is None:
        raise ValueError(f"no subnet {change.get('subnet_id', '')} in {vpc_id}")
    from moto.ec2.utils import random_private_ip

    eni = backend.create_network_interface(subnet, random_private_ip(subnet.cidr_block),
                                           description=OPERATOR_INTERFACE)
    backend.associate_address(eni=eni, address=ip)
    return {"eni": eni.id}


def _fail_nat_gateway(backend, nat, failure):
    nat.state = "failed"
    nat.failure_code, nat.failure_message = failure
    _free_nat_addresses(backend, nat)


def _settle_nat_gateways(backend):
    """Gateways whose time has come reach their state, a deleted one freeing
    its Elastic IPs then; run before anything that shows or takes them."""
    now = time.monotonic()
    for nat_id, (at, final) in list(NAT_LINGER["until"].items()):
        nat = backend.nat_gateways.get(nat_id)
        if nat is not None and now >= at:
            del NAT_LINGER["until"][nat_id]
            if isinstance(final, tuple):
                _fail_nat_gateway(backend, nat, final)
                continue
            nat.state = final
            if final == "deleted":
                _free_nat_addresses(backend, nat)


def _end_lingers():
    """The gateways pending or deleting now reach their state at the next
    look, as if their seconds were over."""
    for nat_id, (_, final) in list(NAT_LINGER["until"].items()):
        NAT_LINGER["until"][nat_id] = (0, final)


def _secondary_allocation_ids(form):
    """SecondaryAllocationId.N of a CreateNatGateway form, in order."""
    numbered = []
    for key, values in form.items():
        m = re.fullmatch(r"SecondaryAllocationId\.(\d+)", key)
        if m and values and values[0]:
            numbered.append((int(m.group(1)), values[0]))
    return [value for _, value in sorted(numbered)]


def _secondary_nat_addresses():
    """CreateNatGateway's secondary Elastic IPs, associated with the
    gateway's interface (each on a private address of its own) and listed
    after the primary one, as AWS lists them."""
    from moto.core.responses import ActionResult
    from moto.ec2.models.nat_gateways import NatGatewayBackend
    from moto.ec2.responses.nat_gateways import NatGateways
    from moto.ec2.utils import add_tag_specification, random_private_ip

    plain_create = NatGatewayBackend.create_nat_gateway
    plain_response = NatGateways.create_nat_gateway

    def create(self, subnet_id, allocation_id, tags=None, connectivity_type="public", secondary=()):
        nat = plain_create(self, subnet_id, allocation_id, tags, connectivity_type)
        for entry in nat.address_set:
            entry["isPrimary"] = True
            entry["status"] = "succeeded"
        if not secondary:
            return nat
        eni = nat._eni
        primary_ip = eni.public_ip
        cidr = self.get_subnet(subnet_id).cidr_block
        for secondary_id in secondary:
            address = self.associate_address(eni=eni, allocation_id=secondary_id)
            nat.address_set.append({"allocationId": secondary_id, "publicIp": address.public_ip,
                                    "associationId": address.association_id, "networkInterfaceId": eni.id,
                                    "privateIp": random_private_ip(cidr), "isPrimary": False,
                                    "status": "succeeded"})
        eni.public_ip = primary_ip  # the interface's own address stays the primary one
        return nat

    def response(self):
        secondary = _secondary_allocation_ids(self.querystring)
        if not secondary:
            return plain_response(self)
        # moto's own response, with the secondary addresses passed on
        nat = self.ec2_backend.create_nat_gateway(
            subnet_id=self._get_param("SubnetId"), allocation_id=self._get_param("AllocationId"),
            tags=add_tag_specification(self._get_param("TagSpecifications", [])),
            connectivity_type=self._get_param("ConnectivityType"), secondary=secondary)
        return ActionResult({"NatGateway": nat})

    NatGatewayBackend.create_nat_gateway = create
    NatGateways.create_nat_gateway = response


def _lingering_nat_gateways():
    from moto.ec2.models.elastic_ip_addresses import ElasticAddressBackend
    from moto.ec2.models.nat_gateways import NatGatewayBackend

    plain_create = NatGatewayBackend.create_nat_gateway
    plain_delete = NatGatewayBackend.delete_nat_gateway
    plain_describe = NatGatewayBackend.describe_nat_gateways
    plain_addresses = ElasticAddressBackend.describe_addresses

    def linger(nat, passing, final):
        if NAT_LINGER["seconds"] > 0:
            nat.state = passing
            NAT_LINGER["until"][nat.id] = (time.monotonic() + NAT_LINGER["seconds"], final)

    def create(self, *args, **kwargs):
        _settle_nat_gateways(self)
        nat = plain_create(self, *args, **kwargs)
        failure, NAT_LINGER["fail"] = NAT_LINGER["fail"], None
        if failure and NAT_LINGER["seconds"] <= 0:
            _fail_nat_gateway(self, nat, failure)
        else:
            linger(nat, "pending", failure or "available")
        return nat

    def delete(self, nat_gateway_id):
        nat = plain_delete(self, nat_gateway_id)
        linger(nat, "deleting", "deleted")
        return nat

    def describe(self, filters, nat_gateway_ids):
        _settle_nat_gateways(self)
        return plain_describe(self, filters, nat_gateway_ids)

    def addresses(self, *args, **kwargs):
        _settle_nat_gateways(self)
        return plain_addresses(self, *args, **kwargs)

    NatGatewayBackend.create_nat_gateway = create
    NatGatewayBackend.delete_nat_gateway = delete
    NatGatewayBackend.describe_nat_gateways = describe
    ElasticAddressBackend.describe_addresses = addresses


def _filter_nat_gateways_by_tag():
    # AWS filters NAT gateways by "tag:<key>"; moto ignores such filters and
    # would answer with every gateway.
    from moto.ec2.models.nat_gateways import NatGatewayBackend

    plain = NatGatewayBackend.describe_nat_gateways

    def describe(self, filters, nat_gateway_ids):
        found = plain(self, filters, nat_gateway_ids)
        for name, values in (filters or {}).items():
            if name.startswith("tag:"):
                found = [g for g in found if g.get_filter_value(name) in values]
        return found

    NatGatewayBackend.describe_nat_gateways = describe


def _start_up():
    # The slow part of a start (about four seconds of CPU): moto's imports and
    # the project's additions to it.
    _quicker_moto()
    _secondary_nat_addresses()
    _lingering_nat_gateways()
    _filter_nat_gateways_by_tag()
    _settable_eip_quota()
    _settable_etags()
    _loaded_once()
    import moto.moto_server.werkzeug_app  # noqa: F401


# The services the project's AWS layer calls, by moto's names for them.
PEER_SERVICES = ("ec2", "s3", "sts", "cloudwatch", "iam")


def _loaded_once():
    # What each peer would otherwise load on its first requests: the service
    # modules and models, botocore's region data and its list of services
    # (for error replies). Loaded before a fork server forks, it is loaded
    # once for all its peers.
    import importlib
    import xml.dom.minidom  # noqa: F401  (moto's error replies)

    from moto.core import utils
    from moto.core.base_backend import AccountSpecificBackend

    utils.service_name_from_moto_package_name("ec2")
    session = AccountSpecificBackend.get_session()
    for service in PEER_SERVICES:
        for module in ("models", "responses", "urls"):
            importlib.import_module(f"moto.{service}.{module}")
        utils.get_service_model(service)
        for partition in session.get_available_partitions():
            session.get_available_regions(service, partition_name=partition)


def _parser():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--read-timeout", type=float,
                        default=float(os.environ.get("TRELMARK_MOTO_READ_TIMEOUT") or DEFAULT_READ_TIMEOUT))
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end once the process that started the peer is gone")
    parser.add_argument("--fork-server", metavar="SOCKET",
                        help="start up once, detach, and fork a peer for each request on this Unix socket")
    parser.add_argument("--stop-fork-server", metavar="SOCKET", help="stop the fork server on this socket")
    parser.add_argument("--idle-exit", type=float, default=1800.0,
                        help="the fork server ends after this many seconds without a request")
    return parser


def _serve(args, watch):
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app

    handler = type("PeerHandler", (KeepAliveWsgiHandler,),
                   {"app": PeerMiddleware(DomainDispatcherApplication(create_backend_app), PeerState()),
                    "timeout": args.read_timeout})
    # One thread per connection: a stalled client never holds up another.
    server_class = type("PeerServer", (ThreadingHTTPServer,), {"request_queue_size": 128})
    server = server_class((args.host, args.port), handler)
    server.daemon_threads = True
    server.port = server.server_address[1]
    os.environ["MOTO_PORT"] = str(server.port)
    if watch is not None:
        threading.Thread(target=watch, daemon=True).start()
    print(f"listening on {args.host}:{server.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def main(argv=None):
    # Taken before the slow start-up, so that a parent gone meanwhile counts.
    parent = os.getppid()
    parser = _parser()
    args = parser.parse_args(argv)
    if args.stop_fork_server:
        return fork_server.stop(args.stop_fork_server)
    if not args.read_timeout > 0:
        parser.error("--read-timeout must be above 0")
    _start_up()
    if args.fork_server:
        return fork_server.run(args.fork_server, args.idle_exit, _forked_peer)
    return _serve(args, (lambda: _watch_parent(parent)) if args.exit_with_parent else None)


def _forked_peer(request, connection):
    """A peer forked by the fork server: as if started by the requester with
    its arguments, environment and folder (fork_server.py)."""
    import random

    from moto.moto_api._internal import mock_random

    # Each peer its own ids, as a peer started anew has.
    random.seed()
    mock_random.seed()
    args = _parser().parse_args(request["argv"])
    if not args.read_timeout > 0 or args.fork_server or args.stop_fork_server:
        return 2
    # The requester holds the other end of the connection: the peer ends with it.
    return _serve(args, (lambda: fork_server.watch(connection)) if args.exit_with_parent else None)


if __name__ == "__main__":
    sys.exit(main())

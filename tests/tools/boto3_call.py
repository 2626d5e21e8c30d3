"""boto3_call.py SERVICE OPERATION ['JSON'] [--download FILE]

The reference side of the conformance test: one call through boto3 against
the endpoint of the environment, its reply printed as JSON with timestamps in
the text form str(datetime) gives ("2024-03-01 10:20:30+00:00"). A service
error prints {"Code", "Message", "HTTPStatusCode", "Text"} and exits 1.
"""

import argparse
import datetime
import json
import sys

import boto3
import botocore.config
import botocore.exceptions
from botocore import xform_name

SERVICES = {"monitoring": "cloudwatch"}


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        return str(value)
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("service")
    parser.add_argument("operation")
    parser.add_argument("params", nargs="?", default="{}")
    parser.add_argument("--download")
    args = parser.parse_args()

    config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"mode": "standard"})
    client = boto3.client(SERVICES.get(args.service, args.service), config=config)
    try:
        reply = getattr(client, xform_name(args.operation))(**json.loads(args.params))
    except botocore.exceptions.ClientError as e:
        error = e.response.get("Error", {})
        json.dump({"Code": error.get("Code"), "Message": error.get("Message"),
                   "HTTPStatusCode": e.response.get("ResponseMetadata", {}).get("HTTPStatusCode"),
                   "Text": str(e)}, sys.stdout)
        sys.stdout.write("\n")
        sys.stderr.write(f"boto3_call: {e}\n")
        sys.exit(1)
    body = reply.pop("Body", None)
    if body is not None:
        content = body.read()
        if args.download:
            with open(args.download, "wb") as f:
                f.write(content)
    json.dump(plain(reply), sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

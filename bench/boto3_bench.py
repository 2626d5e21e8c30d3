"""boto3 side of aws_bench: boto3_bench.py CALLS VPC_ID ROUTE_TABLE_ID.

Same call sequence and same measurements as the C++ worker; prints one JSON
line. CPU is counted from process start, so interpreter start-up and imports
are part of the start-up figure.
"""

import json
import resource
import sys
import time

WALL0 = time.monotonic()

import boto3  # noqa: E402


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def params(i, vpc, rtb):
    if i % 2 == 0:
        return {"Filters": [{"Name": "vpc-id", "Values": [vpc]}]}
    return {"RouteTableIds": [rtb]}


def main():
    calls, vpc, rtb = max(2, int(sys.argv[1])), sys.argv[2], sys.argv[3]
    ec2 = boto3.client("ec2")
    ec2.describe_route_tables(**params(0, vpc, rtb))
    startup_cpu, startup_wall = cpu(), time.monotonic() - WALL0
    wall1 = time.monotonic()
    for i in range(1, calls):
        ec2.describe_route_tables(**params(i, vpc, rtb))
    print(json.dumps({"startup_cpu": startup_cpu, "startup_wall": startup_wall,
                      "call_cpu": (cpu() - startup_cpu) / (calls - 1),
                      "call_wall": (time.monotonic() - wall1) / (calls - 1)}))


if __name__ == "__main__":
    main()

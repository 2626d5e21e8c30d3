"""CPU per request of the AWS test peer, by operation; run by hand (not a test).

    python3 bench/moto_peer_bench.py [--rounds N] [--profile FILE] [--record FILE]
                                     [--emulators DIR]

Starts tests/emulators/moto_server.py (seeded, so that a run makes the same
ids each time), seeds a scene like the mode tests' (a VPC with three NAT
gateways, subnets and route tables, an S3 bucket) and replays rounds of the
requests a mode test's run and its state reads send: PutObject of small
objects under a prefix, DescribeRouteTables and DescribeNatGateways filtered
by VPC and read one item a page following NextToken, DescribeAddresses,
ListObjectsV2, GetObject, ReplaceRoute, and a CreateNatGateway (with a
ClientToken) and DeleteNatGateway every few rounds. Requests are signed by
botocore as the project's client signs them (SigV4, S3 path-style with the
payload hash).

Prints the peer's CPU (thread CPU from the request line to the reply sent,
socket waits excluded) per request by operation, and the peer's whole CPU.
--profile FILE: a cProfile of the peer's request threads, for `python3 -m
pstats FILE` (on the wall clock: leave out recv_into, the wait for the next
request; the thread clock gives cProfile negative times). --record FILE: every reply (status, headers
but dates and request ids, body with times and request ids blanked), one JSON
line each, to compare the peer's replies before and after a change.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATORS = os.path.join(HERE, "..", "tests", "emulators")


# --- the peer side ---------------------------------------------------------------
def serve(stats_file, profile_file, emulators):
    """Runs the peer in this process, with per-operation CPU accounting (and
    a profile); both are written at SIGTERM."""
    import random
    import signal
    import threading

    sys.path.insert(0, emulators)
    import moto_server

    from moto.moto_api._internal import mock_random

    random.seed(0)
    mock_random.seed(0)
    local = threading.local()
    cpu = {}  # operation -> [requests, seconds]
    profiles = []
    lock = threading.Lock()

    plain_info = moto_server._request_info

    def request_info(environ, body):
        info = plain_info(environ, body)
        local.operation = info["operation"]
        return info

    moto_server._request_info = request_info
    plain_one = moto_server.KeepAliveWsgiHandler.handle_one_request

    def handle_one_request(self):
        local.operation = None
        profile = None
        if profile_file:
            profile = getattr(local, "profile", None)
            if profile is None:
                import cProfile

                profile = local.profile = cProfile.Profile()
                with lock:
                    profiles.append(profile)
        # the wait for the request line is no CPU; its parse is
        start = time.thread_time()
        if profile is not None:
            profile.enable()
        try:
            plain_one(self)
        finally:
            if profile is not None:
                profile.disable()
            spent = time.thread_time() - start
            if local.operation is not None:
                with lock:
                    entry = cpu.setdefault(local.operation, [0, 0.0])
                    entry[0] += 1
                    entry[1] += spent

    moto_server.KeepAliveWsgiHandler.handle_one_request = handle_one_request

    def stop(*_):
        times = os.times()
        with lock:
            report = {"operations": cpu, "process_cpu": times.user + times.system}
        with open(stats_file, "w") as f:
            json.dump(report, f)
        if profile_file and profiles:
            import pstats

            stats = pstats.Stats(profiles[0])
            for p in profiles[1:]:
                stats.add(p)
            stats.dump_stats(profile_file)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    return moto_server.main(["--port", "0"])


# --- the client side -------------------------------------------------------------
def clients(port, record):
    import botocore.session
    from botocore.config import Config

    session = botocore.session.get_session()
    config = Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
    made = {}
    for service in ("ec2", "s3"):
        made[service] = session.create_client(
            service, region_name="us-east-1", endpoint_url=f"http://127.0.0.1:{port}",
            aws_access_key_id="testing", aws_secret_access_key="testing", config=config)
        if record is not None:
            made[service].meta.events.register("after-call", record)
    return made["ec2"], made["s3"]


TIMES = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)?"
                   rb"|\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT")
REQUEST_IDS = re.compile(rb"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
                         rb"|<RequestId>[^<]*</RequestId>|<HostId>[^<]*</HostId>")
UNRECORDED = {"date", "x-amzn-requestid", "x-amz-request-id", "x-amz-id-2", "last-modified"}


def recorder(out):
    def record(http_response, model, **_):
        headers = sorted((k.lower(), v) for k, v in http_response.headers.items() if k.lower() not in UNRECORDED)
        # a streamed body (GetObject) is the caller's to read
        streamed = model.has_streaming_output and http_response.status_code < 300
        content = b"" if streamed else http_response.content or b""
        body = REQUEST_IDS.sub(b"<id>", TIMES.sub(b"<time>", content))
        out.write(json.dumps({"operation": model.name, "status": http_response.status_code,
                              "headers": headers, "body": body.decode("utf-8", "replace")}) + "\n")
    return record


def all_pages(call, key, **params):
    items, token = [], None
    while True:
        reply = call(**params, **({"NextToken": token} if token else {}))
        items += reply[key]
        token = reply.get("NextToken")
        if not token:
            return items


def seed_scene(ec2, s3):
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    public = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.0.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]
    igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc)
    tables, nats = [], []
    for i, zone in enumerate(("us-east-1a", "us-east-1b", "us-east-1c")):
        subnet = ec2.create_subnet(VpcId=vpc, CidrBlock=f"10.0.{i + 1}.0/24",
                                   AvailabilityZone=zone)["Subnet"]["SubnetId"]
        allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
        nat = ec2.create_nat_gateway(SubnetId=public, AllocationId=allocation,
                                     TagSpecifications=[{"ResourceType": "natgateway",
                                                         "Tags": [{"Key": "Name", "Value": f"nat-{zone}"}]}])
        nat_id = nat["NatGateway"]["NatGatewayId"]
        table = ec2.create_route_table(VpcId=vpc)["RouteTable"]["RouteTableId"]
        ec2.associate_route_table(RouteTableId=table, SubnetId=subnet)
        ec2.create_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0", NatGatewayId=nat_id)
        ec2.create_route(RouteTableId=table, DestinationCidrBlock="192.168.0.0/16", NatGatewayId=nat_id)
        tables.append(table)
        nats.append(nat_id)
    s3.create_bucket(Bucket="trelmark-state")
    return {"vpc": vpc, "public": public, "tables": tables, "nats": nats}


STEP_FILES = ("log", ".serial.json", "memento.json", "pending_step.json")


def one_round(ec2, s3, scene, n):
    from botocore.exceptions import ClientError

    vpc_filter = [{"Name": "vpc-id", "Values": [scene["vpc"]]}]
    prefix = f"runs/{n % 5}/"
    # a run: its uploads after each step, and its listings before the next
    for step in range(3):
        for name in STEP_FILES:
            body = json.dumps({"round": n, "step": step, "file": name, "pad": "x" * 600}).encode()
            s3.put_object(Bucket="trelmark-state", Key=prefix + name, Body=body)
        all_pages(ec2.describe_route_tables, "RouteTables", Filters=vpc_filter)
        all_pages(ec2.describe_nat_gateways, "NatGateways", Filter=vpc_filter)
    table = scene["tables"][n % 3]
    ec2.replace_route(RouteTableId=table, DestinationCidrBlock="0.0.0.0/0",
                      NatGatewayId=scene["nats"][(n + 1) % 3])
    ec2.describe_addresses()
    s3.list_objects_v2(Bucket="trelmark-state", Prefix=prefix)
    memento = s3.get_object(Bucket="trelmark-state", Key=prefix + "memento.json")["Body"].read()
    if json.loads(memento)["round"] != n:
        raise RuntimeError("GetObject answered another object than the last PutObject wrote")
    if n % 4 == 3:
        allocation = ec2.allocate_address(Domain="vpc")["AllocationId"]
        nat = ec2.create_nat_gateway(SubnetId=scene["public"], AllocationId=allocation,
                                     ClientToken=f"bench-{n}")["NatGateway"]["NatGatewayId"]
        ec2.delete_nat_gateway(NatGatewayId=nat)
        ec2.release_address(AllocationId=allocation)
    # errors, moto's own and the peer's
    for refused in (lambda: ec2.describe_route_tables(RouteTableIds=["rtb-00000000000000000"]),
                    lambda: s3.get_object(Bucket="trelmark-state", Key=prefix + "missing")):
        try:
            refused()
            raise RuntimeError("a request the peer should refuse passed")
        except ClientError:
            pass
    # the test's state reads
    all_pages(ec2.describe_route_tables, "RouteTables", Filters=vpc_filter)
    all_pages(ec2.describe_nat_gateways, "NatGateways", Filter=vpc_filter)


SEED_REQUESTS = 27  # the requests of seed_scene


def perf_counting(pid):
    """perf stat on the peer from now on, where perf is installed; or None."""
    import shutil
    import tempfile

    if not shutil.which("perf"):
        return None
    out = tempfile.NamedTemporaryFile(suffix=".perf", delete=False)
    out.close()
    process = subprocess.Popen(["perf", "stat", "-x,", "-e", "instructions:u,task-clock", "-p", str(pid),
                                "-o", out.name], stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # perf attached
    return process, out.name


def perf_counted(counter):
    import signal

    if counter is None:
        return None
    process, name = counter
    process.send_signal(signal.SIGINT)
    process.wait(timeout=30)
    counted = {}
    with open(name) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) > 2 and fields[0].replace(".", "", 1).isdigit():
                counted[fields[2].split(":")[0]] = float(fields[0])
    os.unlink(name)
    return counted if "task-clock" in counted else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--profile", help="cProfile of the peer's request threads to this file")
    parser.add_argument("--record", help="the replies, one JSON line each, to this file")
    parser.add_argument("--emulators", default=EMULATORS,
                        help="the folder of moto_server.py (another checkout's, to compare)")
    parser.add_argument("--serve", help=argparse.SUPPRESS)  # the peer: its stats file
    args = parser.parse_args()
    if args.serve:
        return serve(args.serve, args.profile, args.emulators)

    stats_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"moto_peer_bench.{os.getpid()}.json")
    command = [sys.executable, os.path.abspath(__file__), "--serve", stats_file,
               "--emulators", os.path.abspath(args.emulators)]
    if args.profile:
        command += ["--profile", os.path.abspath(args.profile)]
    peer = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = peer.stdout.readline()
        port = int(line.rsplit(":", 1)[1])
        out = open(args.record, "w") if args.record else None
        ec2, s3 = clients(port, recorder(out) if out else None)
        scene = seed_scene(ec2, s3)
        counter = perf_counting(peer.pid)
        wall = time.monotonic()
        for n in range(args.rounds):
            one_round(ec2, s3, scene, n)
        wall = time.monotonic() - wall
        counted = perf_counted(counter)
        if out:
            out.close()
    finally:
        peer.terminate()
        peer.wait(timeout=30)
    with open(stats_file) as f:
        report = json.load(f)
    os.unlink(stats_file)
    total_n = sum(n for n, _ in report["operations"].values())
    total_s = sum(s for _, s in report["operations"].values())
    print(f"{'operation':<26}{'requests':>9}{'ms CPU each':>13}")
    for operation, (n, seconds) in sorted(report["operations"].items(), key=lambda e: -e[1][1]):
        print(f"{operation:<26}{n:>9}{1000 * seconds / n:>13.3f}")
    print(f"{'all requests':<26}{total_n:>9}{1000 * total_s / total_n:>13.3f}")
    print(f"peer process CPU {report['process_cpu']:.2f} s (start-up included); replay wall {wall:.2f} s")
    if counted:
        # the whole peer process over the replay (garbage collection too);
        # instructions where the machine counts them, steadier than time
        replayed = total_n - SEED_REQUESTS
        print(f"replay on the peer (perf): {counted['task-clock'] / replayed:.3f} ms CPU per request" +
              (f", {counted['instructions'] / replayed / 1e6:.2f} M instructions" if "instructions" in counted else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""boto3 side of discovery_bench: boto3_discovery_bench.py VPC_ID.

Makes the reads our discovery makes, in the same order and with the same
page sizes: the VPC's route tables, the VPC's subnets (each associated subnet
found there), the region's VPC endpoints. Prints one JSON
line with the CPU of the reads alone (client creation excluded).
"""

import json
import resource
import sys

import boto3


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main():
    vpc = sys.argv[1]
    ec2 = boto3.client("ec2")
    by_vpc = [{"Name": "vpc-id", "Values": [vpc]}]
    cpu0 = cpu()
    tables = [t for page in ec2.get_paginator("describe_route_tables").paginate(
        Filters=by_vpc, PaginationConfig={"PageSize": 100}) for t in page["RouteTables"]]
    subnets = [s for page in ec2.get_paginator("describe_subnets").paginate(
        Filters=by_vpc, PaginationConfig={"PageSize": 1000}) for s in page["Subnets"]]
    by_id = {s["SubnetId"]: s for s in subnets}
    routes = 0
    for table in tables:
        for association in table["Associations"]:
            if association.get("SubnetId"):
                by_id.get(association["SubnetId"])
        routes += len(table["Routes"])
    endpoints = {e["VpcEndpointId"]: e["VpcEndpointType"]
                 for page in ec2.get_paginator("describe_vpc_endpoints").paginate(PaginationConfig={"PageSize": 1000})
                 for e in page["VpcEndpoints"]}
    print(json.dumps({"reads_cpu": cpu() - cpu0, "tables": len(tables), "subnets": len(subnets),
                      "endpoints": len(endpoints), "routes": routes}))


if __name__ == "__main__":
    main()

#pragma once
// Mode configurations and a recording handler for the framework and
// program tests.
#include <string>
#include <vector>

#include "commands/mode_handler_base.h"
#include "package/files.h"
#include "package/json.h"
#include "package/json_text.h"
#include "support/test_support.h"

namespace trelmark::testing {

inline const char* kAccount = "123456789012";
// This test process's own: the VPC lock of a run is one file per VPC id on
// this machine.
inline const std::string kVpc = uniqueVpcId("vpc-0abc");

// A single-VPC configuration whose folders all lie under `root`.
Json singleVpcConfig(const std::string& root, const std::string& id = "keep_one_exitgate_per_az");

// The VPC's local backup folder of singleVpcConfig.
std::string vpcFolder(const std::string& root);

// A VPC-migration configuration: one account, one region, the given VPCs.
Json multiAccountConfig(const std::string& root, const std::vector<std::string>& vpcs);

// JSON is YAML: the configuration as a file the loader reads.
std::string writeConfig(const std::string& path, const Json& config);

}  // namespace trelmark::testing

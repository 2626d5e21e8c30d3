#pragma once
// The keys each mode reads from its configuration, where they are written
// and what they hold. A mode's configuration is checked against them before
// the mode's first request, so that an operator learns of every missing or
// mistyped key in one run, instead of one missing-key error at a time after
// the mode has started (downloaded its backups, logged in).
#include <string>
#include <utility>
#include <vector>

#include "package/json.h"

namespace trelmark::config_keys {

// "missing keys: controller.ctrl_role_app, vpc.spoke_gw_tag; unknown keys:
// vpc.spoke_gw_nme (did you mean vpc.spoke_gw_name?); mistyped keys:
// vpc.hs_mode (0, 1 or 2, got a text)", each part only when it has keys, or
// "" when the configuration holds every key that the mode of its `id` reads
// with a value of the right kind. A single-VPC configuration may hold, at
// its top level, in its sections and in `workflow_account`, only names that
// some single-VPC mode reads there; any other is unknown, so that a misspelt
// optional key is never silently passed over. A key read from the merged
// settings may stand at the top level or in any section; one read from its
// place in the configuration only there (a key also read from the settings,
// such as vpc.region, also at the top level beside it, where it never wins,
// and only with the same value: "disagreeing copies: region is 'us-west-2',
// vpc.region is 'us-east-1'"): elsewhere it is unknown, named with its place
// ("controller.region (did you mean vpc.region?)"; a top-level "vpc.region",
// a place spelt as one name: "vpc.region (write it nested: region inside the
// vpc section)"). Keys are named by their place (section
// and key; "account_info[1].regions[0].vpcs[2].vpc_id" in a VPC-migration
// configuration). A configuration without a known mode id yields "": the
// dispatch names the id.
std::string problems(const Json& config);

// The global options of a VPC-migration configuration's `config` section
// with their type words, in the order the option reader walks them.
extern const std::vector<std::pair<std::string, std::string>> kGlobalConfigOptions;

}  // namespace trelmark::config_keys

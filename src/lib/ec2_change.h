#pragma once
// EC2 changes that carry no ClientToken, made so that a retry is safe. The
// AWS layer retries a call whose reply was lost; when the first attempt took
// effect, the retry meets the change already made ("RouteAlreadyExists",
// "Resource.AlreadyAssociated", a removal or a replaced association "not
// found"). Such an answer is checked against AWS: when AWS now holds what the
// change asked for, the change is done and its reply is made from what AWS
// holds; otherwise the call fails with its own error, as before.
#include <optional>
#include <string>

#include "aws/client.h"
#include "package/json.h"

namespace trelmark::ec2_change {

// ec2_client->call(operation, params), with the answers above counted as
// done for CreateRoute, DeleteRoute, AssociateRouteTable,
// ReplaceRouteTableAssociation, DisassociateRouteTable, DeleteRouteTable and
// DeleteNatGateway. The other changes (ReplaceRoute, CreateTags, VGW route
// propagation) repeat harmlessly on EC2 and pass through. A done change
// returns the members its reply would have had that callers read
// (AssociationId, NewAssociationId, NatGatewayId).
// subnetId: the subnet whose association ReplaceRouteTableAssociation moves;
// without it a replaced association that is gone stays a failure, because
// the association's subnet cannot be learnt once it is gone.
Json call(const aws::AwsClientPtr& ec2_client, const std::string& operation, const Json& params,
          const std::optional<std::string>& subnetId = std::nullopt);

// Points a route at another target: ReplaceRoute, and CreateRoute only where
// the table has no route to that destination. EC2 answers the replacement of
// a missing route with InvalidParameterValue ("There is no route defined
// ... Use CreateRoute instead"; InvalidRoute.NotFound is taken alike), and
// the route's absence is read back before it is created. Any other answer
// (a refused permission, a table that is gone, a target EC2 does not know),
// and a missing-route answer while the table still has the route, fails with
// the ReplaceRoute's own error.
Json replaceRoute(const aws::AwsClientPtr& ec2_client, const Json& params);

}  // namespace trelmark::ec2_change

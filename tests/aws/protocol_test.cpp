// Request serialisation, parameter checks and reply parsing, without a peer.
#include "aws/protocol.h"

#include <gtest/gtest.h>

#include "aws/client.h"
#include "aws/encoding.h"

namespace trelmark::aws {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits a query-protocol body on '&', then splits each field at its first '='. Both sides are
// URI-decoded and field order is kept, so tests compare exactly what would go on the wire without
// any transport.
Pairs formOf(const PreparedRequest& r) {
  Pairs out;
  size_t start = 0;
  while (start < r.body.size()) {
    size_t amp = r.body.find('&', start);
    std::string part = r.body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    out.emplace_back(uriDecode(part.substr(0, eq)), uriDecode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

TEST(QuerySerialisation, Ec2FlattensListsAndCapitalisesNames) {
  const auto& m = ServiceModel::get("ec2");
  Json params = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1", "vpc-2"}}}}},
                 {"RouteTableIds", {"rtb-1"}},
                 {"DryRun", false},
                 {"MaxResults", 5}};
  // The EC2 dialect turns each plural list name into its singular and numbers members from 1, so
  // Filters[0].Values[1] becomes Filter.1.Value.2 and RouteTableIds[0] becomes RouteTableId.1. A
  // false DryRun is sent as the text false rather than left out.
  PreparedRequest r = serializeRequest(m, "DescribeRouteTables", params);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(formOf(r), (Pairs{{"Action", "DescribeRouteTables"},
                              {"Version", "2016-11-15"},
                              {"Filter.1.Name", "vpc-id"},
                              {"Filter.1.Value.1", "vpc-1"},
                              {"Filter.1.Value.2", "vpc-2"},
                              {"RouteTableId.1", "rtb-1"},
                              {"DryRun", "false"},
                              {"MaxResults", "5"}}));
  // An empty list sends nothing in the EC2 dialect.
  EXPECT_EQ(formOf(serializeRequest(m, "DescribeRouteTables", {{"RouteTableIds", Json::array()}})).size(), 2u);
}

TEST(QuerySerialisation, QueryProtocolUsesMemberListsAndUtcTimestamps) {
  const auto& m = ServiceModel::get("monitoring");
  Json params = {{"Namespace", "AWS/NATGateway"},
                 {"MetricName", "BytesOutToDestination"},
                 {"Dimensions", {{{"Name", "NatGatewayId"}, {"Value", "nat-1"}}}},
                 {"StartTime", "2024-03-01 12:20:30+02:00"},
                 {"EndTime", "2024-03-02T10:20:30.5Z"},
                 {"Period", 86400},
                 {"Statistics", {"Sum"}}};
  // The query dialect keeps the list name and inserts .member.N. Timestamps are rewritten in UTC
  // with Z: 12:20:30+02:00 becomes 10:20:30Z. A fraction is padded to six digits, so .5 becomes
  // .500000.
  EXPECT_EQ(formOf(serializeRequest(m, "GetMetricStatistics", params)),
            (Pairs{{"Action", "GetMetricStatistics"},
                   {"Version", "2010-08-01"},
                   {"Namespace", "AWS/NATGateway"},
                   {"MetricName", "BytesOutToDestination"},
                   {"Dimensions.member.1.Name", "NatGatewayId"},
                   {"Dimensions.member.1.Value", "nat-1"},
                   {"StartTime", "2024-03-01T10:20:30Z"},
                   {"EndTime", "2024-03-02T10:20:30.500000Z"},
                   {"Period", "86400"},
                   {"Statistics.member.1", "Sum"}}));
  // An empty list is sent as an empty value in the query dialect.
  Pairs empty = formOf(serializeRequest(m, "PutMetricData", {{"Namespace", "n"}, {"MetricData", Json::array()}}));
  // The empty list comes last and is sent as its name with an empty value, unlike the EC2 case
  // above.
  EXPECT_EQ(empty.back(), (std::pair<std::string, std::string>{"MetricData", ""}));
}

TEST(RestXmlSerialisation, BuildsPathQueryHeadersAndBody) {
  const auto& m = ServiceModel::get("s3");
  PreparedRequest put = serializeRequest(
      m, "PutObject",
      {{"Bucket", "bk"}, {"Key", "a/b c/../x+y.json"}, {"Body", "{}"}, {"ContentType", "application/json"}});
  EXPECT_EQ(put.method, "PUT");
  // Bucket and key are joined and each key segment is percent-encoded with '/' kept: a space
  // becomes %20 and '+' becomes %2B. The '..' segment is passed through as it is, not resolved.
  EXPECT_EQ(put.path, "/bk/a/b%20c/../x%2By.json");
  EXPECT_EQ(put.body, "{}");
  EXPECT_EQ(put.bucket, "bk");
  // Only ContentType becomes a header; Bucket goes to the path and to bucket, and Body is sent as
  // the raw body.
  EXPECT_EQ(put.headers, (Headers{{"Content-Type", "application/json"}}));

  PreparedRequest list = serializeRequest(m, "ListObjectsV2", {{"Bucket", "bk"}, {"Prefix", "backup/a b/"}});
  EXPECT_EQ(list.method, "GET");
  EXPECT_EQ(list.path, "/bk");
  // ListObjectsV2 adds the fixed list-type=2 and maps Prefix to the lowercase query name prefix.
  // The query pairs hold unencoded values, so the space in the prefix is still a space here.
  EXPECT_EQ(list.query, (Pairs{{"list-type", "2"}, {"prefix", "backup/a b/"}}));

  PreparedRequest create = serializeRequest(
      m, "CreateBucket", {{"Bucket", "bk"}, {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
  // A structure parameter bound to the body is written as XML named after the member and carries
  // the S3 document namespace.
  EXPECT_EQ(create.body,
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
}

// One rejected input: the service and operation to validate against, the params to try, and
// message, a text that must occur somewhere in the error message.
struct BadParams {
  const char* name;
  const char* service;
  const char* operation;
  Json params;
  const char* message;
};

// Test lists show the case by name rather than as raw bytes.
void PrintTo(const BadParams& c, std::ostream* os) { *os << c.name; }

class ParameterCheck : public ::testing::TestWithParam<BadParams> {};

// validateParams is called on its own, so an accepted input is one that would have been serialised
// and sent. Every refusal must carry the code ParamValidationError and contain the case's message
// text.
TEST_P(ParameterCheck, RefusesBeforeAnythingIsSent) {
  const BadParams& c = GetParam();
  try {
    validateParams(ServiceModel::get(c.service), c.operation, c.params);
    FAIL() << "accepted";
  } catch (const aws::AwsError& e) {
    EXPECT_EQ(e.code(), "ParamValidationError");
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
  }
}

// The cases cover these refusals: a protocol field such as Action passed as a parameter, which is
// rejected as unknown with the allowed names listed; a near-miss member name reported with its
// path Filters[0]; a number or the text true where a string or boolean is required; a missing
// required member; a null shown as None; an unreadable timestamp; an empty S3 key below the
// minimum length of 1; a bucket holding '/'; and an input that is not an object.
INSTANTIATE_TEST_SUITE_P(
    Faults, ParameterCheck,
    ::testing::Values(
        // A value read from a file must never add a protocol field.
        BadParams{"InjectedAction",
                  "ec2",
                  "DescribeRouteTables",
                  {{"Action", "DeleteVpc"}},
                  "Unknown parameter in input: \"Action\", must be one of: NextToken, MaxResults"},
        BadParams{"NestedUnknown",
                  "ec2",
                  "DescribeRouteTables",
                  {{"Filters", {{{"Name", "a"}, {"Value", "b"}}}}},
                  "Unknown parameter in Filters[0]: \"Value\", must be one of: Name, Values"},
        BadParams{"WrongType",
                  "ec2",
                  "DescribeRouteTables",
                  {{"Filters", {{{"Name", 3}}}}},
                  "Invalid type for parameter Filters[0].Name, value: 3, type: integer, valid types: string"},
        BadParams{"BooleanAsText",
                  "ec2",
                  "CreateRoute",
                  {{"RouteTableId", "rtb-1"}, {"DryRun", "true"}},
                  "Invalid type for parameter DryRun"},
        BadParams{"MissingRequired",
                  "ec2",
                  "CreateRoute",
                  {{"DestinationCidrBlock", "0.0.0.0/0"}},
                  "Missing required parameter in input: \"RouteTableId\""},
        BadParams{"NullValue",
                  "ec2",
                  "DeleteRouteTable",
                  {{"RouteTableId", nullptr}},
                  "Invalid type for parameter RouteTableId, value: None, type: null"},
        BadParams{"BadTimestamp",
                  "monitoring",
                  "GetMetricStatistics",
                  {{"Namespace", "n"}, {"MetricName", "m"}, {"StartTime", "yesterday"}, {"EndTime", 0}, {"Period", 60}},
                  "Invalid type for parameter StartTime"},
        BadParams{"EmptyKey",
                  "s3",
                  "GetObject",
                  {{"Bucket", "bk"}, {"Key", ""}},
                  "Invalid length for parameter Key, value: 0, valid min length: 1"},
        BadParams{"BucketWithSlash", "s3", "ListObjectsV2", {{"Bucket", "bk/../other"}}, "Invalid bucket name"},
        BadParams{"NotAnObject", "sts", "AssumeRole", Json::array(), "Invalid type for parameter input"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wraps a body and headers in a 200 reply, the only status that reaches the success parser in
// these tests.
HttpResponse xmlReply(const std::string& body, Headers headers = {}) {
  HttpResponse r;
  r.status = 200;
  r.body = body;
  r.headers = std::move(headers);
  return r;
}

TEST(ReplyParsing, Ec2ReplyTakesModelOrderAndTypes) {
  const auto& m = ServiceModel::get("ec2");
  // Elements deliberately out of model order.
  std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeNatGatewaysResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>req-1</requestId>
  <natGatewaySet>
    <item>
      <state>available</state>
      <natGatewayId>nat-1</natGatewayId>
      <tagSet/>
      <natGatewayAddressSet>
        <item><publicIp>1.2.3.4</publicIp><allocationId>eipalloc-1</allocationId><isPrimary>true</isPrimary></item>
      </natGatewayAddressSet>
      <createTime>2024-03-01T10:20:30.123456Z</createTime>
      <failureMessage></failureMessage>
    </item>
    <item><natGatewayId>nat-2</natGatewayId><createTime>2024-03-01T10:20:30.000Z</createTime><failureMessage>  </failureMessage></item>
  </natGatewaySet>
  <nextToken>tok</nextToken>
</DescribeNatGatewaysResponse>)";
  // The last argument is the retry count, which is echoed as ResponseMetadata.RetryAttempts in the
  // query test below.
  Json out = parseResponse(m, "DescribeNatGateways", xmlReply(body), 0);
  Json first = out["NatGateways"][0];
  std::vector<std::string> keys;
  // Keys come out in the model's member order, not in the order the elements appear in the reply.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"CreateTime", "FailureMessage", "NatGatewayAddresses", "NatGatewayId",
                                            "State", "Tags"}));
  // Timestamps become the SDK text form, and microseconds are kept when they are not zero.
  EXPECT_EQ(first["CreateTime"], "2024-03-01 10:20:30.123456+00:00");
  // An empty element gives an empty string, and an empty tagSet gives an empty list; neither is
  // dropped.
  EXPECT_EQ(first["FailureMessage"], "");
  EXPECT_EQ(first["Tags"], Json::array());
  // isPrimary becomes a boolean, and the address members follow the model's member order, with
  // IsPrimary last.
  EXPECT_EQ(first["NatGatewayAddresses"][0],
            (Json{{"AllocationId", "eipalloc-1"}, {"PublicIp", "1.2.3.4"}, {"IsPrimary", true}}));
  // The indentation between elements is no value, but a value of blanks is kept.
  EXPECT_EQ(out["NatGateways"][1],
            (Json{{"CreateTime", "2024-03-01 10:20:30+00:00"}, {"FailureMessage", "  "}, {"NatGatewayId", "nat-2"}}));
  EXPECT_EQ(out["NextToken"], "tok");
  // requestId leaves the body and lands in ResponseMetadata, next to the HTTP status taken from
  // the reply.
  EXPECT_EQ(out["ResponseMetadata"]["RequestId"], "req-1");
  EXPECT_EQ(out["ResponseMetadata"]["HTTPStatusCode"], 200);
}

// An element's text is every run of text and CDATA up to its first child
// element; a comment or processing instruction splits a run without adding
// to it, and the blanks of the indentation that closes an element after
// other text are no text.
TEST(ReplyParsing, AValueIsItsTextRunsUpToTheFirstChildElement) {
  const auto& m = ServiceModel::get("ec2");
  struct Case {
    std::string inside;
    std::string text;
  };
  // Worked cases: "\r\nx\r" gives "\nx\n" because line ends are normalised. "x<!--c-->  " gives
  // "x" because trailing blanks after text are dropped. "<!--c-->  " keeps its blanks because no
  // other text exists. " <![CDATA[y]]> " gives just "y". "x<b>q</b>y" gives "x" because text after
  // the first child element is ignored.
  for (const Case& c : std::vector<Case>{{"x", "x"},
                                         {"  ", "  "},
                                         {"", ""},
                                         {" x ", " x "},
                                         {"&amp;x&#10;", "&x\n"},
                                         {"\r\nx\r", "\nx\n"},
                                         {"x<!--c-->y", "xy"},
                                         {"x<!--c-->  ", "x"},
                                         {"x<?pi?>\n\t ", "x"},
                                         {"x<!--c--> y ", "x y "},
                                         {"x<!--c-->  <![CDATA[q]]>", "xq"},
                                         {"<!--c-->  ", "  "},
                                         {"\r\n<!--c-->\r\n", "\n"},
                                         {"<![CDATA[x]]>y", "xy"},
                                         {"x<![CDATA[y]]>z", "xyz"},
                                         {" <![CDATA[y]]> ", "y"},
                                         {"<![CDATA[]]>  ", ""},
                                         {"x<b>q</b>y", "x"},
                                         {"<b/>t", ""}}) {
    SCOPED_TRACE(c.inside);
    // nextToken is a plain string member of this operation, so its value shows the raw text rule
    // with no type conversion.
    std::string body = "<DescribeNatGatewaysResponse><nextToken>" + c.inside +
                       "</nextToken><requestId>r</requestId></DescribeNatGatewaysResponse>";
    EXPECT_EQ(parseResponse(m, "DescribeNatGateways", xmlReply(body), 0)["NextToken"], c.text);
  }
}

TEST(ReplyParsing, QueryReplyUnwrapsTheResultAndKeepsNumbers) {
  const auto& m = ServiceModel::get("monitoring");
  std::string body = R"(<GetMetricStatisticsResponse xmlns="http://monitoring.amazonaws.com/doc/2010-08-01/">
  <GetMetricStatisticsResult>
    <Datapoints>
      <member><Sum>1500.0</Sum><Timestamp>2024-03-01T00:00:00Z</Timestamp><Unit>Bytes</Unit><Maximum>7</Maximum></member>
    </Datapoints>
    <Label>BytesOutToDestination</Label>
  </GetMetricStatisticsResult>
  <ResponseMetadata><RequestId>req-2</RequestId></ResponseMetadata>
</GetMetricStatisticsResponse>)";
  // The GetMetricStatisticsResult wrapper is removed, so its members sit at the top level. A retry
  // count of 1 shows up as RetryAttempts 1.
  Json out = parseResponse(m, "GetMetricStatistics", xmlReply(body), 1);
  EXPECT_EQ(out["Label"], "BytesOutToDestination");
  EXPECT_EQ(out["Datapoints"][0],
            (Json{{"Timestamp", "2024-03-01 00:00:00+00:00"}, {"Sum", 1500.0}, {"Maximum", 7.0}, {"Unit", "Bytes"}}));
  // The text 7 has no decimal point, yet Maximum is still read as a floating value rather than an
  // integer.
  EXPECT_TRUE(out["Datapoints"][0]["Maximum"].is_number_float());
  EXPECT_EQ(out["ResponseMetadata"]["RequestId"], "req-2");
  EXPECT_EQ(out["ResponseMetadata"]["RetryAttempts"], 1);
}

TEST(ReplyParsing, S3ReadsFlattenedListsAndHeaders) {
  const auto& m = ServiceModel::get("s3");
  std::string body = R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bk</Name><Prefix>p/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>
  <Contents><Key>p/a</Key><LastModified>2024-03-01T10:20:30.000Z</LastModified><Size>3</Size></Contents>
  <Contents><Key>p/b</Key><Size>4</Size></Contents>
</ListBucketResult>)";
  Json out = parseResponse(m, "ListObjectsV2", xmlReply(body, {{"x-amz-request-id", "r3"}, {"x-amz-id-2", "h3"}}), 0);
  // S3 puts ResponseMetadata first and builds it from the x-amz-request-id and x-amz-id-2 headers
  // instead of from the body.
  EXPECT_EQ(out.begin().key(), "ResponseMetadata");
  EXPECT_EQ(out["ResponseMetadata"]["RequestId"], "r3");
  EXPECT_EQ(out["ResponseMetadata"]["HostId"], "h3");
  // Contents elements repeat with no wrapping element, yet still form one list. The second entry
  // lacks LastModified, so that key is absent there.
  ASSERT_EQ(out["Contents"].size(), 2u);
  EXPECT_EQ(out["Contents"][0], (Json{{"Key", "p/a"}, {"LastModified", "2024-03-01 10:20:30+00:00"}, {"Size", 3}}));
  EXPECT_EQ(out["IsTruncated"], false);
  EXPECT_EQ(out["KeyCount"], 2);

  // HeadObject has no body, so every output member comes from a header: content-length becomes an
  // integer, last-modified is converted from its HTTP-date form, and each x-amz-meta- header goes
  // into Metadata with the prefix removed.
  HttpResponse head = xmlReply("", {{"content-length", "42"},
                                    {"last-modified", "Fri, 01 Mar 2024 10:20:30 GMT"},
                                    {"etag", "\"abc\""},
                                    {"x-amz-meta-owner", "ops"}});
  Json h = parseResponse(m, "HeadObject", head, 0);
  EXPECT_EQ(h["ContentLength"], 42);
  EXPECT_EQ(h["LastModified"], "2024-03-01 10:20:30+00:00");
  EXPECT_EQ(h["ETag"], "\"abc\"");
  EXPECT_EQ(h["Metadata"], (Json{{"owner", "ops"}}));
}

// Expires is whatever the uploader set: an odd one never fails the call.
TEST(ReplyParsing, S3ExpiresIsKeptRawAndParsedWhenItCan) {
  const auto& m = ServiceModel::get("s3");
  struct Case {
    const char* header;
    Json expires;  // null: absent
  };
  // Unreadable values such as -1 or never give no Expires key but still give the raw
  // ExpiresString. A readable date gives both.
  for (const Case& c : {Case{"-1", nullptr}, Case{"never", nullptr},
                        Case{"Fri, 01 Mar 2024 10:20:30 GMT", "2024-03-01 10:20:30+00:00"}}) {
    for (const char* op : {"GetObject", "HeadObject"}) {
      Json out = parseResponse(m, op, xmlReply("", {{"expires", c.header}, {"content-length", "0"}}), 0);
      EXPECT_EQ(out.contains("Expires") ? out["Expires"] : Json(nullptr), c.expires) << c.header;
      EXPECT_EQ(out["ExpiresString"], c.header);
      EXPECT_EQ((--out.end()).key(), "ExpiresString") << "added last, as the SDKs add it";
    }
  }
  // Without an expires header neither key is added, so ExpiresString does not appear as an empty
  // value.
  EXPECT_FALSE(parseResponse(m, "GetObject", xmlReply("", {{"content-length", "0"}}), 0).contains("ExpiresString"));
}

// One error reply: the service whose model parses it, the HTTP status and raw body, and the code
// and message expected back.
struct ErrorCase {
  const char* name;
  const char* service;
  int status;
  const char* body;
  const char* code;
  const char* message;
};

// Test lists show the case by name rather than as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorParsing : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorParsing, GivesTheServiceCodeAndMessage) {
  const ErrorCase& c = GetParam();
  HttpResponse r;
  r.status = c.status;
  r.body = c.body;
  // parseError returns the ErrorInfo rather than throwing, so each case compares both fields
  // directly.
  ErrorInfo e = parseError(ServiceModel::get(c.service), r);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message);
}

// EC2 nests the error under Response/Errors/Error, the query protocol under ErrorResponse/Error,
// and S3 puts Error at the root. With no XML body, the status number becomes the code and its
// reason phrase becomes the message: 404 gives "404" and "Not Found", and 502 gives "Bad Gateway".
INSTANTIATE_TEST_SUITE_P(
    Services, ErrorParsing,
    ::testing::Values(
        ErrorCase{"Ec2", "ec2", 400,
                  "<Response><Errors><Error><Code>InvalidRouteTableID.NotFound</Code><Message>The routeTable ID "
                  "'rtb-1' does not exist</Message></Error></Errors><RequestID>x</RequestID></Response>",
                  "InvalidRouteTableID.NotFound", "The routeTable ID 'rtb-1' does not exist"},
        ErrorCase{"Query", "sts", 403,
                  "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message>"
                  "</Error><RequestId>y</RequestId></ErrorResponse>",
                  "AccessDenied", "not allowed"},
        ErrorCase{"S3", "s3", 404, "<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>", "NoSuchBucket",
                  "gone"},
        ErrorCase{"S3HeadWithoutBody", "s3", 404, "", "404", "Not Found"},
        ErrorCase{"NotXml", "ec2", 502, "<html>bad gateway", "502", "Bad Gateway"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeCase {
  const char* in;
  const char* sdk;
};

TEST(Timestamps, RenderAsTheSdksShowThem) {
  for (const TimeCase& c : {TimeCase{"2024-03-01T10:20:30Z", "2024-03-01 10:20:30+00:00"},
                            TimeCase{"2024-03-01T10:20:30.123Z", "2024-03-01 10:20:30.123000+00:00"},
                            TimeCase{"2024-03-01T10:20:30.1234567Z", "2024-03-01 10:20:30.123456+00:00"},
                            TimeCase{"2024-03-01T10:20:30.000Z", "2024-03-01 10:20:30+00:00"},
                            TimeCase{"2024-03-01T10:20:30+02:00", "2024-03-01 10:20:30+02:00"},
                            TimeCase{"Fri, 01 Mar 2024 10:20:30 GMT", "2024-03-01 10:20:30+00:00"},
                            TimeCase{"1709288430", "2024-03-01 10:20:30+00:00"}}) {
    // The result is tested like an optional, so an unreadable or out-of-range input gives an empty
    // value rather than an exception.
    auto t = parseTimestamp(c.in);
    ASSERT_TRUE(t) << c.in;
    // Fractions are padded or cut to six digits: .123 becomes .123000, and .1234567 becomes
    // .123456, which is truncated, not rounded up to .123457. The fraction .000 is dropped. An
    // explicit +02:00 offset is kept as it is, HTTP-dates are read as UTC, and a plain integer is
    // read as epoch seconds in UTC.
    EXPECT_EQ(sdkTimestampText(*t), c.sdk) << c.in;
  }
  // iso8601, unlike the display form, converts to UTC and ends in Z, so 12:20:30+02:00 becomes
  // 10:20:30Z.
  EXPECT_EQ(iso8601(*parseTimestamp("2024-03-01 12:20:30+02:00")), "2024-03-01T10:20:30Z");
  // A month of 13 is refused instead of rolling over into the next year.
  EXPECT_FALSE(parseTimestamp("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(parseTimestamp("soon"));
}

}  // namespace
}  // namespace trelmark::aws

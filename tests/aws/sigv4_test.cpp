// The signer against AWS's published Signature Version 4 examples.
#include "aws/sigv4.h"

#include <gtest/gtest.h>

namespace trelmark::aws {
namespace {

const aws::AwsCredentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const aws::AwsCredentials kS3Keys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SigV4, DerivesTheDocumentedSigningKey) {
  EXPECT_EQ(toHex(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, GetVanillaFromTheTestSuite) {
  SigningInput in;
  in.method = "GET";
  in.canonicalUri = "/";
  in.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  in.payloadHash = kEmptyHash;
  in.amzDate = "20150830T123600Z";
  in.region = "us-east-1";
  in.service = "service";
  Signature s = signV4(in, kSuiteKeys);
  EXPECT_EQ(s.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + kEmptyHash);
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

// The S3 examples of the Signature Version 4 documentation.
struct S3Case {
  const char* name;
  const char* method;
  const char* uri;
  std::vector<std::pair<std::string, std::string>> query;
  Headers extraHeaders;
  std::string payloadHash;
  const char* signature;
};

// Test lists show the case by name rather than as raw bytes.
void PrintTo(const S3Case& c, std::ostream* os) { *os << c.name; }

class SigV4S3 : public ::testing::TestWithParam<S3Case> {};

TEST_P(SigV4S3, MatchesTheDocumentedSignature) {
  const S3Case& c = GetParam();
  SigningInput in;
  in.method = c.method;
  in.canonicalUri = c.uri;
  in.query = c.query;
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"x-amz-date", "20130524T000000Z"},
                {"x-amz-content-sha256", c.payloadHash}};
  for (const auto& h : c.extraHeaders) in.headers.push_back(h);
  in.payloadHash = c.payloadHash;
  in.amzDate = "20130524T000000Z";
  in.region = "us-east-1";
  in.service = "s3";
  EXPECT_EQ(signV4(in, kS3Keys).signature, c.signature);
}

INSTANTIATE_TEST_SUITE_P(Examples, SigV4S3,
                         ::testing::Values(S3Case{"GetObject",
                                                  "GET",
                                                  "/test.txt",
                                                  {},
                                                  {{"Range", "bytes=0-9"}},
                                                  kEmptyHash,
                                                  "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
                                           S3Case{"PutObject",
                                                  "PUT",
                                                  "/test%24file.text",
                                                  {},
                                                  {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                                                  sha256Hex("Welcome to Amazon S3."),
                                                  "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
                                           S3Case{"GetBucketLifecycle",
                                                  "GET",
                                                  "/",
                                                  {{"lifecycle", ""}},
                                                  {},
                                                  kEmptyHash,
                                                  "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
                                           S3Case{"ListObjects",
                                                  "GET",
                                                  "/",
                                                  {{"max-keys", "2"}, {"prefix", "J"}},
                                                  {},
                                                  kEmptyHash,
                                                  "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SigV4, HmacMatchesTheRfcVectors) {
  struct Case {
    std::string key, data, hex;
  };
  for (const Case& c : {
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           // A key longer than the block is hashed first.
           Case{std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           // Exactly one block: used as it is.
           Case{std::string(64, 'k'), "", "83026a325aaee70e36cfe607536aa1054104ad1077c36134810d4ccded1ccd3b"},
       })
    EXPECT_EQ(toHex(hmacSha256(c.key, c.data)), c.hex) << c.key.size() << "-byte key";
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SigV4, CanonicalQuerySortsAfterEncoding) {
  EXPECT_EQ(canonicalQueryString({{"b", "2"}, {"a b", "x/y"}, {"a", "~z"}}), "a=~z&a%20b=x%2Fy&b=2");
}

TEST(SigV4, EncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(uriEncode("a b+c/d~e*"), "a%20b%2Bc%2Fd~e%2A");
  EXPECT_EQ(uriEncode("dir/key name", true), "dir/key%20name");
  EXPECT_EQ(uriDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(base64Decode(base64Encode(std::string("\0\x01\xff", 3))), std::string("\0\x01\xff", 3));
}

}  // namespace
}  // namespace trelmark::aws

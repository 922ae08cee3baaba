// The signer against AWS's published Signature Version 4 examples.
#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "sharing/AwsSigV4.h"

namespace {

const AwsSigV4::Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(AwsSigV4, SuiteGetVanilla) {
    AwsSigV4::Request r{"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                        kEmptyHash};
    EXPECT_EQ(AwsSigV4::canonicalRequest(r),
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" + kEmptyHash);
    EXPECT_EQ(AwsSigV4::authorization(r, {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                                      "20150830T123600Z", "us-east-1", "service"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(AwsSigV4, S3GetAndListExamples) {
    AwsSigV4::Request get{"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                          {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}}, kEmptyHash};
    EXPECT_EQ(AwsSigV4::signature(get, kS3Example, "20130524T000000Z", "us-east-1", "s3"),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    AwsSigV4::Request list{"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", "examplebucket.s3.amazonaws.com"},
                           {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", "20130524T000000Z"}}, kEmptyHash};
    EXPECT_EQ(AwsSigV4::signature(list, kS3Example, "20130524T000000Z", "us-east-1", "s3"),
              "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(AwsSigV4, S3PutExampleWithAnEscapedKeyAndUntrimmedValue) {
    AwsSigV4::Request r;
    r.method = "PUT";
    r.canonicalUri = "/" + AwsSigV4::encodePath("test$file.text");
    r.payloadHash = base::sha256Hex("Welcome to Amazon S3.");
    r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "  REDUCED_REDUNDANCY "},
                 {"x-amz-content-sha256", r.payloadHash}};
    EXPECT_EQ(r.canonicalUri, "/test%24file.text");
    EXPECT_EQ(AwsSigV4::signature(r, kS3Example, "20130524T000000Z", "us-east-1", "s3"),
              "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
    EXPECT_EQ(AwsSigV4::encodePath("anon.12/IMG 0042+1_Thumb.jpg"), "anon.12/IMG%200042%2B1_Thumb.jpg");
    EXPECT_EQ(AwsSigV4::amzDate(1369353600), "20130524T000000Z");
}

}  // namespace

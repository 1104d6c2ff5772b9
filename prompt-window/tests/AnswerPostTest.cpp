#include <gtest/gtest.h>

#include "AnswerPost.h"
#include "LocalHttpSupport.h"

using answerpost::Answer;

TEST(AnswerPost, TheAnswersAreFramedJsonTexts) {
    EXPECT_EQ(answerpost::answerBody(Answer::Agree), R"(29#{"event":"QtAgree","args":[]})");
    EXPECT_EQ(answerpost::answerBody(Answer::Refuse), R"(30#{"event":"QtRefuse","args":[]})");
    EXPECT_EQ(answerpost::frame("{}"), "2#{}");
    EXPECT_EQ(answerpost::frame(""), "");  // an empty payload is never framed
    // The length counts bytes, not characters.
    EXPECT_EQ(answerpost::frame("{\"n\":\"手\"}"), "11#{\"n\":\"手\"}");
}

TEST(AnswerPost, PostsThePlainTextBodyAndReadsTheWholeReply) {
    struct Case {
        int status;
        std::string path;  // as given in the URL
        std::string uri;   // as the server sees it
    };
    const std::vector<Case> cases = {
        {200, "/", "/"},
        {200, "", "/"},
        {500, "/cmd?x=1", "/cmd?x=1"},  // any status counts as an answer
    };
    for (const Case& c : cases) {
        const std::string replyBody = std::string(20000, 'r');  // more than one read step
        localhttp::FakeHttpPeer peer([&](const auto&) { return localhttp::FakeHttpPeer::Answer{c.status, replyBody}; });
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + c.path;
        const std::string body = answerpost::answerBody(Answer::Refuse);
        std::string reply;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(answerpost::httpPost(url, body, reply)) << url;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(reply, replyBody);
        EXPECT_NE(out.find("result:" + std::to_string(c.status) + ", reason:"), std::string::npos) << out;
        EXPECT_NE(out.find("recv : \n" + replyBody + "\n"), std::string::npos);

        const auto seen = peer.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].uri, c.uri);
        EXPECT_EQ(seen[0].contentType, "text/plain");
        EXPECT_EQ(seen[0].contentLength, static_cast<long long>(body.size()));
        EXPECT_EQ(seen[0].body, body);
    }
}

TEST(AnswerPost, AFailedExchangeIsReportedOnStandardError) {
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(localhttp::unusedPort()) + "/",  // nothing listens
        "",                                                                   // no host
    };
    for (const std::string& url : urls) {
        std::string reply = "untouched";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(answerpost::httpPost(url, answerpost::answerBody(Answer::Agree), reply)) << url;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Http error:", 0), 0u) << err;
        EXPECT_EQ(reply, "untouched");
    }
}

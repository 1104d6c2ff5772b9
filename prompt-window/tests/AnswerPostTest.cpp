#include <gtest/gtest.h>

#include "AnotherAccount.h"
#include "AnswerPost.h"
#include "LocalHttpSupport.h"
#include "RequiredSkip.h"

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

// The answer acts for the user: a program another account started on the port (while the service
// was away) is never connected to, and the refusal says whose the port is.
TEST(AnswerPost, AListenerOfAnotherAccountIsNeverPostedTo) {
    if (::geteuid() != 0) HARBO_SKIP_NEEDING("root", "a program of another account needs root to start");
    const std::uint16_t port = localhttp::unusedPort();
    // Listens as nobody; reports 'T' once it listens and 'C' for each connection it gets.
    anotheraccount::AccountChild other(anotheraccount::kNobody, anotheraccount::kNobody, [port](int report, int control) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = anotheraccount::AccountChild::loopback(port);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) return;
        const char listening = 'T';
        if (::write(report, &listening, 1) != 1) return;
        // A connection made before the end is told is reported before it ends.
        pollfd watched[2] = {{s, POLLIN, 0}, {control, POLLIN, 0}};
        while (::poll(watched, 2, -1) > 0) {
            const char connected = 'C';
            if (watched[0].revents != 0 && ::accept(s, nullptr, nullptr) >= 0 && ::write(report, &connected, 1) != 1) return;
            if (watched[1].revents != 0) return;
        }
    });
    ASSERT_EQ(other.readReport(std::chrono::seconds(10)), 'T');

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string reply = "untouched";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(answerpost::httpPost(url, answerpost::answerBody(Answer::Agree), reply));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Http error:the answer is not sent: 127.0.0.1:" + std::to_string(port) +
                       " is held by a program of account 65534"),
              std::string::npos)
        << err;
    EXPECT_EQ(reply, "untouched");
    EXPECT_EQ(other.finish(), -1) << "the program of another account was connected to";
}
